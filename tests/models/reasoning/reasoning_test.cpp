#include "models/reasoning/reasoning.hpp"

#include <gtest/gtest.h>

namespace plovrek::models::reasoning {
namespace {

using config::schema::ModelRefConfig;
using config::schema::ReasoningFamilyConfig;
using nlohmann::json;

TEST(ApplyReasoningMutation, Cases) {
  const ReasoningFamilyConfig effort{"reasoning_effort", std::nullopt};
  const ReasoningFamilyConfig effort_named{"reasoning_effort", "effort"};
  const ReasoningFamilyConfig kwargs{"chat_template_kwargs", std::nullopt};
  const json client = {
      {"model", "m"}, {"reasoning_effort", "low"}, {"chat_template_kwargs", {{"other", 1}}}};
  const struct {
    const char* name;
    json body;
    ModelRefConfig reference;
    std::optional<ReasoningFamilyConfig> family;
    json expected;
  } cases[] = {
      {"unset leaves effort body", client, {"m", std::nullopt, "high"}, effort, client},
      {"unset leaves kwargs body", client, {"m", std::nullopt, "high"}, kwargs, client},
      {"no family", client, {"m", true, "high"}, std::nullopt, client},
      {"default effort",
       json{{"model", "m"}},
       {"m", true, std::nullopt},
       effort,
       json{{"model", "m"}, {"reasoning_effort", "medium"}}},
      {"effort replaces client value",
       json{{"reasoning_effort", "low"}},
       {"m", true, "high"},
       effort,
       json{{"reasoning_effort", "high"}}},
      {"disabled removes named parameter",
       json{{"effort", "x"}, {"reasoning_effort", "low"}},
       {"m", false, std::nullopt},
       effort_named,
       json{{"reasoning_effort", "low"}}},
      {"kwargs disabled",
       client,
       {"m", false, std::nullopt},
       kwargs,
       json{{"model", "m"}, {"chat_template_kwargs", {{"other", 1}, {"enable_thinking", false}}}}},
      {"kwargs text replaced",
       json{{"chat_template_kwargs", "x"}},
       {"m", true, std::nullopt},
       ReasoningFamilyConfig{"chat_template_kwargs", "thinking"},
       json{{"chat_template_kwargs", {{"thinking", true}}}}},
      {"array body", json::array({1, 2}), {"m", true, std::nullopt}, effort, json::array({1, 2})},
      {"other family type",
       client,
       {"m", true, std::nullopt},
       ReasoningFamilyConfig{"Reasoning_Effort", std::nullopt},
       client},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_reasoning_mutation(c.body, c.reference, c.family), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace plovrek::models::reasoning
