#pragma once

#include <filesystem>

namespace plovrek::signals::nn::testing {

// The folder of the small encoder checkpoints the tests load.
inline const std::filesystem::path kModels =
    std::filesystem::path(PLOVREK_SOURCE_DIR) / "tests" / "fixtures" / "models";

}  // namespace plovrek::signals::nn::testing
