/*
 * Checks the block, paragraph and gauge widgets by rendering them into small buffers and reading
 * back rows and cell colours. Areas are often smaller than the buffer, so drawing outside them
 * would show up in the blank margin. Other cases reach past the buffer or hold too much text, and
 * the widgets must clip.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tui/term/block.hpp"
#include "tui/term/line_gauge.hpp"
#include "tui/term/paragraph.hpp"

namespace plovrek::tui::term {
namespace {

const Color kRose = Color::rgb(220, 85, 130);
const Color kPeach = Color::rgb(255, 184, 152);

TEST(Block, DrawsBordersAndTitleInsideItsArea) {
  Buffer buf(Rect{0, 0, 12, 5});
  Block().title(Line(" Cost ", fg(kPeach))).border_style(fg(kRose)).render(Rect{1, 1, 10, 3}, buf);
  EXPECT_EQ(buf.row_text(0), "            ");
  EXPECT_EQ(buf.row_text(1), " ┌ Cost ──┐ ");
  EXPECT_EQ(buf.row_text(2), " │        │ ");
  EXPECT_EQ(buf.row_text(3), " └────────┘ ");
  EXPECT_EQ(buf.row_text(4), "            ");
  EXPECT_EQ(buf.at(1, 1).fg, kRose);
  // Column 1 is the corner and column 2 the leading space of the title, so column 3 is the C.
  EXPECT_EQ(buf.at(3, 1).fg, kPeach);
  EXPECT_EQ(Block::inner(Rect{1, 1, 10, 3}), (Rect{2, 2, 8, 1}));
}

TEST(Block, LongTitleIsCutBeforeTheCornerAndTinyAreasStayInside) {
  Buffer buf(Rect{0, 0, 8, 3});
  Block().title(Line(" A very long title ")).render(Rect{0, 0, 8, 3}, buf);
  // The two corners leave 6 of 8 columns, which hold the first 6 characters of the title.
  EXPECT_EQ(buf.row_text(0), "┌ A ver┐");
  Buffer tiny(Rect{0, 0, 3, 2});
  Block().render(Rect{1, 0, 9, 9}, tiny);  // reaches past the buffer: clipped
  EXPECT_EQ(tiny.row_text(0), " ┌─");
  EXPECT_EQ(tiny.row_text(1), " │ ");
  // Two borders do not fit into a width of 1, so the inner area must come out empty and not wrap
  // around to a huge width.
  EXPECT_TRUE(Block::inner(Rect{0, 0, 1, 5}).empty());
}

TEST(Paragraph, DrawsStyledSpansAndCutsAtTheEdge) {
  Buffer buf(Rect{0, 0, 8, 3});
  // Of 5 columns the first span takes 2, leaving 3 for the second. The third line lies below the 2
  // rows of the area.
  Paragraph({Line({Span{"ab", fg(kRose)}, Span{"cdefghij", {}}}), Line("x"), Line("never")})
      .render(Rect{1, 0, 5, 2}, buf);
  EXPECT_EQ(buf.row_text(0), " abcde  ");
  EXPECT_EQ(buf.row_text(1), " x      ");
  EXPECT_EQ(buf.row_text(2), "        ");
  EXPECT_EQ(buf.at(2, 0).fg, kRose);
  EXPECT_EQ(buf.at(3, 0).fg, Color{});
}

TEST(LineGauge, FillsTheRatioAfterTheLabel) {
  struct Case {
    double ratio;
    std::string label;
    std::string row;
  };
  // The label and one space come first, so " 50%" leaves 10 of 15 cells and half of them are
  // filled. A ratio of 0.19 gives 1.9 cells, cut to 1. Ratios above 1 fill the bar, while negative
  // ones and NaN leave it empty.
  for (const auto& c : std::vector<Case>{{0.5, " 50%", " 50% █████░░░░░"},
                                         {1.7, "170%", "170% ██████████"},
                                         {-1.0, "-1%", "-1% ░░░░░░░░░░░"},
                                         {std::nan(""), "0%", "0% ░░░░░░░░░░░░"},
                                         {0.19, " 19%", " 19% █░░░░░░░░░"}}) {
    Buffer buf(Rect{0, 0, 15, 1});
    LineGauge()
        .ratio(c.ratio)
        .label(Span{c.label, fg(Color::bright_white())})
        .filled_style(fg(kRose))
        .render(Rect{0, 0, 15, 1}, buf);
    EXPECT_EQ(buf.row_text(0), c.row);
    EXPECT_EQ(buf.at(0, 0).fg, Color::bright_white());
  }
  Buffer buf(Rect{0, 0, 10, 1});
  LineGauge()
      .ratio(0.5)
      .label(Span{"x", {}})
      .filled_style(fg(kRose))
      .render(Rect{0, 0, 10, 1}, buf);
  EXPECT_EQ(buf.at(2, 0).fg, kRose);
  // No style is set for the unfilled part, so this is its default colour.
  EXPECT_EQ(buf.at(9, 0).fg, Color::bright_black());
}

}  // namespace
}  // namespace plovrek::tui::term
