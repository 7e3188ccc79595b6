/*
 * The scheme test looks only at the text, before curl sees it; curl keeps separate protocol lists
 * for requests and redirects, so both are set.
 */
#include "models/http_client/protocols.hpp"

#include "models/http_client/ascii_case.hpp"

namespace plovrek::models::http_client {

bool has_http_scheme(std::string_view url) {
  return starts_with_ignoring_case(url, "http://") || starts_with_ignoring_case(url, "https://");
}

void limit_to_http(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

}  // namespace plovrek::models::http_client
