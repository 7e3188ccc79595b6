/*
 * Keeps each request's open log spans as a linked chain of shared immutable nodes, innermost
 * first. Entering a span puts a node on top of the stack, and leaving it restores the parent. A
 * thread-local pointer, swapped by scopes around each resumption, tells logging which stack's
 * chain to attach.
 */
#include "utils/log_span.hpp"

namespace plovrek::utils::log {

namespace {

// The stack of the request whose code runs on this thread now; set by SpanScope only.
thread_local const SpanStack* t_current = nullptr;

}  // namespace

Span make_span(Level level, std::string_view target, std::string_view name, Fields fields) {
  Span span{std::string(name), level, std::string(target), std::move(fields)};
  notify_span_built(span);
  return span;
}

std::vector<const Span*> spans_outermost_first(const SpanChain& chain) {
  std::vector<const Span*> spans;
  for (const SpanNode* node = chain.get(); node != nullptr; node = node->parent.get()) {
    spans.push_back(&node->span);
  }
  // The pointers borrow from the chain's nodes, so the caller must hold the chain while using
  // them.
  return {spans.rbegin(), spans.rend()};
}

EnteredSpan& EnteredSpan::operator=(EnteredSpan&& other) noexcept {
  if (this != &other) {
    leave();
    stack_ = std::exchange(other.stack_, nullptr);
    node_ = std::move(other.node_);
  }
  return *this;
}

void EnteredSpan::leave() {
  // A moved-from or already left guard has a null stack, so leaving twice does nothing.
  if (stack_ != nullptr && node_) stack_->leave(node_);
  stack_ = nullptr;
  node_.reset();
}

EnteredSpan SpanStack::enter(Span span) {
  // A filtered span gets an empty guard, and spans entered inside it link straight to the
  // surrounding one.
  if (!enabled(span.level, span.target)) return EnteredSpan();
  auto node = std::make_shared<const SpanNode>(SpanNode{std::move(span), top_});
  top_ = node;
  return EnteredSpan(this, std::move(node));
}

void SpanStack::leave(const SpanChain& node) {
  // Spans are left innermost first; a span left out of order keeps the ones inside it.
  if (top_ == node) top_ = node->parent;
}

SpanChain SpanStack::current() const { return top_; }

SpanChain current_span_chain() {
  const SpanStack* stack = t_current;
  return stack != nullptr ? stack->current() : nullptr;
}

SpanScope::SpanScope(const SpanStack* stack) noexcept : previous_(t_current) { t_current = stack; }

SpanScope::~SpanScope() { t_current = previous_; }

boost::asio::any_io_executor without_spans(const boost::asio::any_io_executor& executor) {
  if (const auto* spans = executor.target<SpanExecutor>()) return spans->inner();
  return executor;
}

boost::asio::any_io_executor with_current_spans(const boost::asio::any_io_executor& executor) {
  SpanChain chain = current_span_chain();
  if (!chain) return without_spans(executor);
  // The new stack shares the nodes but has its own top, so the request leaving its spans later
  // does not change it.
  return SpanExecutor(without_spans(executor), std::make_shared<SpanStack>(std::move(chain)));
}

}  // namespace plovrek::utils::log
