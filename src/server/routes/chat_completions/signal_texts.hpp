#pragma once

#include <string>
#include <vector>

#include "signals/models.hpp"

namespace plovrek::server::routes::chat_completions {

// Keys of the matched signals in key order, and "name: error" per failed evaluator.
std::vector<std::string> triggered_signals(const signals::SignalEvaluationCollection& results);
std::vector<std::string> signal_error_texts(const signals::SignalEvaluationCollection& results);

}  // namespace plovrek::server::routes::chat_completions
