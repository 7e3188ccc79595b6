#pragma once

#include "utils/log.hpp"

namespace plovrek::signals::preference_classifier {

// Log target of the preference classifier.
inline constexpr utils::log::Logger kLog{"plovrek::signals::preference_classifier"};

}  // namespace plovrek::signals::preference_classifier
