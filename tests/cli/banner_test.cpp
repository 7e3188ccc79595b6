/*
 * Checks the start-up banner as one string, from the coloured logo rows to the version, address
 * and config lines, and checks the logo data separately for width and permitted characters.
 */
#include "cli/banner.hpp"

#include <gtest/gtest.h>

#include "utils/logo.hpp"

namespace plovrek::cli::banner {
namespace {

// Restarts one byte after each match, so overlapping matches count too: "aa" is found twice in
// "aaa".
std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

TEST(Banner, LayoutColoursAndInformationLines) {
  std::string b = format_banner("0.1.5", "127.0.0.1:8080", "config.yaml");
  EXPECT_TRUE(b.starts_with("\n\x1b[38;2;255;140;50m  "));
  EXPECT_TRUE(
      b.ends_with("\n\n  version    v0.1.5\n  listening  127.0.0.1:8080\n"
                  "  config     config.yaml\n\n"));
  // Each of the five coloured rows opens with its own colour code and closes with a reset, so both
  // counts must be five.
  EXPECT_EQ(count(b, "\x1b[38;2;"), 5u);
  EXPECT_EQ(count(b, "\x1b[0m"), 5u);
  EXPECT_EQ(count(b, " \x1b[0m"), 0u);  // rows are trimmed before colouring
  std::size_t order = 0;
  for (const char* colour :
       {"255;140;50m", "255;120;70m", "240;100;100m", "220;85;130m", "190;80;170m"}) {
    auto pos = b.find(colour);
    ASSERT_NE(pos, std::string::npos);
    EXPECT_GT(pos, order);
    order = pos;
  }
  // An empty config path still leaves its labelled line in place.
  EXPECT_NE(format_banner("0.1.5", "a:1", "").find("  config     \n"), std::string::npos);
}

TEST(Banner, LogoRowsAreBlocksAndSpacesOf58Columns) {
  for (std::string_view row : utils::kLogoRows) {
    std::size_t columns = 0;
    // Walks bytes but counts columns, since a block takes three bytes in UTF-8 and a space one. A
    // row that ends inside a block fails the comparison, because its substr is then shorter than
    // three bytes.
    for (std::size_t i = 0; i < row.size();) {
      if (row[i] == ' ') {
        ++i;
      } else {
        ASSERT_EQ(row.substr(i, 3), "\xE2\x96\x88");  // U+2588
        i += 3;
      }
      ++columns;
    }
    EXPECT_EQ(columns, 58u);
  }
}

}  // namespace
}  // namespace plovrek::cli::banner
