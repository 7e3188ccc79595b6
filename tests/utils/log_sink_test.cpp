/*
 * Exercises the buffered log sink with an in-memory writer, then the process-wide logging pipeline
 * in child processes. The sink tests pass lines in and compare the batches that reach the writer,
 * choosing the size bound and interval so that one known cause triggers each write. The pipeline
 * tests use death tests because they set up logging for the whole process and end in an abort or
 * an immediate exit. There the output is judged by what arrives on standard error, or on a file or
 * pipe put in its place.
 */
#include "utils/log_sink.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utils/log.hpp"

namespace plovrek::utils::log {
namespace {

using namespace std::chrono_literals;

// Records every batch the sink writes.
class Batches {
 public:
  // The returned writer keeps a pointer to this object, so the object has to outlive the sink. The
  // tests declare it before the sink, which makes the sink go first.
  BufferedSink::Writer writer() {
    return [this](std::string_view batch) {
      // The writer may run on the sink's background thread while the test thread reads, so both
      // sides take the mutex.
      std::lock_guard lock(mutex_);
      batches_.emplace_back(batch);
      changed_.notify_all();
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  std::string all() {
    std::lock_guard lock(mutex_);
    return joined();
  }
  // Waits, with a bound, until the batches written so far add up to `text`.
  bool wait_for(std::string_view text) {
    std::unique_lock lock(mutex_);
    // The predicate compares the whole joined text, so how the lines were split into batches does
    // not matter, but an extra byte makes the wait run out and return false.
    return changed_.wait_for(lock, 10s, [&] { return joined() == text; });
  }

 private:
  // Takes no lock itself: callers must already hold the mutex, which is not recursive.
  std::string joined() const {
    std::string out;
    for (const auto& b : batches_) out += b;
    return out;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> batches_;
};

// With an hour as interval and 64 KiB as bound, neither time nor size triggers a write in these
// short tests, which leaves flush, urgency, stop and destruction as causes.
constexpr BufferedSink::Options kNeverOnTime{64 * 1024, std::chrono::hours(1)};

TEST(BufferedSink, HoldsLinesAndWritesThemAsOneBatch) {
  Batches out;
  BufferedSink sink(out.writer(), kNeverOnTime);
  sink.write("a\n", false);
  sink.write("b\n", false);
  EXPECT_TRUE(out.taken().empty());
  sink.flush();
  EXPECT_EQ(out.taken(), std::vector<std::string>{"a\nb\n"});
  sink.flush();  // nothing held: nothing written
  EXPECT_EQ(out.taken().size(), 1u);
}

TEST(BufferedSink, WritesAtOnceForUrgentLinesPastTheBoundAndAfterStop) {
  // In the second case the bound is 8 bytes: the first line holds 5 and stays, the second brings
  // the batch to 10 and both are written, and the 2 bytes of the third line are held again.
  struct Case {
    const char* name;
    BufferedSink::Options options;
    bool stop_first;
    std::vector<std::pair<std::string, bool>> lines;  // text, urgent
    std::vector<std::string> batches;
  } cases[] = {
      {"an urgent line takes the held lines with it",
       kNeverOnTime,
       false,
       {{"info\n", false}, {"warn\n", true}, {"later\n", false}},
       {"info\nwarn\n"}},
      {"the batch passing the bound is written",
       {8, std::chrono::hours(1)},
       false,
       {{"1234\n", false}, {"5678\n", false}, {"9\n", false}},
       {"1234\n5678\n"}},
      {"after stop every line is written as it comes",
       kNeverOnTime,
       true,
       {{"x\n", false}, {"y\n", false}},
       {"x\n", "y\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Batches out;
    BufferedSink sink(out.writer(), c.options);
    if (c.stop_first) sink.stop();
    for (const auto& [text, urgent] : c.lines) sink.write(text, urgent);
    // Read while the sink is still alive, so lines held at this point, such as "later", are not
    // among the batches.
    EXPECT_EQ(out.taken(), c.batches);
  }
}

TEST(BufferedSink, BackgroundThreadWritesTheBatchAfterTheInterval) {
  Batches out;
  BufferedSink sink(out.writer(), {64 * 1024, 5ms});
  sink.write("first\n", false);
  sink.write("second\n", false);
  EXPECT_TRUE(out.wait_for("first\nsecond\n")) << out.all();
  // The next line after a written batch starts a batch of its own, written on time too.
  sink.write("third\n", false);
  // The expected text is the running total, since the recorder keeps earlier batches.
  EXPECT_TRUE(out.wait_for("first\nsecond\nthird\n")) << out.all();
}

TEST(BufferedSink, StopWritesWhatIsHeld) {
  Batches out;
  {
    // The inner scope destroys the sink before the check. No flush or stop is called, so the
    // destructor has to deliver the held line.
    BufferedSink sink(out.writer(), kNeverOnTime);
    sink.write("held at the end\n", false);
  }
  EXPECT_EQ(out.taken(), std::vector<std::string>{"held at the end\n"});
}

TEST(BufferedSink, LinesFromManyThreadsStayWholeAndInTheirThreadsOrder) {
  Batches out;
  // The small bound and short interval make size, time and urgent lines all cause writes while
  // four threads are adding lines.
  BufferedSink sink(out.writer(), {256, 1ms});
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&sink, t] {
      for (int i = 0; i < kLines; ++i) {
        sink.write("t" + std::to_string(t) + " " + std::to_string(i) + "\n", i % 500 == 0);
      }
    });
  }
  for (auto& w : writers) w.join();
  // Stopping writes the remainder, so the text read next is complete.
  sink.stop();
  std::istringstream lines(out.all());
  std::vector<int> next(kThreads, 0);
  int total = 0;
  for (std::string line; std::getline(lines, line); ++total) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // Each thread numbers its lines from 0, so a lost, repeated or reordered line shows up as a
    // number other than the one expected next for that thread. Order between threads is left open.
    EXPECT_EQ(i, next[t]) << line;
    next[t] = i + 1;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

// The process pipeline holds an info line; an abort right after it still shows it.
TEST(LogPipelineDeathTest, HeldLinesAreWrittenBeforeAnAbort) {
  // The statement runs in a child process, whose standard error is matched against the pattern. No
  // flush is called, so the line has to come out through the abort itself.
  EXPECT_DEATH(
      {
        init_logging("info", false);
        Logger{"plovrek::test"}.info("held until the abort");
        std::abort();
      },
      "INFO held until the abort");
}

// Fields given as a braced list of views, temporaries among them, are written as owned ones are.
TEST(LogPipelineDeathTest, FieldViewsAreWrittenLikeOwnedFields) {
  // std::_Exit runs no destructors or exit handlers, so the explicit flush before it is what
  // brings the held lines out.
  EXPECT_EXIT(
      {
        init_logging("info", false);
        set_memory_capture(false);
        const Logger log{"plovrek::test"};
        log.info("views", {{"user_id", std::string("u1")}, {"n", std::to_string(2)}});
        log.info("owned", Fields{{"user_id", "u1"}, {"n", "2"}});
        log.info("bare");
        flush();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "Z  INFO views user_id=u1 n=2\n.*Z  INFO owned user_id=u1 n=2\n.*Z  INFO bare\n");
}

// Runs `write_lines` with standard error sent to `fd`, until every line is written there.
void written_through_stderr(int fd, const std::function<void()>& write_lines) {
  // The duplicate keeps the original standard error reachable, so it can be put back afterwards
  // for the final message.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  write_lines();
  // Flushing has to come before the descriptor is restored, or held lines would go to the original
  // standard error instead of fd.
  flush();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
}

// Every line is exactly the bytes written into it, whatever its length against the line
// buffer's capacity (which grows and is given up above 16 KiB), through a pipe and into a file:
// a line grown past its buffer once carried uninitialised heap bytes to twice the capacity.
TEST(LogPipelineDeathTest, LinesOfEveryLengthAreExactlyWhatWasWritten) {
  EXPECT_EXIT(
      {
        init_logging("info", false);
        set_memory_capture(false);
        const Logger log{"plovrek::test"};
        std::vector<std::size_t> lengths;
        for (std::size_t n = 0; n <= 1100; ++n) lengths.push_back(n);
        for (std::size_t n = 1101; n <= 70000; n += 331) lengths.push_back(n);
        const auto value = [](std::size_t n) {
          // The fill letter changes with the length, so a value left over from a neighbouring
          // length is noticed: 26 gives a's and 27 gives b's.
          return std::string(n, static_cast<char>('a' + n % 26));
        };
        const auto write_lines = [&] {
          for (std::size_t n : lengths) {
            const std::string v = value(n);
            log.info("line", {{"v", v}});
            log.info("owned", Fields{{"v", v}});
          }
        };
        const auto check = [&](const std::string& text) -> std::string {
          // Walks the text line by line in the order it was written, two lines per length, and
          // returns an empty string when all of them match.
          std::size_t at = 0;
          for (std::size_t n : lengths) {
            for (const char* message : {"line", "owned"}) {
              const std::size_t end = text.find('\n', at);
              if (end == std::string::npos) return "missing line of length " + std::to_string(n);
              const std::string line = text.substr(at, end - at);
              at = end + 1;
              const std::string want = std::string("  INFO ") + message + " v=" + value(n);
              // The timestamp up to and including Z takes 27 characters and varies, so it is
              // skipped. The size test comes first because substr throws when the start lies past
              // the end.
              if (line.size() < 27 || line.substr(27) != want) {
                return "line of length " + std::to_string(n) + " is " +
                       std::to_string(line.size()) + " bytes";
              }
            }
          }
          // Bytes left over after the last expected line count as a failure too.
          return at == text.size() ? "" : "bytes after the last line";
        };
        std::string failures;
        // A file.
        char path[] = "/tmp/plovrek-log-XXXXXX";
        const int file = ::mkstemp(path);
        written_through_stderr(file, write_lines);
        std::ifstream in(path, std::ios::binary);
        std::string from_file((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        ::close(file);
        ::unlink(path);
        failures += check(from_file);
        // A pipe, read while it is written.
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) std::_Exit(2);
        std::string from_pipe;
        std::thread reader([&] {
          // A pipe holds a limited amount, so without a reader running alongside, the writing side
          // would block. The loop ends when read returns 0, which needs both write ends gone: the
          // copy on standard error, replaced on restore, and the one closed before the join.
          char buffer[65536];
          ssize_t n;
          while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) from_pipe.append(buffer, n);
        });
        written_through_stderr(pipe_fds[1], write_lines);
        ::close(pipe_fds[1]);
        reader.join();
        ::close(pipe_fds[0]);
        failures += check(from_pipe);
        std::fprintf(stderr, "%s\n", failures.empty() ? "every line exact" : failures.c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "every line exact");
}

}  // namespace
}  // namespace plovrek::utils::log
