#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "models/caller/streamed_execution.hpp"
#include "server/http/body_channel.hpp"
#include "server/routes/chat_completions/streaming/accounting_context.hpp"
#include "server/routes/chat_completions/streaming/inspect.hpp"
#include "server/task_tracker.hpp"

namespace plovrek::server::routes::chat_completions::streaming {

// What the forwarding task learns of its client: the receiving end of the body closing (the
// client left) cuts whatever the task awaits, the upstream read above all, at once, however long
// the upstream stays silent. Touched only on the task's executor.
struct ClientWatch {
  boost::asio::cancellation_signal cut;
  bool left = false;
  bool armed = true;  // false once the stream is over: the accounting is not cut
};

// The events of one passed-through stream turned into the client's wire text (re-framed, never
// re-encoded) and inspected for the accounting, a whole upstream read at a time: everything a
// read brought goes to the client as one chunk. Ends after one [DONE], an error event or the
// client's departure. A failure after the first chunk (the stream broke off, stayed idle past
// the model's time-out, or carried an error report of the upstream) ends with plovrek's error
// event, worded by mid_stream_failure(), and [DONE].
class StreamForwarding {
 public:
  StreamForwarding(models::StreamedExecution execution, StreamAccountingContext context);

  // The wire text of the opening event (parsed already when the stream was opened); empty once
  // taken.
  std::string take_opening();
  // The wire text of the items at hand without a wait: the opening event unless taken, then the
  // rest of the upstream read that brought the last one. Empty when nothing is at hand (or
  // nothing to pass on).
  std::string take_ready();
  // Waits for the next item and takes the ones at hand after it.
  boost::asio::awaitable<std::string> take_next();
  // The last text taken ends the body.
  bool ended() const { return ended_; }

  const StreamAccountingContext& context() const { return context_; }
  const StreamTally& tally() const { return tally_; }
  std::chrono::steady_clock::time_point last_chunk_at() const { return last_chunk_at_; }
  // Ends the upstream exchange if it is still running.
  void drop_upstream();

  // The watch whose cut ends the task when the client leaves; none in tests that drive the
  // forwarding themselves.
  void watch(std::shared_ptr<ClientWatch> watch) { watch_ = std::move(watch); }
  bool client_left() const { return watch_ && watch_->left; }
  // The stream is over: a client that leaves now cuts nothing.
  void stop_watching() {
    if (watch_) watch_->armed = false;
  }

 private:
  // Appends what the client gets of `item` (empty: the stream is over) to `out`.
  void pass_on(std::optional<models::sse::SseItem> item, std::string& out);
  // Logs and counts a failure after the first chunk and appends the error event that ends the
  // stream, then [DONE].
  void fail(const models::UpstreamCallError& error, std::string& out);

  models::StreamedExecution execution_;
  StreamAccountingContext context_;
  StreamTally tally_;
  std::chrono::steady_clock::time_point last_chunk_at_;
  bool opened_ = false;  // the opening event was taken
  bool ended_ = false;
  std::shared_ptr<ClientWatch> watch_;
};

// The detached task of a passed-through stream: forwards the upstream's events to the client as
// they arrive, ends the body with one [DONE], and accounts the request on every way out. A
// failed send means the client left; the upstream is then dropped at once. `token` keeps
// shutdown waiting until the accounting is done.
boost::asio::awaitable<void> forward_stream_and_account(StreamForwarding forwarding,
                                                        http::ChunkSender sender,
                                                        TaskTracker::Token token = {});
boost::asio::awaitable<void> forward_stream_and_account(models::StreamedExecution execution,
                                                        StreamAccountingContext context,
                                                        http::ChunkSender sender,
                                                        TaskTracker::Token token = {});

// Starts that task on `executor`, detached, with a watch on the client: a client that leaves
// (the body's receiving end closes) cuts the upstream read in flight at once.
void spawn_stream_forwarding(const boost::asio::any_io_executor& executor,
                             StreamForwarding forwarding, http::ChunkSender sender,
                             TaskTracker::Token token);

}  // namespace plovrek::server::routes::chat_completions::streaming
