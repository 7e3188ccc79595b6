#include "utils/json/string_runs.hpp"

#include <gtest/gtest.h>

#include <string>

namespace plovrek::utils::json::detail {
namespace {

// The runs as the definition reads, one byte at a time.
std::size_t plain_run_end_bytewise(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = utils::utf8_sequence_length(text, i);
      if (length == 0) return i;
      i += length;
    } else if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
    } else {
      return i;
    }
  }
  return text.size();
}

// Every length around the 8- and 16-byte steps, with the byte that stops a run at every place
// (and a two-byte UTF-8 letter across every step boundary): the wide scans stop where the byte
// by byte one does.
TEST(JsonStringRuns, WideScansStopWhereTheBytewiseScanStops) {
  const std::string stoppers[] = {"\"",   "\\",  std::string(1, '\x01'), std::string(1, '\x1f'),
                                  "\xff", "\xc3"};
  for (std::size_t length = 0; length <= 48; ++length) {
    const std::string plain(length, 'a');
    EXPECT_EQ(plain_run_end(plain, 0), length);
    EXPECT_EQ(quote_or_backslash(plain, 0), length);
    for (std::size_t at = 0; at < length; ++at) {
      for (const auto& stopper : stoppers) {
        std::string text = plain;
        text.replace(at, 1, stopper);
        for (std::size_t from : {std::size_t{0}, at / 2, at}) {
          EXPECT_EQ(plain_run_end(text, from), plain_run_end_bytewise(text, from))
              << length << " " << at << " " << from;
        }
        const bool quote_like = stopper == "\"" || stopper == "\\";
        EXPECT_EQ(quote_or_backslash(text, 0), quote_like ? at : length) << length << " " << at;
      }
      if (at + 2 <= length) {
        std::string text = plain;
        text.replace(at, 2, "\xc3\xa9");  // é, a run byte pair
        EXPECT_EQ(plain_run_end(text, 0), length) << length << " " << at;
      }
    }
  }
}

}  // namespace
}  // namespace plovrek::utils::json::detail
