/*
 * Carries body chunks between coroutines through a bounded queue. ChunkSender and ChunkReceiver
 * are the two ends of one shared ChunkChannelState; an operation that can't complete at once is
 * parked there until the other end acts or it is cancelled. finish() lets queued chunks drain
 * before the receiver sees the end, while close() drops them and fails the waiting senders. The
 * state has no lock, so calls from the two ends must not overlap. An end that has finished or
 * closed lets go of the state.
 */
#include "server/http/body_channel.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace plovrek::server::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

// A small bounded queue with one waiting receiver and any number of waiting senders, both ends
// on the connection's worker. Every completion is posted to the waiter's own executor, never run
// inline inside the call that causes it.
class ChunkChannelState : public std::enable_shared_from_this<ChunkChannelState> {
 public:
  using ReceiveHandler = asio::any_completion_handler<void(error_code, std::string)>;
  using SendHandler = asio::any_completion_handler<void(error_code)>;

  // A receive admits waiting senders only after taking a queued chunk, so with a capacity of 0 a
  // parked sender and a receiver would wait for each other forever; 0 is therefore raised to 1.
  ChunkChannelState(asio::any_io_executor executor, std::size_t capacity)
      : executor_(std::move(executor)), capacity_(capacity == 0 ? 1 : capacity) {}

