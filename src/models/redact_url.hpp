#pragma once

#include <string>
#include <string_view>

namespace plovrek::models {

// The URL with any userinfo replaced by "***" ("http://u:p@host/v1" -> "http://***@host/v1"), so
// that credentials written into an endpoint URL never reach a message or a log field.
std::string redact_url_userinfo(std::string_view url);

}  // namespace plovrek::models
