/*
 * Checks the cell grid and the escape sequences made from it. Text is first placed into a Buffer,
 * with clipping and two-column characters handled there. The diff tests then compare two buffers
 * of equal size and expect the exact bytes that turn the first screen into the second.
 */
#include "tui/term/buffer.hpp"

#include <gtest/gtest.h>

#include "tui/term/diff.hpp"

namespace plovrek::tui::term {
namespace {

TEST(Buffer, SetStringClipsToWidthAndArea) {
  Buffer buf(Rect{0, 0, 6, 2});
  // The result is the number of columns written, here the limit of 3 and not the 6 characters
  // offered.
  EXPECT_EQ(buf.set_string(1, 0, "abcdef", {}, 3), 3);
  EXPECT_EQ(buf.row_text(0), " abc  ");
  EXPECT_EQ(buf.set_string(4, 1, "xyz", {}, 10), 2);  // stops at the right edge
  EXPECT_EQ(buf.row_text(1), "    xy");
  EXPECT_EQ(buf.set_string(0, 5, "off", {}, 3), 0);  // below the area: nothing
}

TEST(Buffer, WideCharacterThatDoesNotFitIsLeftOut) {
  Buffer buf(Rect{0, 0, 4, 1});
  // The a takes column 0 and the first wide character columns 1 and 2. One column is left, too few
  // for the second, so the result is 3 and column 3 stays blank.
  EXPECT_EQ(buf.set_string(0, 0, "a\u5b57\u5b57", {}, 4), 3);
  EXPECT_EQ(buf.row_text(0), "a\u5b57 ");
  EXPECT_TRUE(buf.at(2, 0).is_continuation());
}

TEST(Buffer, OverwritingHalfOfAWideCharacterBlanksTheOtherHalf) {
  Buffer buf(Rect{0, 0, 4, 1});
  buf.set_string(0, 0, "\u5b57\u5b57", {}, 4);
  buf.set_string(1, 0, "x", {}, 1);  // the second half of the first one
  EXPECT_EQ(buf.row_text(0), " x\u5b57");
  buf.set_string(2, 0, "y", {}, 1);  // the first half of the second one
  EXPECT_EQ(buf.row_text(0), " xy ");
  EXPECT_FALSE(buf.at(3, 0).is_continuation());
}

TEST(Diff, OneChangedCellIsOneCursorMoveAndOneCharacter) {
  Buffer before(Rect{0, 0, 10, 5});
  before.set_string(0, 0, "hello", {}, 10);
  Buffer after = before;
  after.set_string(4, 2, "x", {}, 1);
  // Cells count from 0 but the cursor sequence counts from 1 with the row first, so cell (4, 2)
  // becomes 3;5.
  EXPECT_EQ(render_diff(before, after), "\x1b[3;5Hx");
  EXPECT_EQ(render_diff(after, after), "");
}

TEST(Diff, RunsShareOneMoveAndColoursChangeOnlyWhereTheyDiffer) {
  Buffer before(Rect{0, 0, 10, 2});
  Buffer after(Rect{0, 0, 10, 2});
  const Style orange = fg(Color::rgb(255, 140, 50));
  after.set_string(2, 0, "ab", orange, 2);
  after.set_string(4, 0, "c", fg(Color::bright_black()), 1);
  after.set_string(7, 0, "d", fg(Color::bright_white()), 1);
  after.set_string(0, 1, "e", {}, 1);
  // The c follows b directly and needs a colour but no move. The d skips columns and needs both.
  // The e has no colour of its own, so 39 must undo the bright white.
  EXPECT_EQ(render_diff(before, after),
            "\x1b[1;3H\x1b[38;2;255;140;50mab\x1b[90mc\x1b[1;8H\x1b[97md\x1b[2;1H\x1b[39me");
}

TEST(Diff, WideCharacterAdvancesTheCursorByTwo) {
  Buffer before(Rect{0, 0, 6, 1});
  Buffer after(Rect{0, 0, 6, 1});
  after.set_string(0, 0, "\u5b57ab", {}, 6);
  EXPECT_EQ(render_diff(before, after), "\x1b[1;1H\u5b57ab");
}

TEST(Diff, FullRenderClearsAndWritesOnlyNonBlankCells) {
  Buffer next(Rect{0, 0, 5, 2});
  next.set_string(1, 1, "z", {}, 1);
  EXPECT_EQ(render_full(next), "\x1b[2J\x1b[2;2Hz");
}

}  // namespace
}  // namespace plovrek::tui::term
