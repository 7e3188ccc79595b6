#pragma once

#include <boost/asio/awaitable.hpp>

#include "models/caller/streamed_execution.hpp"
#include "server/http/body_channel.hpp"
#include "server/routes/chat_completions/streaming/accounting_context.hpp"
#include "server/task_tracker.hpp"

namespace plovrek::server::routes::chat_completions::streaming {

// The detached task of a passed-through stream: forwards every upstream event to the client as
// it arrives (re-framed, never re-encoded), ends the body with one [DONE], and accounts the
// request on every way out. A failed send means the client left; the upstream is then dropped
// at once. `token` keeps shutdown waiting until the accounting is done.
boost::asio::awaitable<void> forward_stream_and_account(models::StreamedExecution execution,
                                                        StreamAccountingContext context,
                                                        http::ChunkSender sender,
                                                        TaskTracker::Token token = {});

}  // namespace plovrek::server::routes::chat_completions::streaming
