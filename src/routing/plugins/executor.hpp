#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>
#include <vector>

#include "routing/plugins/plugin.hpp"

namespace plovrek::routing::plugins {

// Runs one rule's plugins in configuration order. A failing hook is logged and counted and the
// next one still runs: a plugin never fails a request. Shared by concurrent requests.
class PluginExecutor {
 public:
  PluginExecutor() = default;
  explicit PluginExecutor(std::vector<std::shared_ptr<const Plugin>> plugins)
      : plugins_(std::move(plugins)) {}

  const std::vector<std::shared_ptr<const Plugin>>& plugins() const { return plugins_; }
  bool empty() const { return plugins_.empty(); }
  // Whether any plugin needs the model's whole answer.
  bool needs_whole_answer() const;

  // Every request hook runs, also after one has answered. When several answer, they merge as
  // `Respond::rank` describes.
  boost::asio::awaitable<RequestOutcome> execute_request_hooks(PluginContext& context,
                                                               std::string_view user_id) const;
  boost::asio::awaitable<void> execute_response_hooks(PluginContext& context,
                                                      std::string_view user_id) const;

 private:
  std::vector<std::shared_ptr<const Plugin>> plugins_;
};

}  // namespace plovrek::routing::plugins
