#pragma once

#include "routing/plugins/hallucination_detector.hpp"
#include "routing/plugins/plugin.hpp"

namespace plovrek::routing::plugins {

// Screens the answer for hedging, unsupported citations and contradictions, then reports,
// annotates, blocks or logs as configured.
class HallucinationDetectionPlugin : public Plugin {
 public:
  HallucinationDetectionPlugin(float threshold, float heuristic_sensitivity,
                               HallucinationAction action, bool enabled)
      : threshold_(threshold),
        heuristic_sensitivity_(heuristic_sensitivity),
        action_(action),
        enabled_(enabled) {}

  std::string_view name() const override { return "hallucination"; }
  std::string_view plugin_type() const override { return "hallucination"; }
  RequestHookResult on_request(PluginContext&) const override { co_return go_on(); }
  HookResult on_response(PluginContext& context) const override;
  bool needs_whole_answer() const override { return true; }

  float threshold() const { return threshold_; }
  float heuristic_sensitivity() const { return heuristic_sensitivity_; }
  HallucinationAction action() const { return action_; }

 private:
  float threshold_;
  float heuristic_sensitivity_;
  HallucinationAction action_;
  bool enabled_;
};

}  // namespace plovrek::routing::plugins
