/*
 * Checks what a Terminal sends to its output from one draw to the next. The output is replaced by
 * one that collects bytes, reports a chosen size and can fail on demand. A draw renders into a
 * buffer and sends the difference from the previous frame, or a cleared full frame when that one
 * cannot be relied on: at the start, after a size change and after a failed write.
 */
#include "tui/term/terminal.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace plovrek::tui::term {
namespace {

// Collects what the view writes and reports a size the test sets.
class StringOutput : public Output {
 public:
  std::string written;
  Size reported{10, 3};
  bool fail_writes = false;

  std::expected<void, error::IoError> write(std::string_view bytes) override {
    // A failing write appends nothing, so written holds successful output alone.
    if (fail_writes) return std::unexpected(error::IoError::from_errno(EIO));
    written.append(bytes);
    return {};
  }
  std::expected<Size, error::IoError> size() override { return reported; }
};

struct Fixture {
  // Not owned: the object belongs to terminal and is valid as long as that lives.
  StringOutput* out;
  Terminal terminal;
};

Fixture make() {
  auto output = std::make_unique<StringOutput>();
  // Taken before the move, after which output no longer holds the pointer.
  auto* raw = output.get();
  auto terminal = Terminal::create(std::move(output));
  EXPECT_TRUE(terminal.has_value());
  return Fixture{raw, std::move(*terminal)};
}

auto text_at(std::uint16_t x, std::uint16_t y, std::string s) {
  // Captures by value, because the arguments are gone by the time draw() runs the lambda.
  return [=](Buffer& b) { b.set_string(x, y, s, {}, 20); };
}

TEST(Terminal, FirstDrawHidesCursorAndClearsThenOnlyChangesAreWritten) {
  auto [out, terminal] = make();
  ASSERT_TRUE(terminal.draw(text_at(0, 0, "hi")).has_value());
  EXPECT_EQ(out->written, "\x1b[?25l\x1b[2J\x1b[1;1Hhi");
  out->written.clear();
  ASSERT_TRUE(terminal.draw(text_at(0, 0, "hi")).has_value());
  EXPECT_EQ(out->written, "");
  ASSERT_TRUE(terminal.draw(text_at(0, 0, "ho")).has_value());
  // The h is unchanged, so one cursor move to column 2 and the o are enough.
  EXPECT_EQ(out->written, "\x1b[1;2Ho");
  EXPECT_EQ(terminal.current().row_text(0), "ho        ");
}

TEST(Terminal, SizeChangeClearsAndRedrawsEverything) {
  auto [out, terminal] = make();
  ASSERT_TRUE(terminal.draw(text_at(0, 0, "hi")).has_value());
  out->written.clear();
  out->reported = Size{4, 2};
  ASSERT_TRUE(terminal.draw(text_at(0, 0, "hi")).has_value());
  // The text is the same as before, yet it is sent again after the clear. The cursor is already
  // hidden and is not hidden twice.
  EXPECT_EQ(out->written, "\x1b[2J\x1b[1;1Hhi");
  EXPECT_EQ(terminal.size(), (Size{4, 2}));
}

TEST(Terminal, ExceptionInRenderWritesNothingAndLeavesTheFrame) {
  auto [out, terminal] = make();
  ASSERT_TRUE(terminal.draw(text_at(0, 0, "hi")).has_value());
  out->written.clear();
  EXPECT_THROW((void)terminal.draw([](Buffer&) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_EQ(out->written, "");
  ASSERT_TRUE(terminal.draw(text_at(0, 0, "hx")).has_value());
  // A lone x shows that the comparison is still with hi, the last frame written, and not with the
  // one that threw.
  EXPECT_EQ(out->written, "\x1b[1;2Hx");
}

TEST(Terminal, FailedWriteIsReportedAndTheNextDrawStartsOver) {
  auto [out, terminal] = make();
  ASSERT_TRUE(terminal.draw(text_at(0, 0, "hi")).has_value());
  out->fail_writes = true;
  EXPECT_FALSE(terminal.draw(text_at(0, 0, "ho")).has_value());
  out->fail_writes = false;
  out->written.clear();
  ASSERT_TRUE(terminal.draw(text_at(0, 0, "ho")).has_value());
  // After a failed write the screen content is unknown, so a difference from hi or ho would not
  // do.
  EXPECT_EQ(out->written, "\x1b[2J\x1b[1;1Hho");
}

TEST(Terminal, ReleaseShowsTheCursorOnce) {
  auto [out, terminal] = make();
  terminal.release();
  EXPECT_EQ(out->written, "");  // never drawn, never hidden
  ASSERT_TRUE(terminal.draw(text_at(0, 0, "a")).has_value());
  out->written.clear();
  terminal.release();
  terminal.release();
  EXPECT_EQ(out->written, "\x1b[?25h");
}

}  // namespace
}  // namespace plovrek::tui::term
