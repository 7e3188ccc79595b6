/*
 * Builds the start-up text by giving every logo row its own 24-bit terminal colour and listing the
 * three settings below; it returns the string and prints nothing.
 */
#include "cli/banner.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "utils/logo.hpp"

namespace plovrek::cli::banner {

namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

// Indexed by logo row from the top, so it needs at least as many entries as utils::kLogoRows has
// rows.
constexpr std::array<Rgb, 5> kRowColours{{
    {255, 140, 50},
    {255, 120, 70},
    {240, 100, 100},
    {220, 85, 130},
    {190, 80, 170},
}};

}  // namespace

std::string format_banner(std::string_view version, std::string_view listen_address,
                          std::string_view config_path) {
  std::string out = "\n";
  for (std::size_t i = 0; i < utils::kLogoRows.size(); ++i) {
    std::string_view row = utils::kLogoRows[i];
    while (!row.empty() && row.back() == ' ') row.remove_suffix(1);
    const Rgb& c = kRowColours[i];
    out += fmt::format("\x1b[38;2;{};{};{}m{}\x1b[0m\n", c.r, c.g, c.b, row);
  }
  out += "\n";
  out += fmt::format("  version    v{}\n", version);
  out += fmt::format("  listening  {}\n", listen_address);
  out += fmt::format("  config     {}\n", config_path);
  out += "\n";
  return out;
}

}  // namespace plovrek::cli::banner
