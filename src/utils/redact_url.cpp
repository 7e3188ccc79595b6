/*
 * Replaces what stands before the last @ of a URL's authority with ***, and returns a URL without
 * one unchanged.
 */
#include "utils/redact_url.hpp"

namespace plovrek::utils {

std::string redact_url_userinfo(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const std::string_view authority = url.substr(authority_start, authority_end - authority_start);
  // Searching from the right turns u:p@q@host into ***@host; the first @ would leave q behind.
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority_start));
  out += "***";
  out += url.substr(authority_start + at);
  return out;
}

}  // namespace plovrek::utils
