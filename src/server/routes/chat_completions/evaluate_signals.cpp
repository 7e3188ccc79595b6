/*
 * Builds the context the signals are evaluated in, runs the registered evaluators over it and
 * leaves the outcome in the exchange. The registry is asked first what its signals read, and the
 * candidate models, follow-up message and preference context are worked out only on demand.
 * Without a registry the step still sets the external calls and the span, and the signals stay as
 * they were. Failed signals are logged and never end the request here.
 */
#include <fmt/format.h>

#include <algorithm>

#include "server/routes/chat_completions/enter_span.hpp"
#include "server/routes/chat_completions/log.hpp"
#include "server/routes/chat_completions/request_text.hpp"
#include "server/routes/chat_completions/signal_texts.hpp"
#include "server/routes/chat_completions/steps.hpp"
#include "signals/kinds.hpp"

namespace plovrek::server::routes::chat_completions {

boost::asio::awaitable<void> evaluate_signals(Exchange& x) {
  signals::SignalEvaluationContext context =
      signals::SignalEvaluationContext(x.request_id, x.text)
          .with_user_id(x.user_id)
          .with_tpot_cache(x.state.tpot_cache)
          .with_inference_semaphore(x.state.inference_semaphore);
  // The parts of the context that only some signal kinds read are built when one is registered.
  const signals::ContextParts needs =
      x.state.evaluator_registry ? signals::context_needs(*x.state.evaluator_registry) : 0;
  if (needs & signals::kCandidateModels) {
    std::vector<std::string> candidates;
    if (x.state.model_names) {
      candidates.assign(x.state.model_names->begin(), x.state.model_names->end());
    }
    // Sorting makes the joined text independent of the container's order: names met as "b", "a"
    // still give "a,b".
    std::ranges::sort(candidates);
    context = std::move(context).with_metadata("candidate_models",
                                               fmt::format("{}", fmt::join(candidates, ",")));
  }
  if (needs & signals::kFollowUpMessage)
    context.follow_up_message = extract_follow_up_message(x.chat.messages);
  if (needs & signals::kPreferenceContext)
    context.preference_context = extract_preference_context(x.chat.messages);
  // Assigned before the evaluation and outside the registry check, so the exchange has it
  // whichever way this step goes.
  x.external_calls = context.external_calls;
  // The span is held by the exchange rather than by this function, so it stays entered after this
  // step returns.
  x.signals_span = enter_span(*x.spans, [&] {
    return utils::log::make_span(utils::log::Level::Debug, kRouteLog.target(), "evaluate_signals",
                                 {{"request_id", x.request_id}});
  });
  if (x.state.evaluator_registry) {
    x.signals = co_await x.state.evaluator_registry->evaluate_all(context);
  }

  auto triggered = triggered_signals(x.signals);
  auto errors = signal_error_texts(x.signals);
  std::vector<std::string> domains;
  for (const auto& key : triggered) {
    // "domain." is seven characters long, so a key "domain.math" yields "math"; keys of other
    // kinds appear only in the full triggered list.
    if (key.starts_with("domain.")) domains.push_back(key.substr(7));
  }
  if (!errors.empty()) {
    kRouteLog.warn("Signal evaluation errors (routing continues without failed signals)",
                   {{"request_id", x.request_id},
                    {"signal_errors", fmt::format("{}", fmt::join(errors, ", "))}});
  }
  // Asked up front so that the joined lists are not built when debug logging is off.
  if (kRouteLog.enabled(utils::log::Level::Debug)) {
    kRouteLog.debug("Signal evaluation results",
                    {{"request_id", x.request_id},
                     {"signal_count", std::to_string(x.signals.results.size())},
                     {"triggered_signals", fmt::format("{}", fmt::join(triggered, ","))},
                     {"triggered_domains", fmt::format("{}", fmt::join(domains, ","))},
                     {"signal_errors", fmt::format("{}", fmt::join(errors, ", "))}});
  }
}

}  // namespace plovrek::server::routes::chat_completions
