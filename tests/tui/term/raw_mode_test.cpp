/*
 * Checks that the terminal is switched to raw mode and put back as it was. The flag arithmetic is
 * tested on a plain struct, the rest on a pseudo-terminal whose settings are read back after each
 * step. Restoring can happen by an explicit call, by the destructor or by the emergency path,
 * which keeps its state outside the RawMode object and has to be armed first.
 */
#include "tui/term/raw_mode.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstring>

#include "tests/tui/pty.hpp"
#include "tui/term/emergency_restore.hpp"
#include "tui/term/output.hpp"

namespace plovrek::tui::term {
namespace {

using testing::Pty;

// Compares the control modes as well, which same_modes leaves out.
bool same(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(RawMode, MakeRawTurnsOffExactlyTheListedFlags) {
  termios original{};
  original.c_iflag = ICRNL | IXON | BRKINT | IUTF8;
  original.c_oflag = OPOST | ONLCR;
  original.c_lflag = ICANON | ECHO | ISIG | IEXTEN | ECHOE;
  original.c_cflag = CS8 | CREAD;
  // Starts from values that differ from the expected 1 and 0, with which a read blocks until at
  // least one byte is there.
  original.c_cc[VMIN] = 0;
  original.c_cc[VTIME] = 5;
  termios raw = make_raw(original);
  EXPECT_EQ(raw.c_iflag, tcflag_t{BRKINT | IUTF8});
  EXPECT_EQ(raw.c_oflag, tcflag_t{ONLCR});
  EXPECT_EQ(raw.c_lflag, tcflag_t{ECHOE});
  EXPECT_EQ(raw.c_cflag, tcflag_t{CS8 | CREAD});
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_EQ(raw.c_cc[VTIME], 0);
}

TEST(RawMode, EnableThenRestorePutsBackTheOriginalSettings) {
  Pty pty{140, 50};
  const termios before = pty.settings();
  {
    auto raw = RawMode::enable(pty.slave());
    ASSERT_TRUE(raw.has_value()) << raw.error().text;
    const termios during = pty.settings();
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(during.c_oflag & OPOST, 0u);
    EXPECT_TRUE(same(raw->original(), before));
    // The saved settings must travel with the move, since restore() is called on the new object.
    RawMode moved = std::move(*raw);
    ASSERT_TRUE(moved.restore().has_value());
    EXPECT_TRUE(same(pty.settings(), before));
    // Goes back to raw by hand, so that a second restore that still acted would be visible.
    ASSERT_EQ(::tcsetattr(pty.slave(), TCSANOW, &during), 0);
    ASSERT_TRUE(moved.restore().has_value());  // only the first restore acts
    EXPECT_TRUE(same(pty.settings(), during));
    // The restore is already spent, so the test itself must put the settings back before the next
    // block saves them as its original.
    ASSERT_EQ(::tcsetattr(pty.slave(), TCSANOW, &before), 0);
  }
  {
    auto raw = RawMode::enable(pty.slave());
    ASSERT_TRUE(raw.has_value());
  }  // the destructor restores too
  EXPECT_TRUE(same(pty.settings(), before));
}

TEST(RawMode, EnableOnANonTerminalFails) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto raw = RawMode::enable(fds[0]);
  EXPECT_FALSE(raw.has_value());
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(query_size(fds[1]).has_value());
}

TEST(Output, QuerySizeReadsTheWindowSize) {
  Pty pty{140, 50};
  auto size = query_size(pty.slave());
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, (Size{140, 50}));
}

TEST(EmergencyRestore, RestoresSettingsAndLeavesTheAlternateScreenOnce) {
  Pty pty{140, 50};
  const termios before = pty.settings();
  auto raw = RawMode::enable(pty.slave());
  ASSERT_TRUE(raw.has_value());
  arm_emergency_restore(pty.slave(), raw->original(), pty.slave());
  emergency_restore();
  emergency_restore();
  EXPECT_TRUE(same(pty.settings(), before));
  char got[64] = {};
  ssize_t n = ::read(pty.master(), got, sizeof got);
  // One restore writes 6 + 8 = 14 bytes. A second one would make it 28, which still fits the
  // 64-byte buffer and would be noticed.
  EXPECT_EQ(std::string(got, n > 0 ? static_cast<std::size_t>(n) : 0), "\x1b[?25h\x1b[?1049l");
  // The armed state outlives this test, while its descriptors are closed when pty is destroyed.
  disarm_emergency_restore();
}

}  // namespace
}  // namespace plovrek::tui::term
