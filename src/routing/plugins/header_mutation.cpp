#include "routing/plugins/header_mutation.hpp"

#include "utils/log.hpp"

namespace plovrek::routing::plugins {

namespace {
const utils::log::Logger kHeaderMutationLog{"plovrek::routing::plugins::header_mutation"};
}

std::size_t HeaderMutationPlugin::apply_phase(HeaderMap& headers, bool request,
                                              const char* warning) const {
  std::size_t changed = 0;
  for (const auto& m : mutations_) {
    if (request ? !m.applies_to_request() : !m.applies_to_response()) continue;
    auto result = apply_mutation(headers, m);
    if (!result) {
      kHeaderMutationLog.warn(warning, {{"header", m.header}, {"error", result.error()}});
    } else if (*result) {
      ++changed;
    }
  }
  return changed;
}

RequestHookResult HeaderMutationPlugin::on_request(PluginContext& context) const {
  if (!enabled_) co_return go_on();
  std::size_t n = apply_phase(context.request_headers, true, "Skipping invalid header mutation");
  if (n > 0) {
    context.metadata["header_mutation_applied"] = true;
    context.metadata["header_mutations_count"] = static_cast<std::uint64_t>(n);
  }
  co_return go_on();
}

HookResult HeaderMutationPlugin::on_response(PluginContext& context) const {
  if (!enabled_) co_return std::expected<void, PluginError>{};
  std::size_t n =
      apply_phase(context.response_headers, false, "Skipping invalid header mutation in response");
  if (n > 0) {
    std::uint64_t earlier = 0;
    if (auto it = context.metadata.find("header_mutations_count");
        it != context.metadata.end() && it->second.is_number_unsigned()) {
      earlier = it->second.get<std::uint64_t>();
    }
    context.metadata["header_mutation_applied"] = true;
    context.metadata["header_mutations_count"] = earlier + n;
  }
  co_return std::expected<void, PluginError>{};
}

}  // namespace plovrek::routing::plugins
