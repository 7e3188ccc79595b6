/*
 * Reads a yes/no marker from the request's metadata; an absent or non-boolean entry reads as
 * false.
 */
#include "routing/plugins/plugin.hpp"

namespace plovrek::routing::plugins {

bool PluginContext::flag(std::string_view key) const {
  auto it = metadata.find(std::string(key));
  return it != metadata.end() && it->second.is_boolean() && it->second.get<bool>();
}

}  // namespace plovrek::routing::plugins
