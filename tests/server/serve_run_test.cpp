/*
 * Drives the serve path with a callback that receives the finished state and returns at once, to
 * check that one resolved concurrency limit reaches the semaphore and is logged once.
 */
#include "server/serve_run.hpp"

#include <gtest/gtest.h>

#include <string>

#include "signals/concurrency.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/log_capture.hpp"

namespace plovrek::server {
namespace {

const std::string kMinConfig = std::string(PLOVREK_SOURCE_DIR) + "/tests/fixtures/server/min.yaml";

std::size_t count_containing(const plovrek::testing::LogCapture& logs, std::string_view text) {
  std::size_t count = 0;
  for (const auto& event : logs.events()) count += event.message.find(text) != std::string::npos;
  return count;
}

TEST(ServeRun, InferenceLimitIsResolvedOnceForThePoolAndTheGate) {
  plovrek::testing::EnvGuard env;
  env.set(signals::concurrency::kConcurrencyEnv, "lots");
  // Resolved before the capture starts, so that anything this call logs stays out of the counts
  // below.
  const std::size_t fallback = signals::concurrency::resolve_inference_concurrency(std::nullopt);
  plovrek::testing::LogCapture logs;
  std::size_t permits = 0;
  auto result = run_serve_with(
      kMinConfig, /*reset=*/false, [] {},
      [&permits](AppState state, std::optional<config::schema::AuthConfig>)
          -> boost::asio::awaitable<error::CliResult> {
        permits = state.inference_semaphore->capacity();
        co_return error::CliResult{};
      });
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(permits, fallback);
  // A second resolution for the pool or the gate would repeat the message, so a count of 1 shows
  // that both share one result.
  EXPECT_EQ(count_containing(logs, "Ignoring invalid PLOVREK_MAX_INFERENCE_CONCURRENCY"), 1u);
  EXPECT_EQ(count_containing(logs, "Inference concurrency limit set to"), 1u);
}

}  // namespace
}  // namespace plovrek::server
