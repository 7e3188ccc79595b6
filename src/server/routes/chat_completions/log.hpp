#pragma once

#include "utils/log.hpp"

namespace plovrek::server::routes::chat_completions {

// Log target of the chat road's steps.
inline constexpr utils::log::Logger kRouteLog{"plovrek::server::routes::chat_completions"};

}  // namespace plovrek::server::routes::chat_completions
