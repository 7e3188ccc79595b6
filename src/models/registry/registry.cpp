/*
 * Builds an immutable lookup table of upstream models from the configuration. from_config checks
 * the whole model list first, then resolves each model's key and endpoints through the resolver
 * passed in, and finally checks the default model against the finished table. The first problem
 * ends the build with an error, so a caller gets a complete registry or none. Lookups return
 * pointers into the registry's own map, valid only while that registry lives.
 */
#include "models/registry/registry.hpp"

#include <fmt/format.h>

#include <set>

#include "config/secrets/resolve.hpp"
#include "utils/redact_url.hpp"

namespace plovrek::models {
namespace {

using error::library::Error;

// True for empty text too, since the search then also finds nothing.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

AccessKeyResolver default_access_key_resolver() {
  return [](const config::schema::AccessKey& key, const std::string& model_name,
            const std::optional<std::string>& source_path) -> error::Result<utils::Secret> {
    auto resolved = config::secrets::resolve_access_key(key, model_name, source_path);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    return std::move(resolved->value);
  };
}

error::Result<ModelRegistry> ModelRegistry::from_config(
    const config::schema::Config& config, const std::optional<std::string>& source_path,
    const AccessKeyResolver& resolve_access_key) {
  const std::uint64_t default_timeout = config::schema::request_timeout_ms(config.defaults);
  if (config.models.size() < 2) {
    return std::unexpected(Error::validation("At least two models must be declared"));
  }
  // The views point into `config`, which outlives this set. Duplicates are refused here, before
  // any key is resolved.
  std::set<std::string_view> names;
  for (const auto& model : config.models) {
    if (!names.insert(model.name).second) {
      return std::unexpected(
          Error::validation(fmt::format("Duplicate model name: '{}'", model.name)));
    }
  }
  ModelRegistry registry;
  registry.default_timeout_ms_ = default_timeout;
  for (const auto& model : config.models) {
    if (model.endpoints.empty()) {
      return std::unexpected(Error::validation(
          fmt::format("Model '{}' must expose at least one endpoint", model.name)));
    }
    ResolvedModel resolved;
    resolved.name = model.name;
    if (model.access_key) {
      auto key = resolve_access_key(*model.access_key, model.name, source_path);
      // The resolver's error goes back as it is, without added context.
      if (!key) return std::unexpected(key.error());
      resolved.access_key = std::move(*key);
    }
    for (const auto& endpoint : model.endpoints) {
      if (blank(endpoint.url)) {
        return std::unexpected(Error::validation("Endpoint URL cannot be empty"));
      }
      // An absent weight becomes 1 further down; only an explicit 0 is refused.
      if (endpoint.weight && *endpoint.weight == 0) {
        // The URL may carry credentials, so its userinfo is masked before it enters the message.
        return std::unexpected(
            Error::validation(fmt::format("Endpoint '{}' weight must be greater than 0",
                                          utils::redact_url_userinfo(endpoint.url))));
      }
      resolved.endpoints.push_back(NormalizedEndpoint{endpoint.url, endpoint.description,
                                                      endpoint.timeout_ms.value_or(default_timeout),
                                                      endpoint.weight.value_or(1)});
    }
    resolved.provider = model.provider;
    resolved.provider_routing = model.provider_routing;
    // The key comes from `model.name` because `resolved` is moved from in the same call. Names are
    // unique by now, so nothing gets overwritten.
    registry.models_.insert_or_assign(model.name, std::move(resolved));
  }
  // Needs the filled map, so it runs after the loop. An unset default model is accepted.
  if (const auto& default_model = config.defaults.default_model;
      default_model && !registry.models_.contains(*default_model)) {
    return std::unexpected(Error::validation(
        fmt::format("Default model '{}' not found in configured models", *default_model)));
  }
  return registry;
}

const ResolvedModel* ModelRegistry::find(std::string_view model) const {
  auto found = models_.find(model);
  return found == models_.end() ? nullptr : &found->second;
}

const NormalizedEndpoint* ModelRegistry::first_endpoint(std::string_view model) const {
  const auto* resolved = find(model);
  return resolved == nullptr || resolved->endpoints.empty() ? nullptr
                                                            : &resolved->endpoints.front();
}

}  // namespace plovrek::models
