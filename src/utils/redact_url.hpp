#pragma once

#include <string>
#include <string_view>

namespace plovrek::utils {

// The URL with any userinfo replaced by "***" ("http://u:p@host/v1" -> "http://***@host/v1").
// Every message and log line that prints a URL goes through this, so credentials written into
// an endpoint URL never reach stderr or a log.
std::string redact_url_userinfo(std::string_view url);

}  // namespace plovrek::utils
