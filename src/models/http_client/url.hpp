#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plovrek::models::http_client {

// Where a connection goes: the pool keeps its connections apart by this.
struct Origin {
  bool tls = false;
  std::string host;  // a name or an IP literal, without the brackets of an IPv6 one
  std::uint16_t port = 0;

  bool operator==(const Origin&) const = default;
};

struct ParsedUrl {
  Origin origin;
  std::string target;       // path and query, "/" at least
  std::string host_header;  // the authority as the Host header carries it
};

// An http:// or https:// URL of the plain form host[:port][/path][?query] (a fragment is
// dropped). Nothing for anything else: user information, an empty host, a bad port, spaces or
// control characters; such a URL is left to curl, which refuses or handles it in its own words.
std::optional<ParsedUrl> parse_url(std::string_view url);

}  // namespace plovrek::models::http_client
