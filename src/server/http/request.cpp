/*
 * Looks up request headers and does the splitting and ASCII lower-casing that turn received text
 * into a request's fields.
 */
#include "server/http/request.hpp"

namespace plovrek::server::http {

std::optional<std::string_view> Request::header(std::string_view lower_name) const {
  for (const auto& h : headers) {
    if (h.name == lower_name) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::pair<std::string, std::string> split_target(std::string_view target) {
  auto q = target.find('?');
  // "/a?b?c" gives "/a" and "b?c"; "/a?" and "/a" both give an empty query.
  if (q == std::string_view::npos) return {std::string(target), std::string()};
  return {std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

void append_lower_ascii(std::string& out, std::string_view text) {
  // Lower-casing starts at the old end, so text already in out keeps its case.
  const std::size_t start = out.size();
  out += text;
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
}

std::string lower_ascii(std::string_view text) {
  std::string out;
  append_lower_ascii(out, text);
  return out;
}

}  // namespace plovrek::server::http
