/*
 * Turns a rule's plugin entries into a ready executor. For each enabled entry,
 * create_plugin_executor calls build, which uses the plugin type as an index into a constant table
 * of builder functions. A builder reads the entry's settings, fills in defaults and passes on the
 * shared services its plugin needs. Entries that yield no plugin are skipped, so one of them does
 * not keep the others from being built. The only state kept here is a set of flags that limits
 * repeated warnings.
 */
#include "routing/plugins/factory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "routing/plugins/config_value.hpp"
#include "routing/plugins/hallucination.hpp"
#include "routing/plugins/header_mutation.hpp"
#include "routing/plugins/jailbreak.hpp"
#include "routing/plugins/log.hpp"
#include "routing/plugins/pii.hpp"
#include "routing/plugins/router_replay.hpp"
#include "routing/plugins/semantic_cache.hpp"
#include "routing/plugins/system_prompt.hpp"
#include "utils/log.hpp"

namespace plovrek::routing::plugins {

namespace {

using config::schema::PluginConfig;
using config::schema::PluginType;
using utils::yaml::YamlValue;

// The plugin types the factory builds, one row each in `PluginType` order. A builder reads the
// entry's settings with its type's defaults for absent or unconvertible ones.
struct PluginBuilder {
  // Used only by the compile-time order check below; at run time a row is found by its position.
  PluginType type;
  // A null pointer marks a type that cannot be built, and build then takes its warning path.
  std::shared_ptr<const Plugin> (*build)(const YamlValue& configuration,
                                         const PluginServices& services);
};

constexpr PluginBuilder kBuilders[] = {
    {PluginType::SemanticCache,
     [](const YamlValue& c, const PluginServices& services) -> std::shared_ptr<const Plugin> {
       // The threshold is clamped after the default is applied, so a configured 1.4 becomes 1.0
       // and -0.2 becomes 0.
       return std::make_shared<SemanticCachePlugin>(
           services.semantic_cache, services.embedding_model, services.inference_semaphore,
           std::clamp(get_config_f32(c, "similarity_threshold").value_or(0.85f), 0.0f, 1.0f),
           get_config_u64(c, "ttl_seconds").value_or(3600),
           get_config_bool(c, "enabled").value_or(true));
     }},
    {PluginType::Jailbreak,
     [](const YamlValue& c, const PluginServices& services) -> std::shared_ptr<const Plugin> {
       return std::make_shared<JailbreakDetectionPlugin>(
           get_config_bool(c, "enabled").value_or(true),
           get_config_f32(c, "threshold").value_or(0.7f), services.jailbreak_scorer);
     }},
    {PluginType::Pii,
     [](const YamlValue& c, const PluginServices& services) -> std::shared_ptr<const Plugin> {
       // One item that is not a string makes the whole list absent, which ends here as an empty
       // list.
       return std::make_shared<PiiDetectionPlugin>(
           get_config_bool(c, "enabled").value_or(true),
           get_config_strings(c, "pii_types_allowed").value_or(std::vector<std::string>{}),
           get_config_f32(c, "threshold").value_or(0.7f), services.pii_scorer);
     }},
    {PluginType::SystemPrompt,
     [](const YamlValue& c, const PluginServices&) -> std::shared_ptr<const Plugin> {
       auto prompt = get_config_string(c, "system_prompt");
       auto mode = get_config_string(c, "mode");
       // The mode must match "insert" exactly. An absent mode, another spelling or another case
       // gives Replace.
       return std::make_shared<SystemPromptPlugin>(
           std::string(prompt.value_or("")), get_config_bool(c, "enabled").value_or(true),
           mode == "insert" ? SystemPromptMode::Insert : SystemPromptMode::Replace);
     }},
    {PluginType::HeaderMutation,
     [](const YamlValue& c, const PluginServices&) -> std::shared_ptr<const Plugin> {
       std::vector<HeaderMutation> mutations;
       // A missing key or a value that is not a sequence leaves the mutations empty, and the
       // plugin is still created.
       if (const auto* list = get_config_sequence(c, "mutations")) {
         mutations = parse_mutations(*list);
       }
       return std::make_shared<HeaderMutationPlugin>(std::move(mutations),
                                                     get_config_bool(c, "enabled").value_or(true));
     }},
    {PluginType::Hallucination,
     [](const YamlValue& c, const PluginServices&) -> std::shared_ptr<const Plugin> {
       // Two cases end at Header: no action configured, and an action text that does not parse.
       auto action = get_config_string(c, "action");
       return std::make_shared<HallucinationDetectionPlugin>(
           get_config_f32(c, "threshold").value_or(0.7f),
           get_config_f32(c, "heuristic_sensitivity").value_or(0.5f),
           action ? parse_hallucination_action(*action).value_or(HallucinationAction::Header)
                  : HallucinationAction::Header,
           get_config_bool(c, "enabled").value_or(true));
     }},
    {PluginType::RouterReplay,
     [](const YamlValue& c, const PluginServices&) -> std::shared_ptr<const Plugin> {
       // The lower bound is applied while the number is still signed. A configured -5 becomes 1,
       // whereas casting it to size_t first would give an enormous limit.
       auto max_records = std::max<std::int64_t>(get_config_i64(c, "max_records").value_or(200), 1);
       auto max_body =
           std::max<std::int64_t>(get_config_i64(c, "max_body_bytes").value_or(4096), 1);
       // Unlike the other builders, this one treats an absent "enabled" as false, so the entry has
       // to switch it on explicitly. Capturing either body is a separate choice, also off by
       // default.
       return std::make_shared<RouterReplayPlugin>(
           replay_store(static_cast<std::size_t>(max_records)), static_cast<std::size_t>(max_body),
           get_config_bool(c, "enabled").value_or(false),
           get_config_bool(c, "capture_request_body").value_or(false),
           get_config_bool(c, "capture_response_body").value_or(false));
     }},
};
// Together the two assertions make indexing by type correct: there are as many rows as type
// spellings, and each row sits at its own enum value. Adding or reordering a type without changing
// the table stops compilation.
static_assert(std::size(kBuilders) == config::schema::kPluginTypeSpellings.size());
static_assert([] {
  for (std::size_t i = 0; i < std::size(kBuilders); ++i) {
    if (static_cast<std::size_t>(kBuilders[i].type) != i) return false;
  }
  return true;
}());

// One flag per type for the whole process, so the warning is not repeated for every rule that uses
// the type.
std::array<std::atomic<bool>, std::size(kBuilders)> g_unavailable_warned{};

// Returns null when the type has no builder; the caller must check for that.
std::shared_ptr<const Plugin> build(const PluginConfig& entry, const PluginServices& services) {
  const auto index = static_cast<std::size_t>(entry.type);
  if (index < std::size(kBuilders) && kBuilders[index].build != nullptr) {
    return kBuilders[index].build(entry.configuration, services);
  }
  // The exchange sets the flag and returns its old value in one step, so of several threads
  // arriving together only one logs. An index beyond the table skips the warning and just gives
  // null.
  if (index < g_unavailable_warned.size() && !g_unavailable_warned[index].exchange(true)) {
    kFactoryLog.warn(fmt::format("Plugin type '{}' is not available in this build; skipping it",
                                 config::schema::spelling(entry.type)));
  }
  return nullptr;
}

}  // namespace

// Keeps configuration order, which becomes the order in which hooks run. Skipped entries leave no
// gap, so positions in the executor need not match positions in the configuration.
PluginExecutor create_plugin_executor(const std::vector<PluginConfig>& configs,
                                      const PluginServices& services) {
  std::vector<std::shared_ptr<const Plugin>> plugins;
  plugins.reserve(configs.size());
  for (const auto& entry : configs) {
    // Checked before building, so a disabled entry of an unavailable type causes no warning.
    if (!config::schema::plugin_enabled(entry)) continue;
    if (auto plugin = build(entry, services)) plugins.push_back(std::move(plugin));
  }
  return PluginExecutor(std::move(plugins));
}

}  // namespace plovrek::routing::plugins
