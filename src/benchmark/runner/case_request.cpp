/*
 * Turns a test case into the request that the evaluators take. One pass joins the message contents
 * into the text and a separate backward scan picks the follow-up message, so the same message can
 * appear in both. The candidate list arrives ready made because it depends on the context alone
 * and can be built once for many cases.
 */
#include "benchmark/runner/case_request.hpp"

#include "utils/white_space.hpp"

namespace plovrek::benchmark::runner {

namespace {

// The size check makes the fixed four-step indexing valid; "USER" matches, "users" does not.
bool is_user_role(std::string_view role) {
  if (role.size() != 4) return false;
  constexpr std::string_view kUser = "user";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = role[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUser[i]) return false;
  }
  return true;
}

}  // namespace

std::string extract_text_content(const std::vector<TestMessage>& messages) {
  std::string text;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Empty contents still get their separator: "a", "" and "b" give "a", four newlines and "b".
    if (i > 0) text += "\n\n";
    text += messages[i].content;
  }
  return text;
}

std::optional<std::string> follow_up_message(const std::vector<TestMessage>& messages) {
  // Blank user messages are passed over: user "a", assistant "b", user " " yields "a".
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (is_user_role(it->role) && !utils::is_blank(it->content)) return it->content;
  }
  return std::nullopt;
}

std::string candidate_models_text(const BenchmarkContext& context) {
  std::string text;
  for (std::size_t i = 0; i < context.model_names.size(); ++i) {
    if (i > 0) text += ',';
    text += context.model_names[i];
  }
  return text;
}

signals::SignalEvaluationContext case_evaluation_context(const BenchmarkContext& context,
                                                         const LabeledTestCase& test_case,
                                                         std::string text,
                                                         const std::string& candidate_models) {
  signals::SignalEvaluationContext evaluation(test_case.id, std::move(text));
  evaluation.follow_up_message = follow_up_message(test_case.input.messages);
  return std::move(evaluation)
      .with_tpot_cache(context.tpot_cache)
      .with_inference_semaphore(context.inference_semaphore)
      .with_metadata("candidate_models", candidate_models);
}

}  // namespace plovrek::benchmark::runner
