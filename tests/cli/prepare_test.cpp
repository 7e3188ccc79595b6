/*
 * Exercises the writer of the starter configuration against a private temporary directory, with
 * the clock and process id injected so that temporary file names can be predicted. The tests
 * follow one path: the existence check, the choice of a temporary name, the write and the
 * appearance of the final file. By occupying names or creating the target in the middle of a run
 * they show that an existing file is never overwritten.
 */
#include "cli/commands/prepare.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/starter_template.hpp"
#include "error/format.hpp"

namespace plovrek::cli::commands::prepare {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class PrepareTest : public ::testing::Test {
 protected:
  // The process id keeps parallel runs apart. The first remove_all clears what an aborted run with
  // the same id may have left, since a leftover target would make every write refuse.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("plovrek-prepare-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  PrepareInputs inputs(const std::string& out) {
    PrepareInputs in;
    in.output_path = (dir_ / out).string();
    in.template_path = (dir_ / "absent-template.yaml").string();
    // Ticks come out as 1, 2, 3 and so on, one per call, so a test can compute the names of
    // successive attempts. The lambda holds this, so the inputs must not outlive the fixture.
    in.now_ns = [this] { return clock_++; };
    in.pid = 7;
    return in;
  }

  fs::path dir_;
  std::uint64_t clock_ = 1;
};

TEST(PrepareName, TemporaryNameIs128BitShiftOrPid) {
  // 1 shifted left by 32 bits is 4294967296, and the process id 7 in the low bits gives
  // 4294967303.
  EXPECT_EQ(temporary_name("config.yaml", 1, 7), ".config.yaml.tmp-4294967303");
  // 2^63 << 32 does not fit 64 bits.
  EXPECT_EQ(temporary_name("c", 1ull << 63, 0), ".c.tmp-39614081257132168796771975168");
}

TEST_F(PrepareTest, WritesBuiltinTemplateWhenSourceFileAbsent) {
  ::testing::internal::CaptureStdout();
  auto in = inputs("deep/new/cfg.yaml");
  ASSERT_TRUE(write_starter_config(in));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Generated configuration file at " + in.output_path + "\n");
  EXPECT_EQ(read(in.output_path), builtin_starter_template());
  // Exactly one entry means the temporary file is gone, and that the missing parent directories
  // were created on the way.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "deep/new"), fs::directory_iterator{}), 1);
}

TEST_F(PrepareTest, UsesSourceTemplateWhenPresent) {
  auto in = inputs("c.yaml");
  in.template_path = (dir_ / "t.yaml").string();
  std::ofstream(in.template_path) << "version: \"x\"\n";
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(write_starter_config(in));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(read(in.output_path), "version: \"x\"\n");
}

TEST_F(PrepareTest, RefusesExistingFileOrDirectory) {
  for (bool directory : {false, true}) {
    auto in = inputs(directory ? "d" : "c.yaml");
    if (directory) {
      fs::create_directory(in.output_path);
    } else {
      std::ofstream(in.output_path) << "mine";
    }
    auto r = write_starter_config(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(error::format::format_cli_error(r.error()),
              in.output_path + ":1:1: Configuration error: Configuration file '" + in.output_path +
                  "' already exists");
    if (!directory) {
      EXPECT_EQ(read(in.output_path), "mine");
    }
  }
}

TEST_F(PrepareTest, RetriesTakenTemporaryNamesFourTimes) {
  auto in = inputs("c.yaml");
  // Occupy the names of the first three attempts.
  for (std::uint64_t t = 1; t <= 3; ++t) std::ofstream(dir_ / temporary_name("c.yaml", t, 7));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(write_starter_config(in));
  ::testing::internal::GetCapturedStdout();

  // The first run used up ticks 1 to 4. Starting again at 1 makes the second run meet exactly the
  // four names occupied below, so no attempt is left.
  clock_ = 1;
  auto in2 = inputs("c2.yaml");
  for (std::uint64_t t = 1; t <= 4; ++t) std::ofstream(dir_ / temporary_name("c2.yaml", t, 7));
  auto r = write_starter_config(in2);
  ASSERT_FALSE(r);
  EXPECT_NE(error::format::format_cli_error(r.error()).find("Failed to write configuration file"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(in2.output_path));
}

TEST_F(PrepareTest, FileCreatedAfterTheCheckIsNeverReplaced) {
  auto in = inputs("c.yaml");
  // The clock runs when the temporary name is chosen, after the existence check: a file that
  // appears then must survive.
  in.now_ns = [&] {
    // Runs inside write_starter_config, so the target appears between the check and the final
    // step. The constant 5 gives the free name .c.yaml.tmp-21474836487, so only the target itself
    // can stop the write.
    std::ofstream(in.output_path) << "raced";
    return std::uint64_t{5};
  };
  auto r = write_starter_config(in);
  ASSERT_FALSE(r);
  EXPECT_NE(error::format::format_cli_error(r.error()).find("already exists"), std::string::npos);
  EXPECT_EQ(read(in.output_path), "raced");
}

}  // namespace
}  // namespace plovrek::cli::commands::prepare