  template <class Handler>
  void start_receive(Handler handler) {
    // Queued chunks are looked at before finished_, so whatever was sent before finish() is still
    // delivered.
    if (!queue_.empty()) {
      std::string chunk = std::move(queue_.front());
      queue_.pop_front();
      // The freed slot is refilled before the test for emptiness, so wait_taken() completes only
      // when the waiting senders' chunks are gone too.
      admit_waiting_sender();
      if (queue_.empty()) release_taken_waiter(error_code{});
      complete(std::move(handler), error_code{}, std::move(chunk));
      return;
    }
    // An empty queue also means that no sender is waiting, because senders park on a full queue
    // and each freed slot is refilled at once.
    if (finished_ || closed_) {
      complete(std::move(handler), error_code(asio::error::eof), std::string());
      return;
    }
    auto id = ++next_id_;
    // The executor is read from the handler before the handler is moved away.
    auto work = tracked(handler);
    // The type-erased handler takes over the caller's cancellation slot and offers its own, so
    // the cancellation hook goes on the erased one.
    ReceiveHandler erased(std::move(handler));
    if (auto slot = asio::get_associated_cancellation_slot(erased); slot.is_connected()) {
      // The weak pointer keeps the hook from prolonging the channel's life. The id makes a late
      // cancellation harmless: if this receive has completed and another one waits, the ids differ
      // and nothing happens.
      slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
        if (auto self = weak.lock()) self->cancel_receive(id);
      });
    }
    // One receive may wait at a time; a second one would overwrite the first waiter without
    // completing it.
    receiver_.emplace(ReceiveWaiter{id, std::move(erased), std::move(work)});
  }

  template <class Handler>
  void start_send(std::string chunk, Handler handler) {
    if (closed_) {
      complete(std::move(handler), error_code(asio::error::broken_pipe));
      return;
    }
    // push() moves the chunk out only when it succeeds, so after false the chunk is still whole
    // and can be parked with its sender.
    if (push(chunk)) {
      complete(std::move(handler), error_code{});
      return;
    }
    senders_.push_back(park(std::move(handler), std::move(chunk), &ChunkChannelState::cancel_send));
  }

  // On false the caller keeps its chunk and may hand it to send() instead; on true it has been
  // moved from.
  bool try_push(std::string& chunk) {
    if (closed_ || finished_) return false;
    return push(chunk);
  }

  // Closing ends the body at once; finishing ends it only when nothing is left to take.
  bool over() { return closed_ || (finished_ && queue_.empty() && senders_.empty()); }

  template <class Handler>
  void start_wait_taken(Handler handler) {
    if (closed_) {
      complete(std::move(handler), error_code(asio::error::broken_pipe));
      return;
    }
    if (queue_.empty() || taken_waiter_) {
      complete(std::move(handler), error_code{});
      return;
    }
    // Uses the senders' waiter type with an empty chunk, which is never queued.
    taken_waiter_.emplace(park(std::move(handler), {}, &ChunkChannelState::cancel_wait_taken));
  }

  // Appends every queued chunk to `out`, taking in the waiting senders' chunks too; true when
  // there was one.
  bool take_queued(std::string& out) {
    if (queue_.empty()) return false;
    while (!queue_.empty()) {
      out.append(queue_.front());
      queue_.pop_front();
      // Refilling inside the loop takes in everything: with capacity 2, a and b queued and c
      // waiting, popping a admits c, and `out` gains abc.
      admit_waiting_sender();
    }
    release_taken_waiter(error_code{});
    return true;
  }

  // Queues every chunk at once and ends the body after them.
  void preload(std::vector<std::string> chunks) {
    // Ignores the capacity and does not look for a waiting receiver, so it has to run before the
    // first receive, as it does in make_finished_chunks().
    for (auto& chunk : chunks) queue_.push_back(std::move(chunk));
    finished_ = true;
  }

  void finish() {
    finished_ = true;
    // A receiver already waiting gets the end now; otherwise start_receive() reports it once the
    // queue is empty.
    if (receiver_ && queue_.empty() && senders_.empty()) {
      auto waiter = std::move(*receiver_);
      receiver_.reset();
      complete_on(waiter.work, std::move(waiter.handler), error_code(asio::error::eof),
                  std::string());
    }
  }

  // Runs `hook` once the receiving end closes: at once when it has.
  void on_close(std::function<void()> hook) {
    if (!closed_) {
      // One hook is kept; a later one replaces it.
      close_hook_ = std::move(hook);
      return;
    }
    hook();
  }

  void close() {
    close_all();
    // The hook is moved out before it runs, so it runs at most once even if it calls back into
    // close(). Unlike the completions it runs inline, after the waiters have been dealt with.
    std::function<void()> hook = std::move(close_hook_);
    close_hook_ = nullptr;
    if (hook) hook();
  }

 private:
  // Leaves no waiter behind: senders and a wait_taken() get broken_pipe, while the receiver gets
  // eof as at a normal end.
  void close_all() {
    closed_ = true;
    queue_.clear();
    for (auto& sender : senders_) {
      complete_on(sender.work, std::move(sender.handler), error_code(asio::error::broken_pipe));
    }
    senders_.clear();
    release_taken_waiter(error_code(asio::error::broken_pipe));
    if (receiver_) {
      auto waiter = std::move(*receiver_);
      receiver_.reset();
      complete_on(waiter.work, std::move(waiter.handler), error_code(asio::error::eof),
                  std::string());
    }
  }

  // The waiter's executor, counting as outstanding work while the waiter waits, as Asio's own
  // operations do; completions are posted to it.
  using Work = asio::any_io_executor;

  struct ReceiveWaiter {
    std::uint64_t id;
    ReceiveHandler handler;
    Work work;
  };
  struct SendWaiter {
    std::uint64_t id;
    std::string chunk;
    SendHandler handler;
    Work work;
  };

  template <class Handler>
  Work tracked(const Handler& handler) const {
    // The channel's executor serves handlers that have none of their own. Without the tracking, an
    // io_context whose only pending operation is parked here could run out of work and return from
    // run().
    return asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler, executor_)),
                        asio::execution::outstanding_work.tracked);
  }

  // Moves the oldest waiting sender's chunk into the freed slot of the queue.
  void admit_waiting_sender() {
    if (senders_.empty()) return;
    auto sender = std::move(senders_.front());
    senders_.pop_front();
    queue_.push_back(std::move(sender.chunk));
    complete_on(sender.work, std::move(sender.handler), error_code{});
  }

  void cancel_receive(std::uint64_t id) {
    if (!receiver_ || receiver_->id != id) return;
    auto waiter = std::move(*receiver_);
    receiver_.reset();
    complete_on(waiter.work, std::move(waiter.handler), error_code(asio::error::operation_aborted),
                std::string());
  }

  // Hands `chunk` to the waiting receiver or queues it; false when the queue
  // is full.
  bool push(std::string& chunk) {
    // A receiver waits only while the queue is empty, so handing it the chunk directly can't
    // overtake an older one.
    if (receiver_) {
      auto waiter = std::move(*receiver_);
      receiver_.reset();
      complete_on(waiter.work, std::move(waiter.handler), error_code{}, std::move(chunk));
      return true;
    }
    if (queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(chunk));
    return true;
  }

  // A waiting sender for `handler`, whose cancellation calls `cancel` with its
  // id. The hook goes on the erased handler.
  template <class Handler>
  SendWaiter park(Handler handler, std::string chunk,
                  void (ChunkChannelState::*cancel)(std::uint64_t)) {
    // Receives and sends draw ids from the same counter, so an id names one waiter across all
    // kinds.
    auto id = ++next_id_;
    auto work = tracked(handler);
    SendHandler erased(std::move(handler));
    if (auto slot = asio::get_associated_cancellation_slot(erased); slot.is_connected()) {
      slot.assign([weak = weak_from_this(), id, cancel](asio::cancellation_type) {
        if (auto self = weak.lock()) ((*self).*cancel)(id);
      });
    }
    return SendWaiter{id, std::move(chunk), std::move(erased), std::move(work)};
  }

  void release_taken_waiter(error_code ec) {
    if (!taken_waiter_) return;
    auto waiter = std::move(*taken_waiter_);
    // The slot is cleared before the completion is posted, so the resumed coroutine can wait
    // again.
    taken_waiter_.reset();
    complete_on(waiter.work, std::move(waiter.handler), ec);
  }

  void cancel_wait_taken(std::uint64_t id) {
    if (taken_waiter_ && taken_waiter_->id == id) {
      release_taken_waiter(error_code(asio::error::operation_aborted));
    }
  }

  void cancel_send(std::uint64_t id) {
    for (auto it = senders_.begin(); it != senders_.end(); ++it) {
      if (it->id == id) {
        // The cancelled sender's chunk is dropped with it; the other senders keep their order.
        auto sender = std::move(*it);
        senders_.erase(it);
        complete_on(sender.work, std::move(sender.handler),
                    error_code(asio::error::operation_aborted));
        return;
      }
    }
  }

  template <class Handler, class... Args>
  void complete(Handler handler, Args... args) {
    // Read in a statement of its own, since within one call the handler could be moved from before
    // its executor is read.
    asio::any_io_executor ex = asio::get_associated_executor(handler, executor_);
    complete_on(std::move(ex), std::move(handler), std::move(args)...);
  }

  template <class Handler, class... Args>
  void complete_on(Work ex, Handler handler, Args... args) {
    // Posting lets the calling method finish its changes before a coroutine resumed on this thread
    // can call into the channel again. The closure owns the arguments, so the chunk outlives the
    // call.
    asio::post(ex, [handler = std::move(handler), ... args = std::move(args)]() mutable {
      std::move(handler)(std::move(args)...);
    });
  }

  asio::any_io_executor executor_;
  std::size_t capacity_;
  std::deque<std::string> queue_;
  std::optional<ReceiveWaiter> receiver_;
  std::deque<SendWaiter> senders_;
  std::optional<SendWaiter> taken_waiter_;  // waits for the queue to empty
  std::uint64_t next_id_ = 0;
  // Set by the sending end: no new chunk is accepted by try_push(), but queued ones are still
  // delivered.
  bool finished_ = false;
  // Set by the receiving end: queued chunks are discarded and sends fail.
  bool closed_ = false;
  std::function<void()> close_hook_;
};

}  // namespace detail

