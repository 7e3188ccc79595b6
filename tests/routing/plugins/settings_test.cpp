/*
 * Checks that the cache limit keeps the value of its first setter call and logs the ignored
 * repeat, while setting the semaphore or the model state logs nothing.
 */
#include "routing/plugins/settings.hpp"

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace plovrek::routing::plugins {
namespace {

TEST(PluginSettings, FirstCallWinsAndOnlyMaxEntriesWarns) {
  plovrek::testing::LogCapture cap;
  // Holds only if nothing earlier in the process has set the limit, since the first value sticks.
  EXPECT_EQ(semantic_cache_max_entries(), std::nullopt);
  set_semantic_cache_max_entries(500);
  set_semantic_cache_max_entries(42);
  EXPECT_EQ(semantic_cache_max_entries(), 500u);
  EXPECT_TRUE(
      cap.contains("Semantic cache max entries already initialized; ignoring new value 42"));

  set_plugin_inference_semaphore(nullptr);
  set_semantic_cache_model_state(nullptr);
  set_plugin_inference_semaphore(nullptr);
  EXPECT_EQ(plugin_inference_semaphore(), nullptr);
  EXPECT_EQ(semantic_cache_model_state(), nullptr);
  EXPECT_EQ(cap.events().size(), 1u);
}

}  // namespace
}  // namespace plovrek::routing::plugins
