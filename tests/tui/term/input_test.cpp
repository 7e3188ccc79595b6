/*
 * Checks how the reader turns bytes on a descriptor into events, with pipes in place of the
 * terminal. A call to next() takes a deadline and yields a key, a timeout, a wake-up or an error.
 * Real time matters here: a lone ESC becomes a key after a delay, while a sequence arriving in
 * pieces within that delay must stay one key.
 */
#include "tui/term/input.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace plovrek::tui::term {
namespace {

using namespace std::chrono_literals;

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    close_write();
    ::close(fds_[0]);
  }
  int read_fd() const { return fds_[0]; }
  void write(std::string_view bytes) {
    ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    // Marks the end as closed, so the destructor does not close the same number again after a test
    // has closed it early.
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// next() takes a point in time and not a duration, so the deadline is worked out at the moment of
// the call.
auto in(std::chrono::milliseconds ms) { return InputReader::Clock::now() + ms; }

TEST(InputReader, ReturnsKeysInOrderThenTimesOut) {
  Pipe pipe;
  InputReader reader(pipe.read_fd());
  // Three keys are waiting before the first call, so the reader must hand them out singly and keep
  // the others for later calls.
  pipe.write("ab\x1b[5~");
  for (const char* want : {"a", "b", "PageUp"}) {
    auto event = reader.next(in(200ms));
    ASSERT_TRUE(event.has_value());
    ASSERT_EQ(event->kind, InputEvent::Kind::Key);
    EXPECT_EQ(describe(event->key), want);
  }
  auto start = InputReader::Clock::now();
  auto event = reader.next(in(50ms));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->kind, InputEvent::Kind::Timeout);
  EXPECT_GE(InputReader::Clock::now() - start, 45ms);
}

TEST(InputReader, IgnoredSequenceDoesNotEndTheWait) {
  Pipe pipe;
  InputReader reader(pipe.read_fd());
  pipe.write("\x1b[200~");
  auto event = reader.next(in(60ms));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->kind, InputEvent::Kind::Timeout);
}

TEST(InputReader, LoneEscapeBecomesEscAfterTheDelay) {
  Pipe pipe;
  InputReader reader(pipe.read_fd());
  pipe.write("\x1b");
  // The deadline lies well beyond the escape delay, so the expected event is the key and not a
  // timeout.
  auto event = reader.next(in(500ms));
  ASSERT_TRUE(event.has_value());
  ASSERT_EQ(event->kind, InputEvent::Kind::Key);
  EXPECT_EQ(describe(event->key), "Esc");
}

TEST(InputReader, SequenceWrittenInPiecesIsOneKey) {
  Pipe pipe;
  // The 200 ms delay is far longer than the 20 ms pauses. With a shorter one, the first piece
  // could be taken for Esc.
  InputReader reader(pipe.read_fd(), -1, 200ms);
  std::thread writer([&] {
    pipe.write("\x1b");
    std::this_thread::sleep_for(20ms);
    pipe.write("[6");
    std::this_thread::sleep_for(20ms);
    pipe.write("~");
  });
  auto event = reader.next(in(1000ms));
  // Joined before the assertions, since a failing ASSERT returns at once and would destroy a
  // running thread.
  writer.join();
  ASSERT_TRUE(event.has_value());
  ASSERT_EQ(event->kind, InputEvent::Kind::Key);
  EXPECT_EQ(describe(event->key), "PageDown");
}

TEST(InputReader, WakeDescriptorEndsTheWait) {
  Pipe input;
  Pipe wake;
  InputReader reader(input.read_fd(), wake.read_fd());
  // The byte is there before the wait begins, so a wake-up sent early must not be lost.
  wake.write("x");
  auto event = reader.next(in(5000ms));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->kind, InputEvent::Kind::Woken);
}

TEST(InputReader, EndOfInputIsAnError) {
  Pipe pipe;
  InputReader reader(pipe.read_fd());
  pipe.close_write();
  auto event = reader.next(in(1000ms));
  ASSERT_FALSE(event.has_value());
  EXPECT_EQ(event.error().text, "terminal input closed");
}

}  // namespace
}  // namespace plovrek::tui::term
