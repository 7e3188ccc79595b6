/*
 * Declares a plugin with a request hook and a response hook, built around a shared ReplayStore and
 * settings for body size and capture. The constructor is the one place here that sets these
 * members, and both hooks are const, so neither can reassign them. The plugin also asks for the
 * whole answer.
 */
#pragma once

#include <memory>

#include "routing/plugins/plugin.hpp"
#include "routing/plugins/replay_store.hpp"

namespace plovrek::routing::plugins {

// Keeps a record of what the router decided for each request, in a bounded in-memory store.
class RouterReplayPlugin : public Plugin {
 public:
  // Raises a body limit of 0 to 1, so max_body_bytes() is at least 1; 4096 stays 4096.
  RouterReplayPlugin(std::shared_ptr<ReplayStore> store, std::size_t max_body_bytes, bool enabled,
                     bool capture_request_body, bool capture_response_body)
      : store_(std::move(store)),
        max_body_bytes_(std::max<std::size_t>(max_body_bytes, 1)),
        enabled_(enabled),
        capture_request_body_(capture_request_body),
        capture_response_body_(capture_response_body) {}

  std::string_view name() const override { return "router_replay"; }
  std::string_view plugin_type() const override { return "router_replay"; }
  RequestHookResult on_request(PluginContext& context) const override;
  HookResult on_response(PluginContext& context) const override;
  bool needs_whole_answer() const override { return true; }

  bool enabled() const { return enabled_; }
  std::size_t max_body_bytes() const { return max_body_bytes_; }
  const std::shared_ptr<ReplayStore>& store() const { return store_; }

 private:
  std::shared_ptr<ReplayStore> store_;
  std::size_t max_body_bytes_;
  bool enabled_;
  bool capture_request_body_;
  bool capture_response_body_;
};

}  // namespace plovrek::routing::plugins
