// Runs the built executable to check exit statuses and the one error line of a failed command.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "cli/thread_cap.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/log_capture.hpp"

namespace plovrek::cli {
namespace {

struct RunResult {
  int status;
  std::string output;
};

RunResult run(const std::string& args) {
  std::string cmd = std::string(PLOVREK_BINARY) + " " + args + " 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  int status = ::pclose(pipe);
  return {WEXITSTATUS(status), out};
}

TEST(MainBinary, MissingConfigIsOneErrorLineAndStatusOne) {
  testing::EnvGuard env;
  env.set("PLOVREK_LOG", "off");
  auto r = run("validate --config nope.yaml");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output,
            "Error (code: 1): nope.yaml: Configuration error: Configuration file not found at "
            "'nope.yaml'. Use --config <path>, set PLOVREK_CONFIG, or run `plovrek prepare` to "
            "generate a starter config.\n");
}

TEST(MainBinary, ParseFailuresExitTwo) {
  EXPECT_EQ(run("").status, 2);
  EXPECT_EQ(run("serve --port 0x10").status, 2);
  EXPECT_EQ(run("--version").status, 0);
}

TEST(MainBinary, LogFilterOffSilencesLogs) {
  testing::EnvGuard env;
  env.set("PLOVREK_LOG", "off");
  env.set("PLOVREK_INFERENCE_THREADS", "4");
  env.unset("OMP_NUM_THREADS");
  auto r = run("validate --config nope.yaml");
  EXPECT_EQ(r.output.find("Inference thread cap"), std::string::npos);
}

TEST(ThreadCap, AcceptsAndWarns) {
  struct Case {
    const char* value;
    const char* message;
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
  env.set("OMP_NUM_THREADS", "");
  env.set("PLOVREK_INFERENCE_THREADS", "4");
  testing::LogCapture cap;
  apply_inference_thread_cap();
  EXPECT_TRUE(cap.contains("OMP_NUM_THREADS already set; ignoring PLOVREK_INFERENCE_THREADS"));
  EXPECT_STREQ(std::getenv("OMP_NUM_THREADS"), "");
}

}  // namespace
}  // namespace plovrek::cli
