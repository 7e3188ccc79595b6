#pragma once

#include <curl/curl.h>

#include <string_view>

// Every transfer plovrek makes is HTTP: libcurl also speaks FILE, FTP, SMTP and more, and would
// follow a configured or environment URL (or a redirect) into any of them.
namespace plovrek::models::http_client {

// The URL starts with "http://" or "https://" (in any case). libcurl guesses a scheme for a URL
// without one ("127.0.0.1:9000/v1" becomes http); such a URL is refused instead
// (unsupported_scheme() of transport_errors.hpp).
bool has_http_scheme(std::string_view url);

// Limits the transfer, and every redirect it follows, to http and https.
void limit_to_http(CURL* easy);

}  // namespace plovrek::models::http_client
