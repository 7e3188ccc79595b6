#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plovrek::server::http {

// One header as received or to be sent. Received names are lower case.
struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

using Headers = std::vector<Header>;

// A request as every protocol hands it to the router: HTTP/1.1 and HTTP/2 both produce it.
struct Request {
  std::string method;
  std::string path;   // the target up to the first "?"
  std::string query;  // everything after the first "?", raw; empty when there is none
  Headers headers;    // lower-case names, arrival order, duplicates kept
  std::string body;
  // Why the body could not be read whole (malformed framing, the client left mid-body); `body`
  // then holds what arrived. Only a route that answers body errors is handed such a request.
  std::optional<std::string> body_error;

  // The first value of a header, by lower-case name.
  std::optional<std::string_view> header(std::string_view lower_name) const;
};

// Splits a request target into path and raw query at the first "?".
std::pair<std::string, std::string> split_target(std::string_view target);

// ASCII lower-casing of a header name.
std::string lower_ascii(std::string_view text);
// Appends `text` lower-cased the same way.
void append_lower_ascii(std::string& out, std::string_view text);

}  // namespace plovrek::server::http
