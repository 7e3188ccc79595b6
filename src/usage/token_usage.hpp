#pragma once

#include <cstdint>
#include <string>

// What one answered request consumed, as the chat pipeline hands it to the usage store. The
// records live here, below the server, so that the store does not depend on the server; the
// server's cost accounting uses these same types.
namespace plovrek::usage {

// Token counts of one upstream answer; cached counts are parts of the plain ones.
struct TokenUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t cached_prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t cached_completion_tokens = 0;

  bool operator==(const TokenUsage&) const = default;
};

// Cost of one request in dollars of `currency`; `total_cost` = `model_cost` + `routing_cost`.
struct RequestCost {
  std::string currency = "USD";
  double model_cost = 0.0;
  double routing_cost = 0.0;
  double total_cost = 0.0;
};

}  // namespace plovrek::usage
