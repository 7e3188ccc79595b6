#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "metrics/collectors.hpp"
#include "metrics/exposition.hpp"
#include "metrics/registry.hpp"

// Runs in a process of its own so that the exposition holds exactly the updates below.
namespace plovrek::metrics {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST(GoldenExposition, OneUpdateOfEveryMetric) {
  using namespace collectors;
  init_metrics();
  increment_requests_total("POST", "200", "/v1/chat/completions", "u1");
  reseed_requests_total("u2", 3.0);
  increment_routing_decisions_total("success", "math", "u1");
  observe_routing_duration("math", "u1", 0.25);
  increment_errors_total("validation_error", "u1");
  increment_active_connections();
  observe_request_cost("m1", "u1", "USD", 0.001, 0.0045);
  observe_cost_savings("math", "u1", "USD", 0.002);
  increment_tokens_total("m1", "u1", 100, 20, 30, 0);
  observe_model_request_duration("m1", "u1", 1.5);
  observe_model_tpot("m1", 0.02);
  observe_model_ttft("m1", 0.3);
  increment_usage_estimated("m1", "missing_usage");
  increment_signal_extraction("keyword", "billing", "u1");
  increment_signal_match("keyword", "billing", "u1");
  observe_signal_duration("keyword", "u1", 0.0002);
  increment_signal_errors("domain", "timeout", "u1");
  observe_classification_confidence("math", "domain", "u1", 0.93);
  increment_classification("math", "physics", "u1");
  set_classification_degraded_mode("temperature_dropped", true);
  increment_classification_degradation("temperature_dropped");
  increment_cache_operations("semantic", "get", "hit");
  observe_cache_operation_duration("semantic", "get", 0.00002);
  set_cache_entries("semantic", 12.0);
  increment_cache_plugin_hits("math");
  increment_cache_plugin_misses("default");
  increment_plugin_execution("semantic-cache", "math", "success", "u1");
  observe_plugin_execution_duration("semantic-cache", "u1", 0.004);
  increment_plugin_errors("pii", "timeout", "u1");
  increment_pii_violations("m1", "EMAIL", "u1");
  increment_decision_evaluation("u1");
  increment_decision_match("math", "u1");
  observe_decision_confidence("math", "u1", 0.75);
  increment_model_routing_modification("m1", "m2", "u1");
  increment_model_selection("confidence", "m1", "math", "u1");
  increment_model_provider("m1", " acme ");
  increment_reasoning_decisions("math", "m1", "true", "high", "u1");
  increment_model_request_errors("m2", "timeout", "u1");
  increment_context_length_retries("m1", "recovered");
  increment_reasoning_effort_usage("openai", "high", "u1");
  increment_quota_exceeded("u3");

  const std::string expected =
      read_file(std::string(PLOVREK_SOURCE_DIR) + "/tests/fixtures/metrics/exposition.txt");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(encode_text(REGISTRY().gather()), expected);
}

}  // namespace
}  // namespace plovrek::metrics
