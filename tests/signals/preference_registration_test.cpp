#include "signals/preference_registration.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace plovrek::signals
