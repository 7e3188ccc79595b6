#pragma once

#include <utility>

#include "utils/graceful.hpp"
#include "utils/log_span.hpp"

namespace plovrek::server::routes::chat_completions {

// Builds a span under panic capture and enters it; a failed build leaves the request without it.
template <class Build>
utils::log::EnteredSpan enter_span(utils::log::SpanStack& spans, Build build) {
  auto span = utils::graceful::with_tracing(std::move(build));
  return span ? spans.enter(std::move(*span)) : utils::log::EnteredSpan();
}

}  // namespace plovrek::server::routes::chat_completions
