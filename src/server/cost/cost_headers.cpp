/*
 * Writes a request's total cost, model name and token counts as response headers, checking each
 * value first, so a bad one costs its own header and the others are still set.
 */
#include "server/cost/cost_headers.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <string>

#include "server/cost/log.hpp"
#include "server/http/header_values.hpp"

namespace plovrek::server::cost {

namespace {

void set_checked(http::Headers& headers, const char* name, std::string value) {
  // The model name is the one value here not formatted from a number, so it is the one that can
  // hold control characters.
  if (!http::is_valid_header_value(value)) {
    kCostLog.warn(fmt::format("Invalid {} header value; skipping", name),
                  {{"value", value}, {"error", "invalid HTTP header value"}});
    return;
  }
  http::set_header(headers, name, std::move(value));
}

}  // namespace

void inject_cost_headers(http::Headers& headers, std::string_view model,
                         const usage::RequestCost& cost, std::uint32_t prompt_tokens,
                         std::uint32_t completion_tokens) {
  std::string total = fmt::format(FMT_COMPILE("{:.6f}"), cost.total_cost);
  // Six decimals turn 0.0014 into 0.001400, and a tiny negative total into a signed zero, whose
  // sign is removed.
  if (total == "-0.000000") total = "0.000000";
  set_checked(headers, "x-plovrek-cost", std::move(total));
  set_checked(headers, "x-plovrek-model", std::string(model));
  set_checked(headers, "x-plovrek-tokens-prompt", std::to_string(prompt_tokens));
  set_checked(headers, "x-plovrek-tokens-completion", std::to_string(completion_tokens));
}

}  // namespace plovrek::server::cost
