/*
 * Answers from the proxy environment variables whether an exchange could need a proxy.
 * from_environment() notes which variables are non-empty and copies the no_proxy text; may_apply()
 * works on that copy alone, first the flag for the scheme or for all, then the exemption list. The
 * proxies' addresses are not kept, since only yes or no is asked.
 */
#include "models/http_client/proxy_env.hpp"

#include <cstdlib>
#include <string_view>

#include "models/http_client/ascii_case.hpp"
#include "utils/white_space.hpp"

namespace plovrek::models::http_client {

namespace {

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// An empty lower-case variable falls through to the upper-case one. The view points into the
// environment, so the caller copies it.
std::string_view env(const char* lower_name, const char* upper_name) {
  const char* value = std::getenv(lower_name);
  if (value == nullptr || *value == '\0') value = std::getenv(upper_name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// The host is named by the no_proxy list: "*", the host itself, or a domain that ends it
// (".example.com" and "example.com" both cover "api.example.com"). Entries of other forms
// (address ranges) are not read here, so they leave the decision to curl.
bool exempt(std::string_view list, std::string_view host) {
  if (utils::trim_blanks(list) == "*") return true;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view entry = utils::trim_blanks(list.substr(0, comma));
    // Cut before the entry is judged, so that the continue below still advances.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.starts_with('.')) entry.remove_prefix(1);
    // Origin hosts carry no brackets, so "[::1]" has to be compared as "::1".
    if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
    if (entry.empty() || entry.find('/') != std::string_view::npos) continue;
    if (equal_ignoring_case(entry, host)) return true;
    // The dot is required: "example.com" covers "api.example.com" but not "badexample.com".
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        equal_ignoring_case(host.substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

}  // namespace

ProxySettings ProxySettings::from_environment() {
  ProxySettings settings;
  settings.http_ = set("http_proxy") || set("HTTP_PROXY");
  settings.https_ = set("https_proxy") || set("HTTPS_PROXY");
  settings.all_ = set("all_proxy") || set("ALL_PROXY");
  settings.no_proxy_ = std::string(env("no_proxy", "NO_PROXY"));
  return settings;
}

ProxySettings ProxySettings::everywhere() {
  ProxySettings settings;
  settings.all_ = true;
  return settings;
}

bool ProxySettings::may_apply(const Origin& origin) const {
  if (!(origin.tls ? https_ : http_) && !all_) return false;
  return !exempt(no_proxy_, origin.host);
}

bool proxy_may_apply(const Origin& origin) {
  return ProxySettings::from_environment().may_apply(origin);
}

}  // namespace plovrek::models::http_client
