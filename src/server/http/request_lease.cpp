/*
 * Admits requests against the shared descriptor budget and builds the 503 answer for those it
 * refuses. A refusal is an empty lease, so the caller must test the lease before running the
 * route.
 */
#include "server/http/request_lease.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "chat/error_response.hpp"
#include "server/log.hpp"
#include "utils/json/write.hpp"
#include "utils/log.hpp"
#include "utils/log_throttle.hpp"

namespace plovrek::server::http {

namespace {

// The body of the refusal, written once: members in the order of the other error answers.
std::string at_capacity_body() {
  auto value = chat::ErrorResponse::internal_error(std::string(kAtCapacityMessage)).to_value();
  return value ? utils::json::to_text(*value) : std::string(chat::kFallbackErrorBody);
}

}  // namespace

std::size_t request_headroom(const utils::DescriptorBudget& budget) {
  // A total of 1024 gives 64; a total of 10 divides to 0 and is raised to 1.
  return std::max<std::size_t>(1, budget.total() / 16);
}

utils::DescriptorBudget::Lease lease_for_request(utils::DescriptorBudget& budget,
                                                 const Route& route) {
  auto lease = budget.try_acquire(route.calls_upstream ? request_headroom(budget) : 0);
  if (!lease) {
    // One throttle serves all calls and routes, so a burst of refusals does not write a warning
    // for each; a refusal it holds back still returns the empty lease.
    static utils::log::LogThrottle refusals;
    if (auto held_back = refusals.admit(std::chrono::steady_clock::now())) {
      kLog.warn("Descriptor budget exhausted; refusing requests until some end",
                {{"path", route.path},
                 {"budget", std::to_string(budget.total())},
                 {"in_use", std::to_string(budget.in_use())},
                 {"refused_since_last", std::to_string(*held_back)}});
    }
  }
  return lease;
}

Response at_capacity_response() {
  // Built on the first call and reused; initialisation of a local static is thread-safe, so
  // workers may make that call together.
  static const std::string body = at_capacity_body();
  Response response = Response::json(503, body);
  response.add_header("retry-after", "1");
  return response;
}

}  // namespace plovrek::server::http