namespace {

template <class Token>
auto async_receive(std::shared_ptr<detail::ChunkChannelState> state, Token&& token) {
  // The state travels as an argument of the initiation, so a deferred operation, as in
  // receive_within(), keeps it alive until it is started.
  return asio::async_initiate<Token, void(error_code, std::string)>(
      [](auto handler, std::shared_ptr<detail::ChunkChannelState> state) {
        state->start_receive(std::move(handler));
      },
      token, std::move(state));
}

template <class Token>
auto async_wait_taken(std::shared_ptr<detail::ChunkChannelState> state, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [](auto handler, std::shared_ptr<detail::ChunkChannelState> state) {
        state->start_wait_taken(std::move(handler));
      },
      token, std::move(state));
}

template <class Token>
auto async_send(std::shared_ptr<detail::ChunkChannelState> state, std::string chunk,
                Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [](auto handler, std::shared_ptr<detail::ChunkChannelState> state, std::string chunk) {
        state->start_send(std::move(chunk), std::move(handler));
      },
      token, std::move(state), std::move(chunk));
}

}  // namespace

ChunkSender::ChunkSender(std::shared_ptr<detail::ChunkChannelState> state)
    : state_(std::move(state)) {}

ChunkSender& ChunkSender::operator=(ChunkSender&& other) noexcept {
  if (this != &other) {
    // Ends the body this sender was feeding; otherwise its receiver would wait for chunks that can
    // no longer come.
    finish();
    state_ = std::move(other.state_);
  }
  return *this;
}

