// Runs the built executable to check exit statuses and the one error line of a failed command.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "cli/thread_cap.hpp"
#include "tests/cli/run_result.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/serve_process.hpp"

namespace plovrek::cli {
namespace {

using plovrek::testing::RunResult;

// Passes `args` to the shell through popen with stderr merged into stdout, so the output holds
// both streams in one string. The child inherits this process's environment, which is how the
// variables a test sets reach it. A positive bound puts `timeout` in front of the command; an
// overrun then ends with status 124, which no expectation here accepts.
RunResult run(const std::string& args, int bound_seconds = 0) {
  std::string cmd = std::string(PLOVREK_BINARY) + " " + args + " 2>&1";
  if (bound_seconds > 0) cmd = "timeout " + std::to_string(bound_seconds) + " " + cmd;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  int status = ::pclose(pipe);
  return {WEXITSTATUS(status), out};
}

TEST(MainBinary, MissingConfigIsOneErrorLineAndStatusOne) {
  testing::EnvGuard env;
  // The comparison below covers the whole output, stderr included, so one log line would break it.
  env.set("PLOVREK_LOG", "off");
  auto r = run("validate --config nope.yaml");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output,
            "Error (code: 1): nope.yaml: Configuration error: Configuration file not found at "
            "'nope.yaml'. Use --config <path>, set PLOVREK_CONFIG, or run `plovrek prepare` to "
            "generate a starter config.\n");
}

// Status 2 marks a command line that could not be parsed, apart from the status 1 of a command
// that ran and failed. A hexadecimal port counts as unparsable.
TEST(MainBinary, ParseFailuresExitTwo) {
  EXPECT_EQ(run("").status, 2);
  EXPECT_EQ(run("serve --port 0x10").status, 2);
  EXPECT_EQ(run("--version").status, 0);
}

TEST(MainBinary, LogFilterOffSilencesLogs) {
  testing::EnvGuard env;
  env.set("PLOVREK_LOG", "off");
  env.set("PLOVREK_INFERENCE_THREADS", "4");
  // With this unset and a valid cap of 4, the cap message would be logged, as the first ThreadCap
  // case shows; the filter has to be what silences it.
  env.unset("OMP_NUM_THREADS");
  auto r = run("validate --config nope.yaml");
  EXPECT_EQ(r.output.find("Inference thread cap"), std::string::npos);
}

TEST(MainBinary, ValidateRefusesTheAccessKeyServeRefusesWithoutAPosition) {
  testing::EnvGuard env;
  env.set("PLOVREK_LOG", "off");
  // The config refers to this variable, so a value inherited from the caller's shell would let
  // validation pass.
  env.unset("PLOVREK_TEST_UNSET_KEY");
  // The process id keeps test processes that run at the same time off each other's file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("plovrek-unset-key-" + std::to_string(::getpid()) + ".yaml");
  {
    std::ifstream in(std::string(PLOVREK_SOURCE_DIR) + "/tests/fixtures/server/min.yaml");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::string model = "  - name: small\n";
    ASSERT_NE(text.find(model), std::string::npos);
    // Goes right after the name line, four spaces deep, so that the key belongs to the model
    // `small`.
    text.insert(text.find(model) + model.size(), "    access_key: {env: PLOVREK_TEST_UNSET_KEY}\n");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // commands read it.
    std::ofstream(path) << text;
  }
  const std::string expected = "Error (code: 1): " + path.string() +
                               ": Validation error: model 'small': Environment variable "
                               "`PLOVREK_TEST_UNSET_KEY` is not set\n";
  auto validated = run("validate --config " + path.string());
  EXPECT_EQ(validated.status, 1);
  EXPECT_EQ(validated.output, expected);
  // serve stops at the same check; the bound only guards against a serve that starts anyway.
  auto served = run(
      "serve --quiet --port " + std::to_string(testing::free_port()) + " --config " + path.string(),
      /*bound_seconds=*/30);
  EXPECT_EQ(served.status, 1);
  EXPECT_EQ(served.output, expected);
  std::filesystem::remove(path);
}

TEST(ThreadCap, AcceptsAndWarns) {
  struct Case {
    const char* value;
    const char* message;
    // The value OMP_NUM_THREADS must have afterwards, without the blanks or plus sign of the
    // input; nullptr means it must stay unset. The longest input is 2^64, one more than a 64-bit
    // unsigned integer can hold.
    const char* pool_value;
  } cases[] = {
      {" 4 ", "Inference thread cap set to 4 (OMP_NUM_THREADS)", "4"},
      {"+8", "Inference thread cap set to 8 (OMP_NUM_THREADS)", "8"},
      {"-1", "Ignoring invalid PLOVREK_INFERENCE_THREADS=\"-1\"", nullptr},
      {"0", "Ignoring invalid PLOVREK_INFERENCE_THREADS=\"0\"", nullptr},
      {"4x", "Ignoring invalid PLOVREK_INFERENCE_THREADS=\"4x\"", nullptr},
      {"", "Ignoring invalid PLOVREK_INFERENCE_THREADS=\"\"", nullptr},
      {"18446744073709551616",
       "Ignoring invalid PLOVREK_INFERENCE_THREADS=\"18446744073709551616\"", nullptr},
  };
  for (const auto& c : cases) {
    testing::EnvGuard env;
    // A value already present, even one left by the case before, would take the "already set" path
    // instead of parsing the cap.
    env.unset("OMP_NUM_THREADS");
    env.set("PLOVREK_INFERENCE_THREADS", c.value);
    testing::LogCapture cap;
    apply_inference_thread_cap();
    EXPECT_TRUE(cap.contains(c.message)) << c.value;
    const char* pool = std::getenv("OMP_NUM_THREADS");
    if (c.pool_value) {
      ASSERT_NE(pool, nullptr);
      EXPECT_STREQ(pool, c.pool_value);
    } else {
      EXPECT_EQ(pool, nullptr) << c.value;
    }
  }
}

TEST(ThreadCap, PoolVariableAlreadySetWins) {
  testing::EnvGuard env;
  // An empty value still counts as set: getenv returns a pointer to "" and not null, so the cap of
  // 4 is ignored and the variable stays empty.
  env.set("OMP_NUM_THREADS", "");
  env.set("PLOVREK_INFERENCE_THREADS", "4");
  testing::LogCapture cap;
  apply_inference_thread_cap();
  EXPECT_TRUE(cap.contains("OMP_NUM_THREADS already set; ignoring PLOVREK_INFERENCE_THREADS"));
  EXPECT_STREQ(std::getenv("OMP_NUM_THREADS"), "");
}

}  // namespace
}  // namespace plovrek::cli
