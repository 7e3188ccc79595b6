/*
 * Finds the row for a catalog key and tests its list through the member pointer.
 */
#include "config/signal_kinds.hpp"

namespace plovrek::config {

bool has_signals(const schema::SignalCatalog& catalog, std::string_view key) {
  bool found = false;
  for_each_signal_kind([&](const auto& kind) {
    if (kind.key == key) found = !(catalog.*kind.list).empty();
  });
  return found;
}

}  // namespace plovrek::config
