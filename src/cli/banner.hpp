#pragma once

#include <string>
#include <string_view>

namespace plovrek::cli::banner {

// The start-up banner: the coloured logo, then version, listen address and configuration path.
// Colours are always emitted.
std::string format_banner(std::string_view version, std::string_view listen_address,
                          std::string_view config_path);

}  // namespace plovrek::cli::banner