asio::awaitable<bool> ChunkSender::send(std::string chunk) {
  if (!state_) co_return false;
  // as_tuple returns the error as a value, so a closed receiver shows up as false and not as an
  // exception from this wait.
  auto [ec] = co_await async_send(state_, std::move(chunk), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<bool> ChunkSender::wait_taken() {
  if (!state_) co_return false;
  auto [ec] = co_await async_wait_taken(state_, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

void ChunkSender::on_receiver_closed(std::function<void()> hook) {
  // After finish() the state is gone and the hook is dropped without being called.
  if (state_) state_->on_close(std::move(hook));
}

bool ChunkSender::try_send(std::string& chunk) {
  return state_ != nullptr && state_->try_push(chunk);
}

void ChunkSender::finish() {
  if (state_) {
    state_->finish();
    // Letting go of the state makes a second finish() do nothing and later sends return false.
    state_.reset();
  }
}

ChunkReceiver::ChunkReceiver(std::shared_ptr<detail::ChunkChannelState> state)
    : state_(std::move(state)) {}

ChunkReceiver& ChunkReceiver::operator=(ChunkReceiver&& other) noexcept {
  if (this != &other) {
    // Closes the old channel first, so its waiting senders fail instead of staying parked.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

asio::awaitable<ChunkReceiver::Item> ChunkReceiver::receive() {
  if (!state_) co_return End{};
  auto [ec, chunk] = co_await async_receive(state_, asio::as_tuple(asio::use_awaitable));
  // The end of the body and a cancelled receive both come back as End.
  if (ec) co_return End{};
  co_return std::move(chunk);
}

asio::awaitable<ChunkReceiver::Item> ChunkReceiver::receive_within(
    std::chrono::steady_clock::duration idle) {
  if (!state_) co_return End{};
  asio::steady_timer timer(co_await asio::this_coro::executor, idle);
  // Both results come back, so a chunk that arrived just as the timer fired is still delivered.
  auto [order, receive_ec, chunk, timer_ec] =
      co_await asio::experimental::make_parallel_group(async_receive(state_, asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  // The group completes after both operations have, the loser having been cancelled. A chunk is
  // returned whatever the timer did, since it has already left the queue and would be lost.
  if (!receive_ec) co_return std::move(chunk);
  // If the timer fires first, the receive is aborted and timer_ec is clear: Idle. If the whole
  // wait is cancelled, the timer is aborted as well, which gives End, as eof does.
  if (receive_ec == asio::error::operation_aborted && !timer_ec) co_return Idle{};
  co_return End{};
}

bool ChunkReceiver::take_ready(std::string& out) {
  return state_ != nullptr && state_->take_queued(out);
}

// A receiver that has let go of its state counts as finished.
bool ChunkReceiver::finished() const { return state_ == nullptr || state_->over(); }

void ChunkReceiver::close() {
  if (state_) {
    state_->close();
    state_.reset();
  }
}

std::pair<ChunkSender, ChunkReceiver> make_chunk_channel(asio::any_io_executor executor,
                                                         std::size_t capacity) {
  auto state = std::make_shared<detail::ChunkChannelState>(std::move(executor), capacity);
  return {ChunkSender(state), ChunkReceiver(state)};
}

ChunkReceiver make_finished_chunks(std::vector<std::string> chunks) {
  auto state = std::make_shared<detail::ChunkChannelState>(
      asio::any_io_executor(asio::system_executor()), chunks.size());
  state->preload(std::move(chunks));
  return ChunkReceiver(state);
}

}  // namespace plovrek::server::http
