/*
 * Flattens signal evaluation results into strings: one function keeps the keys of matched entries,
 * the other joins each error with its signal's name. Both follow the collection's own order and
 * return an empty vector when nothing applies.
 */
#include "server/routes/chat_completions/signal_texts.hpp"

namespace plovrek::server::routes::chat_completions {

std::vector<std::string> triggered_signals(const signals::SignalEvaluationCollection& results) {
  std::vector<std::string> out;
  for (const auto& [key, result] : results.results) {
    if (result.matched) out.push_back(key);
  }
  return out;
}

std::vector<std::string> signal_error_texts(const signals::SignalEvaluationCollection& results) {
  std::vector<std::string> out;
  for (const auto& e : results.errors) out.push_back(e.signal_name + ": " + e.error.to_string());
  return out;
}

}  // namespace plovrek::server::routes::chat_completions
