/*
 * Decodes a plugin entry, keeping its configuration as raw YAML so that its keys can differ by
 * plugin type, and tells whether the entry is switched on.
 */
#include "config/schema/plugin.hpp"

namespace plovrek::config::schema {

using namespace decode;

std::string_view spelling(PluginType type) {
  return kPluginTypeSpellings[static_cast<std::size_t>(type)];
}

// Only a boolean false switches a plugin off: a missing key or the quoted string "false" leaves it
// on.
bool plugin_enabled(const PluginConfig& plugin) {
  const YamlValue* enabled = plugin.configuration.find("enabled");
  if (enabled == nullptr || !enabled->untagged().is_bool()) return true;
  return enabled->untagged().bool_value();
}

Decoded<PluginConfig> decode_plugin_config(const YamlValue& node, const Context& context) {
  using P = PluginConfig;
  static const RecordDecoder<P> decoder = [] {
    RecordDecoder<P> d("PluginConfig");
    d.required<PluginType>("type", &P::type, enum_reader<PluginType>(kPluginTypeSpellings))
        .required<YamlValue>("configuration", &P::configuration, read_any);
    return d;
  }();
  return decoder.decode(node, context);
}

}  // namespace plovrek::config::schema
