#include "server/routes/chat_completions/plugin_headers.hpp"

#include "server/cost/log.hpp"
#include "server/http/header_values.hpp"

namespace plovrek::server::routes::chat_completions {

void apply_response_header_mutations(
    http::Headers& headers, const std::unordered_map<std::string, std::string>& plugin_headers) {
  for (const auto& [name, value] : plugin_headers) {
    if (!http::is_valid_header_name(name)) {
      cost::kCostLog.warn("Invalid header name in response_headers; skipping",
                          {{"header_name", name}});
      continue;
    }
    if (!http::is_valid_header_value(value)) {
      cost::kCostLog.warn("Invalid header value in response_headers; skipping",
                          {{"header_name", name}, {"header_value", value}});
      continue;
    }
    http::set_header(headers, http::lower_ascii(name), value);
  }
}

}  // namespace plovrek::server::routes::chat_completions
