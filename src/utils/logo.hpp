#pragma once

#include <array>
#include <string_view>

namespace plovrek::utils {

// The product name in block letters: five rows of 58 columns (two blank columns before the first
// letter and between letters). The banner and the dashboard header both draw it.
inline constexpr std::array<std::string_view, 5> kLogoRows{
    "  █████   ██       █████   ██   ██  █████   ██████  ██  ██",
    "  ██  ██  ██      ██   ██  ██   ██  ██  ██  ██      ██ ██ ",
    "  █████   ██      ██   ██  ██   ██  █████   █████   ████  ",
    "  ██      ██      ██   ██   ██ ██   ██ ██   ██      ██ ██ ",
    "  ██      ██████   █████     ███    ██  ██  ██████  ██  ██",
};

}  // namespace plovrek::utils
