/*
 * Splits a URL from left to right into origin, request target and Host value: scheme, fragment,
 * authority, then host and port. The pieces stay views into the caller's text until they are
 * copied into the result. A form it does not take ends the parse with nothing, so no half-filled
 * result gets out.
 */
#include "models/http_client/url.hpp"

#include <algorithm>
#include <charconv>

#include "models/http_client/ascii_case.hpp"

namespace plovrek::models::http_client {

namespace {

// Bytes outside ASCII fail too, so a host or path must come already encoded.
bool plain_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f;
  });
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view url) {
  ParsedUrl parsed;
  if (starts_with_ignoring_case(url, "https://")) {
    parsed.origin.tls = true;
    url.remove_prefix(8);
  } else if (starts_with_ignoring_case(url, "http://")) {
    url.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  if (!plain_text(url)) return std::nullopt;
  if (const auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  const auto authority_end = url.find_first_of("/?");
  const std::string_view authority = url.substr(0, authority_end);
  const std::string_view rest =
      authority_end == std::string_view::npos ? std::string_view() : url.substr(authority_end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host;
  std::string_view port_text;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    // An IPv6 literal without brackets fails: "fe80::1" gives the host "fe80" and the port text
    // ":1", which is no number.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (host.empty()) return std::nullopt;
  }
  parsed.origin.port = parsed.origin.tls ? 443 : 80;
  if (!port_text.empty()) {
    unsigned port = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The end check refuses "80x", and the wider type lets 70000 be seen as out of range instead
    // of wrapping.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535) {
      return std::nullopt;
    }
    parsed.origin.port = static_cast<std::uint16_t>(port);
  }
  parsed.origin.host = std::string(host);
  const bool default_port = parsed.origin.port == (parsed.origin.tls ? 443 : 80);
  // As curl writes it: the default port is left out.
  const std::size_t host_length = default_port && !port_text.empty()
                                      ? authority.size() - port_text.size() - 1
                                      : authority.size();
  // Taken from the authority, so IPv6 brackets stay. For https, "example.com:443" has 15
  // characters, less 3 and the colon: 11, "example.com".
  parsed.host_header.assign(authority.data(), host_length);
  if (rest.empty() || rest.front() == '?') parsed.target.push_back('/');
  parsed.target.append(rest.data(), rest.size());
  return parsed;
}

}  // namespace plovrek::models::http_client
