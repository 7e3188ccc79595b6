#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/schema/config.hpp"
#include "config/schema/model.hpp"
#include "config/schema/provider_routing.hpp"
#include "error/error.hpp"
#include "utils/secret.hpp"

namespace plovrek::models {

// One configured endpoint with its defaults filled in. The URL stays exactly as written.
struct NormalizedEndpoint {
  std::string url;
  std::optional<std::string> description;
  std::uint64_t timeout_ms = 30000;
  std::uint32_t weight = 1;
};

struct ResolvedModel {
  std::string name;
  std::vector<NormalizedEndpoint> endpoints;  // configuration order, never empty
  std::optional<utils::Secret> access_key;    // sent only as the bearer header
  std::optional<std::string> provider;
  std::optional<config::schema::ProviderRoutingConfig> provider_routing;
};

// Resolves a model's access key; its error is passed on unchanged.
using AccessKeyResolver = std::function<error::Result<utils::Secret>(
    const config::schema::AccessKey& key, const std::string& model_name,
    const std::optional<std::string>& source_path)>;

// Resolves a literal key; a secret reference is refused until secret resolution is available.
AccessKeyResolver default_access_key_resolver();

// The upstream models the callers can reach. Immutable after construction; shared read-only.
class ModelRegistry {
 public:
  static error::Result<ModelRegistry> from_config(
      const config::schema::Config& config, const std::optional<std::string>& source_path,
      const AccessKeyResolver& resolve_access_key = default_access_key_resolver());

  // Exact, case-sensitive lookup.
  const ResolvedModel* find(std::string_view model) const;
  const std::map<std::string, ResolvedModel, std::less<>>& models() const { return models_; }
  // The defaults' request time-out (30000 ms when unset), which endpoints without one carry.
  std::uint64_t default_timeout_ms() const { return default_timeout_ms_; }

  // The endpoint a call to the model goes to: always its first (weights play no part); none for
  // an unknown model.
  const NormalizedEndpoint* first_endpoint(std::string_view model) const;

 private:
  std::map<std::string, ResolvedModel, std::less<>> models_;
  std::uint64_t default_timeout_ms_ = 30000;
};

}  // namespace plovrek::models
