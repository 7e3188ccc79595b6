#pragma once

#include <cstddef>

#include "server/http/response.hpp"
#include "server/router.hpp"
#include "utils/descriptor_budget.hpp"

namespace plovrek::server::http {

// The message of the answer to a request the descriptor budget has no room for.
inline constexpr std::string_view kAtCapacityMessage =
    "Server is at its connection limit; retry shortly";

// What a request in flight holds of the descriptor budget: one descriptor, for the upstream
// socket its route may open. Every protocol takes it once the head is admitted, before any of the
// request's work, and keeps it while the handler runs and, for a streamed answer, until the
// stream ends; an idle kept-alive upstream socket holds a lease of its own in the pool.
//
// Every route takes one, so the rule has no exceptions; a route that calls an upstream leaves
// request_headroom() of the budget untaken, so that requests of the other routes (a probe of
// /metrics) are still answered when upstream calls fill the budget. An empty lease is a refusal,
// logged as a warning at most once a second.
utils::DescriptorBudget::Lease lease_for_request(utils::DescriptorBudget& budget,
                                                 const Route& route);

// The descriptors that requests of routes calling an upstream leave free: a sixteenth of the
// budget, at least one.
std::size_t request_headroom(const utils::DescriptorBudget& budget);

// The HTTP/1.1 answer to a refused request: 503 with `retry-after: 1` and the error envelope
// (internal-error kind, as the server's other 503). HTTP/2 refuses the stream instead.
Response at_capacity_response();

}  // namespace plovrek::server::http
