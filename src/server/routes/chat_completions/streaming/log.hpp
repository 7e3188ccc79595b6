#pragma once

#include "utils/log.hpp"

namespace plovrek::server::routes::chat_completions::streaming {

// Log target of the streamed answers.
inline constexpr utils::log::Logger kLog{"plovrek::server::routes::chat_completions::streaming"};

}  // namespace plovrek::server::routes::chat_completions::streaming
