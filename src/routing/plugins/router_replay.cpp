/*
 * Records how a request was routed, in two steps. The request hook builds the record and parks it
 * as JSON in the request's metadata; the response hook takes it out, may add the start of the
 * answer, and puts it in the store. A request whose response hook does not run therefore leaves no
 * stored record. Problems are logged, and both hooks still report success.
 */
#include "routing/plugins/router_replay.hpp"

#include <chrono>

#include "config/schema/action.hpp"
#include "routing/plugins/filter_common.hpp"
#include "utils/log.hpp"
#include "utils/rfc3339.hpp"

namespace plovrek::routing::plugins {

namespace {

const utils::log::Logger kRouterReplayLog{"plovrek::routing::plugins::router_replay"};

}  // namespace

RequestHookResult RouterReplayPlugin::on_request(PluginContext& context) const {
  if (!enabled_) co_return go_on();
  const auto& d = context.decision;
  ReplayRecord r;
  r.id = next_replay_id();
  r.matched_rule_name = d.rule_name.value_or("default");
  r.matched_rule_priority = d.priority;
  r.selected_model = d.action.primary_model;
  r.strategy = config::schema::spelling(d.action.strategy);
  r.algorithm_type = d.algorithm_type;
  r.algorithm_score = d.score;
  r.is_default_fallback = d.is_default;
  // With no user text found the snippet stays absent and the record is still made.
  if (capture_request_body_) {
    if (auto text = last_user_text(context.request_body)) {
      r.request_snippet = replay_snippet(*text, max_body_bytes_);
    }
  }
  r.timestamp = utils::format_rfc3339(std::chrono::system_clock::now());
  std::string id = r.id;
  // Metadata holds JSON values, so the record travels in that form and from_json must accept
  // whatever to_json writes.
  context.metadata["_replay_partial_record"] = r.to_json();
  context.metadata["replay_recorded"] = true;
  context.metadata["replay_record_id"] = id;
  co_return go_on();
}

HookResult RouterReplayPlugin::on_response(PluginContext& context) const {
  if (!enabled_) co_return std::expected<void, PluginError>{};
  // Extracting removes the entry, so a second run for the same request would find nothing and
  // could not store the record twice.
  auto node = context.metadata.extract("_replay_partial_record");
  if (node.empty()) {
    kRouterReplayLog.warn("Router replay: partial record not found in metadata");
    co_return std::expected<void, PluginError>{};
  }
  auto record = ReplayRecord::from_json(node.mapped());
  if (!record) {
    kRouterReplayLog.warn("Router replay: failed to deserialize replay record: " + record.error());
    co_return std::expected<void, PluginError>{};
  }
  if (capture_response_body_ && context.response_body) {
    record->response_snippet.reset();
    const auto& body = *context.response_body;
    if (body.is_object()) {
      auto choices = body.find("choices");
      // The emptiness test must come before front(), which is undefined on an empty array. Only
      // the first choice is read.
      if (choices != body.end() && choices->is_array() && !choices->empty() &&
          choices->front().is_object()) {
        auto message = choices->front().find("message");
        if (message != choices->front().end() && message->is_object()) {
          auto content = message->find("content");
          if (content != message->end() && content->is_string()) {
            record->response_snippet =
                replay_snippet(content->get_ref<const std::string&>(), max_body_bytes_);
          }
        }
      }
    }
  }
  // Reached even when the answer had no usable text; the record is then stored without a response
  // snippet.
  store_->add_record(std::move(*record));
  co_return std::expected<void, PluginError>{};
}

}  // namespace plovrek::routing::plugins
