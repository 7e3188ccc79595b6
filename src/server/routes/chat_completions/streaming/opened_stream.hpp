#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>

#include "models/caller/streamed_execution.hpp"

namespace plovrek::server::routes::chat_completions::streaming {

// An upstream stream that gave its first event, held by the exchange until respond() passes it
// on.
struct OpenedStream {
  models::StreamedExecution execution;
  std::chrono::steady_clock::time_point started_at;      // just before the stream was opened
  std::chrono::steady_clock::time_point first_chunk_at;  // when the first event was in hand
  std::uint32_t prompt_token_estimate = 0;
  // The routed request asked for the usage chunk itself (stream_options.include_usage true).
  bool include_usage = false;
  // The request's executor, which carries its spans; the forwarding task runs on it.
  boost::asio::any_io_executor executor;
};

}  // namespace plovrek::server::routes::chat_completions::streaming
