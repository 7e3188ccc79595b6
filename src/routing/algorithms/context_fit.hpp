#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/schema/action.hpp"

namespace plovrek::routing::algorithms {

using ContextWindowTable = std::unordered_map<std::string, std::uint64_t>;

// Whether a model's context window holds one request's prompt plus its reserved output, keeping
// a share of every window free. Built per request by the chat pipeline.
struct ContextFitCheck {
  std::shared_ptr<const ContextWindowTable> context_windows;
  std::uint64_t estimated_tokens = 0;
  std::uint64_t reserved_output_tokens = 0;
  double headroom_ratio = 0.1;

  // (1 - headroom) x declared window, fraction dropped, saturating; none for an unknown model.
  std::optional<std::uint64_t> effective_window(std::string_view model) const;
  // A model without a declared window always fits.
  bool fits(std::string_view model) const;
  // The references whose model fits (logging each one skipped), or all of them when none fits.
  std::vector<config::schema::ModelRefConfig> eligible_refs(
      const std::vector<config::schema::ModelRefConfig>& model_refs) const;

  // estimated_tokens + reserved_output_tokens, saturating.
  std::uint64_t needed_tokens() const;
};

}  // namespace plovrek::routing::algorithms
