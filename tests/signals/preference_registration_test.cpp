#include "signals/preference_registration.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/signals/preference_classifier/fixture.hpp"

namespace plovrek::signals {
namespace {

config::schema::ModelDefinition named_model(std::string name) {
  config::schema::ModelDefinition m;
  m.name = std::move(name);
  return m;
}

TEST(PreferenceRegistration, PreferenceModelChoice) {
  config::schema::Config config;
  config.models = {named_model("first"), named_model("second")};
  EXPECT_EQ(preference_model_name(config), "first");
  config.defaults.default_model = "second";
  EXPECT_EQ(preference_model_name(config), "second");
  config.defaults.preference_model = "judge";
  EXPECT_EQ(preference_model_name(config), "judge");
}

// Start-up's path: the classifier calls through the caller in the inputs, the one the server's
// road uses, with the configured defaults.
TEST(PreferenceRegistration, ClassifiesThroughTheInputsCaller) {
  namespace fixture = preference_classifier::testing;
  auto caller = std::make_shared<fixture::ScriptedCaller>();
  caller->push(fixture::completion(R"({"route":"docs"})"));
  config::schema::Config config;
  config.signals.preference = fixture::code_routes();
  config.defaults.preference_model = "judge";
  config.defaults.preference_structured_outputs = true;
  const RegistrationInputs inputs{fixture::registry(), caller,
                                  utils::log::Logger("plovrek::signals::test")};
  EvaluatorRegistry registry;
  register_preference_evaluators(registry, config, inputs);

  auto ctx = SignalEvaluationContext("r1", "fallback text");
  ctx.preference_context = "user: where is the manual";
  auto collection = fixture::run(registry.evaluate_all(std::move(ctx)));
  ASSERT_EQ(caller->bodies().size(), 1u);
  EXPECT_NE(caller->bodies()[0].find("\"response_format\""), std::string::npos);
  ASSERT_EQ(collection.results.size(), 3u);
  EXPECT_TRUE(collection.results.at("preference.docs").matched);
  EXPECT_FALSE(collection.results.at("preference.code_review").matched);
}

}  // namespace
}  // namespace plovrek::signals
