#pragma once

// Log spans: named, levelled scopes with fields that every event logged inside them carries
// ("chat_completions_request:routing_decision{request_id=...}: message").
//
// A request's spans live in a SpanStack that travels with the request rather than with a
// thread: a worker runs many requests' coroutines in turn, so the stack is made current by the
// executor that runs the coroutine (SpanExecutor), around every resumption.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/log.hpp"

namespace plovrek::utils::log {

struct Span {
  std::string name;
  Level level = Level::Info;
  std::string target;
  Fields fields;
};

// One entered span and the spans around it; immutable once built, so an event can share the
// chain by reference count.
struct SpanNode {
  Span span;
  SpanChain parent;
};

// Builds a span. Registered listeners see it first (EventListener::on_span).
Span make_span(Level level, std::string_view target, std::string_view name, Fields fields = {});

// The spans of `chain`, outermost first.
std::vector<const Span*> spans_outermost_first(const SpanChain& chain);

class SpanStack;

// Leaves its span when destroyed. Spans of one stack are left in reverse order of entering.
class EnteredSpan {
 public:
  EnteredSpan() = default;  // enters nothing
  EnteredSpan(EnteredSpan&& other) noexcept
      : stack_(std::exchange(other.stack_, nullptr)), node_(std::move(other.node_)) {}
  EnteredSpan& operator=(EnteredSpan&& other) noexcept;
  EnteredSpan(const EnteredSpan&) = delete;
  EnteredSpan& operator=(const EnteredSpan&) = delete;
  ~EnteredSpan() { leave(); }

  bool entered() const { return node_ != nullptr; }
  void leave();

 private:
  friend class SpanStack;
  EnteredSpan(SpanStack* stack, SpanChain node) : stack_(stack), node_(std::move(node)) {}

  SpanStack* stack_ = nullptr;
  SpanChain node_;
};

// The spans entered for one request, used on its worker only: the request's concurrent parts
// log through it while the request itself enters and leaves spans.
class SpanStack {
 public:
  SpanStack() = default;
  // A stack that starts inside `chain`: what a task that outlives its request's spans logs in.
  explicit SpanStack(SpanChain chain) : top_(std::move(chain)) {}

  // Enters `span` unless its level is filtered out for its target; the stack must outlive the
  // returned guard.
  EnteredSpan enter(Span span);
  SpanChain current() const;

 private:
  friend class EnteredSpan;
  void leave(const SpanChain& node);

  SpanChain top_;
};

// The chain of the stack current on this thread (null outside any); what emit attaches to events.
SpanChain current_span_chain();

// Makes a stack current on this thread for its lifetime and restores the previous one.
class SpanScope {
 public:
  explicit SpanScope(const SpanStack* stack) noexcept;
  ~SpanScope();
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

 private:
  const SpanStack* previous_;
};

// An executor that runs everything it executes with a span stack current: coroutines spawned on
// it, and every resumption of them, log inside the stack's spans. Tasks spawned on
// `this_coro::executor` inherit it.
class SpanExecutor {
 public:
  SpanExecutor(boost::asio::any_io_executor inner, std::shared_ptr<SpanStack> stack) noexcept
      : inner_(std::move(inner)), stack_(std::move(stack)) {}

  const boost::asio::any_io_executor& inner() const noexcept { return inner_; }
  const std::shared_ptr<SpanStack>& stack() const noexcept { return stack_; }

  template <class F>
  void execute(F f) const {
    inner_.execute([stack = stack_, f = std::move(f)]() mutable {
      SpanScope scope(stack.get());
      f();
    });
  }

  template <class Property>
  requires boost::asio::can_query<const boost::asio::any_io_executor&,
                                  Property>::value decltype(auto)
  query(const Property& property) const {
    return boost::asio::query(inner_, property);
  }

  template <class Property>
  requires boost::asio::can_require<const boost::asio::any_io_executor&, Property>::value
      SpanExecutor
      require(const Property& property)
  const { return SpanExecutor(boost::asio::require(inner_, property), stack_); }

  template <class Property>
  requires boost::asio::can_prefer<const boost::asio::any_io_executor&, Property>::value
      SpanExecutor
      prefer(const Property& property)
  const { return SpanExecutor(boost::asio::prefer(inner_, property), stack_); }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.stack_ == b.stack_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  boost::asio::any_io_executor inner_;
  std::shared_ptr<SpanStack> stack_;
};

// `executor` without the spans a SpanExecutor would give it: for tasks that outlive a request.
boost::asio::any_io_executor without_spans(const boost::asio::any_io_executor& executor);

// `executor` with the spans current now, kept as they are: a task that outlives the spans it was
// started in (a stream forwarded after its handler returned) still logs as part of its request.
boost::asio::any_io_executor with_current_spans(const boost::asio::any_io_executor& executor);

// Awaits `body` run on the caller's executor with `stack` current; cancellation of the caller
// reaches the body.
template <class T>
boost::asio::awaitable<T> run_with_spans(std::shared_ptr<SpanStack> stack,
                                         boost::asio::awaitable<T> body) {
  SpanExecutor executor(co_await boost::asio::this_coro::executor, std::move(stack));
  co_return co_await boost::asio::co_spawn(executor, std::move(body), boost::asio::use_awaitable);
}

}  // namespace plovrek::utils::log
