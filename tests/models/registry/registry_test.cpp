#include "models/registry/registry.hpp"

#include <gtest/gtest.h>

namespace plovrek::models {
namespace {

using config::schema::Config;
using config::schema::ModelDefinition;
using config::schema::ModelEndpoint;

ModelDefinition model(std::string name, std::vector<ModelEndpoint> endpoints) {
  ModelDefinition definition;
  definition.name = std::move(name);
  definition.endpoints = std::move(endpoints);
  return definition;
}

ModelEndpoint endpoint(std::string url) {
  ModelEndpoint e;
  e.url = std::move(url);
  return e;
}

std::string failure(const Config& config,
                    const AccessKeyResolver& resolver = default_access_key_resolver()) {
  auto registry = ModelRegistry::from_config(config, "config.yaml", resolver);
  return registry ? std::string("<built>") : registry.error().message();
}

TEST(ModelRegistry, FailureTexts) {
  const auto a = model("a", {endpoint("http://a/v1")});
  const auto b = model("b", {endpoint("http://b/v1")});
  Config one;
  one.models = {a};
  EXPECT_EQ(failure(one), "At least two models must be declared");
  EXPECT_EQ(failure(Config{}), "At least two models must be declared");

  Config duplicate;
  duplicate.models = {model("x", {}), b, b};
  EXPECT_EQ(failure(duplicate), "Duplicate model name: 'b'");  // the name pass runs first

  Config no_endpoints;
  no_endpoints.models = {a, model("empty", {})};
  EXPECT_EQ(failure(no_endpoints), "Model 'empty' must expose at least one endpoint");

  Config blank_url;
  blank_url.models = {a, model("c", {endpoint("   ")})};
  EXPECT_EQ(failure(blank_url), "Endpoint URL cannot be empty");

  Config zero_weight;
  auto weighted = endpoint("http://user:pw@c:8000/v1");
  weighted.weight = 0;
  zero_weight.models = {a, model("c", {weighted})};
  EXPECT_EQ(failure(zero_weight), "Endpoint 'http://***@c:8000/v1' weight must be greater than 0");

  Config unknown_default;
  unknown_default.models = {a, b};
  unknown_default.defaults.default_model = "z";
  EXPECT_EQ(failure(unknown_default), "Default model 'z' not found in configured models");
  unknown_default.defaults.default_model = "b";
  EXPECT_EQ(failure(unknown_default), "<built>");
}

TEST(ModelRegistry, AccessKeyErrorsPassUnchanged) {
  Config config;
  auto keyed = model("b", {endpoint("http://b/v1")});
  keyed.access_key =
      config::schema::AccessKey{config::schema::SecretReference{"MISSING", {}, {}, {}}};
  config.models = {model("a", {endpoint("http://a/v1")}), keyed};
  const AccessKeyResolver refuse = [](const auto&, const std::string& name,
                                      const auto&) -> error::Result<utils::Secret> {
    return std::unexpected(error::library::Error::validation("model '" + name + "': unresolved"));
  };
  EXPECT_EQ(failure(config, refuse), "model 'b': unresolved");
}

TEST(ModelRegistry, NormalizesEndpointsAndAlwaysSelectsTheFirst) {
  Config config;
  auto first = endpoint("  http://a/v1  ");
  first.weight = 1;
  auto second = endpoint("http://a2/v1");
  second.weight = 5;
  second.timeout_ms = 100;
  auto a = model("a", {first, second});
  a.access_key = config::schema::AccessKey{utils::Secret("k")};
  config.models = {a, model("b", {endpoint("http://b/v1")})};
  auto registry = ModelRegistry::from_config(config, std::nullopt);
  ASSERT_TRUE(registry.has_value()) << registry.error().message();
  const auto* resolved = registry->find("a");
  ASSERT_NE(resolved, nullptr);
  EXPECT_EQ(resolved->access_key->expose(), "k");
  EXPECT_EQ(resolved->endpoints[0].url, "  http://a/v1  ");
  EXPECT_EQ(resolved->endpoints[0].timeout_ms, 30000u);
  EXPECT_EQ(resolved->endpoints[1].timeout_ms, 100u);
  EXPECT_EQ(registry->find("b")->endpoints[0].weight, 1u);
  EXPECT_EQ(registry->find("A"), nullptr);

  config.defaults.request_timeout_ms = 5000;
  EXPECT_EQ(ModelRegistry::from_config(config, std::nullopt)->find("b")->endpoints[0].timeout_ms,
            5000u);

  EXPECT_EQ(registry->first_endpoint("a"), &resolved->endpoints[0]);
  EXPECT_EQ(registry->first_endpoint("nope"), nullptr);
}

}  // namespace
}  // namespace plovrek::models
