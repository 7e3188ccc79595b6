#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "server/routes/chat_completions/streaming/accounting_context.hpp"
#include "server/routes/chat_completions/streaming/inspect.hpp"

namespace plovrek::server::routes::chat_completions::streaming {

// Accounts a stream once it is over, however it ended: tokens (reported or estimated from the
// forwarded text), cost, metrics, the time per output token and the user's usage record.
// Suspends only on the time-per-output-token update.
boost::asio::awaitable<void> finalize_stream_accounting(
    const StreamAccountingContext& context, const StreamTally& tally,
    std::chrono::steady_clock::time_point last_chunk_at);

}  // namespace plovrek::server::routes::chat_completions::streaming
