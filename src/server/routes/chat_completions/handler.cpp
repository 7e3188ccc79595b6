#include "server/routes/chat_completions/handler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cmath>

#include "chat/estimates.hpp"
#include "chat/overflow.hpp"
#include "chat/response.hpp"
#include "metrics/collectors.hpp"
#include "models/reasoning/reasoning.hpp"
#include "routing/plugins/factory.hpp"
#include "routing/strategies/router.hpp"
#include "server/cost.hpp"
#include "server/routes/chat_completions/errors.hpp"
#include "server/routes/chat_completions/replay/streaming_response.hpp"
#include "server/routes/chat_completions/request_text.hpp"
#include "server/routes/chat_completions/routed_request.hpp"
#include "server/routes/chat_completions/routing.hpp"
#include "server/routes/chat_completions/streaming/passthrough.hpp"
#include "utils/graceful.hpp"
#include "utils/json/parse.hpp"
#include "utils/json/write.hpp"
#include "utils/log.hpp"
#include "utils/log_span.hpp"
#include "utils/unix_time.hpp"

namespace plovrek::server::routes::chat_completions {

namespace {

namespace asio = boost::asio;
namespace collectors = metrics::collectors;
using chat::ErrorResponse;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const utils::log::Logger kLog{"plovrek::server::routes::chat_completions"};

// Counts the handler run as an active connection exactly once, whatever the exit.
struct ConnectionGuard {
  ConnectionGuard() { collectors::increment_active_connections(); }
  ~ConnectionGuard() { collectors::decrement_active_connections(); }
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;
};

std::uint32_t saturate_u32(std::uint64_t v) {
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

std::string opt_text(const std::optional<std::string>& v) { return v ? *v : "None"; }

// Whether a request's members ask for the closing usage chunk (stream_options.include_usage true).
bool asks_for_usage(const json& extra) {
  if (!extra.is_object()) return false;
  auto options = extra.find("stream_options");
  if (options == extra.end() || !options->is_object()) return false;
  auto flag = options->find("include_usage");
  return flag != options->end() && flag->is_boolean() && flag->get<bool>();
}

// The usage object as a buffered answer writes it.
json usage_value(const chat::Usage& usage) {
  return json{{"prompt_tokens", usage.prompt_tokens},
              {"completion_tokens", usage.completion_tokens},
              {"total_tokens", usage.total_tokens}};
}

template <class T>
std::string opt_num(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : "None";
}

std::string strategy_name(config::schema::RoutingStrategy s) {
  switch (s) {
    case config::schema::RoutingStrategy::Parallel:
      return "parallel";
    case config::schema::RoutingStrategy::Fallback:
      return "fallback";
    case config::schema::RoutingStrategy::Default:
      return "default";
  }
  return "default";
}

// Lower-case names; values of visible ASCII and tabs only; the last duplicate wins.
routing::plugins::HeaderMap plugin_request_headers(const http::Headers& headers) {
  routing::plugins::HeaderMap map;
  for (const auto& h : headers) {
    bool visible = std::ranges::all_of(h.value, [](char ch) {
      auto c = static_cast<unsigned char>(ch);
      return c == '\t' || (c >= 32 && c <= 126);
    });
    if (visible) map[http::lower_ascii(h.name)] = h.value;
  }
  return map;
}

std::string confidence_text(const routing::plugins::PluginContext& ctx, const char* key) {
  auto it = ctx.metadata.find(key);
  if (it == ctx.metadata.end() || !it->second.is_number()) return "n/a";
  return fmt::format("{:.4f}", it->second.get<double>());
}

http::Response json_answer(unsigned status, const json& body) {
  return http::Response::json(status, utils::json::to_text(body));
}

// Rewrites the action so the strategy calls `model` first and keeps the old primary last.
void promote_model(config::schema::RuleAction& action, const std::string& model) {
  std::string former = action.primary_model;
  action.primary_model = model;
  std::erase(action.fallback_models, model);
  if (std::ranges::find(action.fallback_models, former) == action.fallback_models.end()) {
    action.fallback_models.push_back(former);
  }
}

asio::awaitable<void> update_tpot_task(std::shared_ptr<cache::TpotCache> cache, std::string model,
                                       double seconds, std::uint32_t tokens,
                                       TaskTracker::Token token) {
  co_await cache->update_tpot(std::move(model), seconds, tokens);
  token.release();
}

// Builds a span under panic capture and enters it; a failed build leaves the request without it.
template <class Build>
utils::log::EnteredSpan enter_span(utils::log::SpanStack& spans, Build build) {
  auto span = utils::graceful::with_tracing(std::move(build));
  return span ? spans.enter(std::move(*span)) : utils::log::EnteredSpan();
}

// The road of one request; runs with `spans` current, which its steps enter spans into.
asio::awaitable<http::Response> run_chat_completion(AppState state, http::Request request,
                                                    http::RequestContext rctx,
                                                    std::shared_ptr<utils::log::SpanStack> spans) {
  using utils::log::Level;
  ConnectionGuard connection;

  // Step 2: user and quota, before anything of the body is looked at.
  std::string user_id = rctx.user ? rctx.user->user_id : "anonymous";
  if (state.usage_store && state.usage_store->over_quota(user_id)) {
    kLog.warn("Request rejected: user is over quota", {{"user_id", user_id}});
    collectors::increment_quota_exceeded(user_id);
    cost::record_request_metrics(429, user_id);
    co_return error_response(429,
                             ErrorResponse::insufficient_quota(
                                 "You have exceeded your usage quota for the current period."));
  }

  // Steps 3 and 4: the body as JSON.
  auto parsed = utils::json::parse_document(request.body);
  if (!parsed && parsed.error().kind == utils::json::ParseError::Kind::TooLarge) {
    kLog.warn("Request body too large once decoded", {{"error", parsed.error().text}});
    track_error(state, user_id, "validation_error");
    cost::record_request_metrics(413, user_id);
    co_return invalid_request_response(413, "Request body too large: " + parsed.error().text);
  }
  if (!parsed) {
    kLog.error("Invalid JSON in request body", {{"error", parsed.error().text}});
    track_error(state, user_id, "validation_error");
    cost::record_request_metrics(400, user_id);
    co_return invalid_request_response(400, "Invalid JSON: " + parsed.error().text);
  }
  std::string().swap(request.body);  // the parsed value holds the body from here on

  // Step 5: the request's span. Spans are left in reverse order when the run ends, however.
  utils::log::EnteredSpan request_span = enter_span(*spans, [] {
    return utils::log::make_span(Level::Info, kLog.target(), "chat_completions_request");
  });

  // Step 6: the chat request.
  auto decoded = chat::ChatCompletionRequest::from_value(std::move(*parsed));
  if (!decoded) {
    kLog.warn("Invalid request body", {{"error", decoded.error()}});
    track_error(state, user_id, "validation_error");
    cost::record_request_metrics(400, user_id);
    co_return invalid_request_response(400, "Invalid request: " + decoded.error());
  }
  chat::ChatCompletionRequest chat = std::move(*decoded);
  for (auto [missing, message] : {std::pair{chat.model.empty(), "Missing required field: model"},
                                  {chat.messages.empty(), "Missing required field: messages"}}) {
    if (!missing) continue;
    kLog.warn(message);
    track_error(state, user_id, "validation_error");
    cost::record_request_metrics(400, user_id);
    co_return invalid_request_response(400, message);
  }
  bool stream = chat.stream.value_or(false);
  // A replayed stream ends with the answer's usage when the client asked for it.
  const bool replay_usage = stream && asks_for_usage(chat.extra);

  // Step 7: texts and id.
  std::string text = extract_text_content(chat.messages);
  std::string request_id = generate_request_id();

  // Step 8: signals.
  std::vector<std::string> candidates;
  if (state.model_names) candidates.assign(state.model_names->begin(), state.model_names->end());
  std::ranges::sort(candidates);
  signals::SignalEvaluationContext sctx =
      signals::SignalEvaluationContext(request_id, text)
          .with_user_id(user_id)
          .with_tpot_cache(state.tpot_cache)
          .with_inference_semaphore(state.inference_semaphore)
          .with_metadata("candidate_models", fmt::format("{}", fmt::join(candidates, ",")));
  sctx.follow_up_message = extract_follow_up_message(chat.messages);
  sctx.preference_context = extract_preference_context(chat.messages);
  auto external_calls = sctx.external_calls;
  utils::log::EnteredSpan signals_span = enter_span(*spans, [&] {
    return utils::log::make_span(Level::Debug, kLog.target(), "evaluate_signals",
                                 {{"request_id", request_id}});
  });
  signals::SignalEvaluationCollection collection;
  if (state.evaluator_registry) collection = co_await state.evaluator_registry->evaluate_all(sctx);

  // Step 9: signal outcome.
  auto triggered = cost::triggered_signals(collection);
  auto signal_errors = cost::signal_error_texts(collection);
  std::vector<std::string> domains;
  for (const auto& key : triggered) {
    if (key.starts_with("domain.")) domains.push_back(key.substr(7));
  }
  if (!signal_errors.empty()) {
    kLog.warn("Signal evaluation errors (routing continues without failed signals)",
              {{"request_id", request_id},
               {"signal_errors", fmt::format("{}", fmt::join(signal_errors, ", "))}});
  }
  kLog.debug("Signal evaluation results",
             {{"request_id", request_id},
              {"signal_count", std::to_string(collection.results.size())},
              {"triggered_signals", fmt::format("{}", fmt::join(triggered, ","))},
              {"triggered_domains", fmt::format("{}", fmt::join(domains, ","))},
              {"signal_errors", fmt::format("{}", fmt::join(signal_errors, ", "))}});
  utils::log::EnteredSpan decision_span = enter_span(*spans, [&] {
    return utils::log::make_span(Level::Info, kLog.target(), "routing_decision",
                                 {{"request_id", request_id}});
  });

  // Step 10: estimates and the fit check.
  std::uint64_t extra_tokens = chat::estimate_request_extra_tokens(chat.extra);
  std::uint64_t estimated = chat::estimate_messages_tokens(chat.messages) + extra_tokens;
  std::uint64_t reserved = chat.max_completion_tokens.value_or(chat.max_tokens.value_or(4096));
  routing::algorithms::ContextFitCheck fit;
  fit.context_windows = state.context_windows;
  fit.estimated_tokens = estimated;
  fit.reserved_output_tokens = reserved;
  fit.headroom_ratio = state.defaults.context_headroom_ratio;

  // Step 11: decision.
  auto decision_start = Clock::now();
  auto seconds_since = [](Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
  };
  std::optional<routing::DecisionResult> decided;
  if (state.decision_engine) {
    decided = state.decision_engine->decide_with_defaults(collection, state.defaults,
                                                          state.model_pricing.get(), &fit);
  }
  if (!decided) {
    kLog.error("No routing decision available", {{"request_id", request_id}});
    collectors::observe_routing_duration("none", user_id, seconds_since(decision_start));
    collectors::increment_routing_decisions_total("failed", "none", user_id);
    track_error(state, user_id, "routing_error");
    cost::record_request_metrics(500, user_id);
    co_return error_response(500, ErrorResponse::internal_error("No routing decision available"));
  }
  routing::DecisionResult decision = std::move(*decided);

  // Step 12: decision metrics.
  std::string decision_name = decision.rule_name.value_or("default");
  std::string outcome = decision.is_default ? "default"
                        : decision.action.strategy == config::schema::RoutingStrategy::Fallback
                            ? "fallback"
                            : "success";
  collectors::observe_routing_duration(decision_name, user_id, seconds_since(decision_start));
  collectors::increment_routing_decisions_total(outcome, decision_name, user_id);
  collectors::increment_decision_evaluation(user_id);
  if (!decision.is_default) collectors::increment_decision_match(decision_name, user_id);
  if (decision.score)
    collectors::observe_decision_confidence(decision_name, user_id, *decision.score);
  if (decision.algorithm_type) {
    collectors::increment_model_selection(*decision.algorithm_type, decision.action.primary_model,
                                          decision_name, user_id);
  }
  kLog.info(
      "Routing decision resolved",
      {{"request_id", request_id},
       {"matched_rule", opt_text(decision.rule_name)},
       {"matched_priority", opt_num(decision.priority)},
       {"is_default", decision.is_default ? "true" : "false"},
       {"strategy", strategy_name(decision.action.strategy)},
       {"primary_model", decision.action.primary_model},
       {"fallback_models", fmt::format("{}", fmt::join(decision.action.fallback_models, ","))},
       {"algorithm_type", opt_text(decision.algorithm_type)},
       {"algorithm_score", opt_num(decision.score)},
       {"algorithm_threshold", opt_num(decision.threshold)},
       {"algorithm_policy", opt_text(decision.policy)},
       {"plugin_count", std::to_string(decision.plugins.size())}});

  // Step 13: plugins and their context.
  routing::plugins::PluginExecutor plugins =
      state.plugin_factory ? state.plugin_factory->create(decision.plugins)
                           : routing::plugins::create_plugin_executor(decision.plugins);
  auto request_value = chat.to_value();
  if (!request_value) {
    kLog.error("Failed to serialize request for plugins",
               {{"request_id", request_id}, {"error", request_value.error()}});
    track_error(state, user_id, "serialization_error");
    cost::record_request_metrics(500, user_id);
    co_return error_response(
        500, ErrorResponse::internal_error("Failed to serialize request for plugins: " +
                                           request_value.error()));
  }
  routing::plugins::PluginContext pctx(decision, std::move(*request_value),
                                       plugin_request_headers(request.headers));

  // Step 14: request hooks.
  if (!plugins.empty()) {
    kLog.debug(
        "Executing plugin request hooks",
        {{"request_id", request_id}, {"plugin_count", std::to_string(plugins.plugins().size())}});
    co_await plugins.execute_request_hooks(pctx, user_id);
  }

  // Steps 15 and 16: blocked and cached answers.
  if (!pctx.metadata.empty()) {
    struct Block {
      const char* flag;
      const char* model;
    };
    for (const Block& b :
         {Block{"jailbreak_blocked", "security-filter"}, Block{"pii_blocked", "privacy-filter"}}) {
      if (!pctx.flag(b.flag) || !pctx.response_body) continue;
      json body = std::move(*pctx.response_body);
      pctx.response_body.reset();
      bool jailbreak = std::string_view(b.flag) == "jailbreak_blocked";
      http::Response response;
      if (stream) {
        // A streaming client gets the filter's text replayed as events.
        std::optional<json> usage;
        if (replay_usage) {
          auto u = body.is_object() ? body.find("usage") : body.end();
          usage = u != body.end() && u->is_object() ? *u : usage_value({});
        }
        response = replay::build_streaming_response(
            request_id, b.model, utils::unix_seconds_now(),
            extract_content_from_model_response(body).value_or("I cannot process this request."),
            std::nullopt, chat::FinishReason::ContentFilter, std::move(usage));
      } else {
        response = json_answer(200, body);
      }
      // On a replayed stream an invalid header value is left out; on JSON it is replaced.
      auto block_header = [&](std::string name, std::string value, const char* fallback) {
        if (cost::is_valid_header_value(value)) {
          cost::set_header(response.headers, std::move(name), std::move(value));
        } else if (!stream) {
          cost::set_header(response.headers, std::move(name), fallback);
        }
      };
      if (jailbreak) {
        std::string confidence = confidence_text(pctx, "jailbreak_confidence");
        kLog.warn("Jailbreak attempt blocked - returning content filter response",
                  {{"request_id", request_id}, {"confidence", confidence}});
        cost::set_header(response.headers, "x-plovrek-jailbreak-blocked", "true");
        block_header("x-plovrek-jailbreak-confidence", confidence, "n/a");
      } else {
        std::string types = "unknown";
        if (auto it = pctx.metadata.find("pii_types");
            it != pctx.metadata.end() && it->second.is_array()) {
          std::vector<std::string> names;
          for (const auto& t : it->second) {
            if (t.is_string()) names.push_back(t.get<std::string>());
          }
          types = fmt::format("{}", fmt::join(names, ", "));
        }
        kLog.warn("PII detected - returning content filter response",
                  {{"request_id", request_id},
                   {"confidence", confidence_text(pctx, "pii_confidence")},
                   {"pii_types", types}});
        cost::set_header(response.headers, "x-plovrek-pii-blocked", "true");
        block_header("x-plovrek-pii-types", types, "unknown");
      }
      if (state.usage_store) {
        state.usage_store->record(user_id, b.model, cost::TokenUsage{}, 0.0, 0.0,
                                  cost::RequestCost{"USD", 0, 0, 0}, decision_name);
      }
      cost::apply_response_header_mutations(response.headers, pctx.response_headers);
      cost::record_request_metrics(200, user_id);
      co_return response;
    }
    if (pctx.flag("semantic_cache_hit")) {
      if (!pctx.response_body) {
        kLog.warn("Cache hit flag set but no response body found, proceeding with model invocation",
                  {{"request_id", request_id}});
      } else {
        const json& body = *pctx.response_body;
        auto fields = extract_response_fields_from_model_response(body);
        std::uint32_t completion =
            chat::estimate_text_tokens(fields.content ? fields.content->size() : 0);
        if (body.is_object()) {
          if (auto u = body.find("usage"); u != body.end() && u->is_object()) {
            if (auto c = u->find("completion_tokens"); c != u->end() && c->is_number_unsigned()) {
              completion = static_cast<std::uint32_t>(c->get<std::uint64_t>());
            }
          }
        }
        std::uint32_t prompt = chat::estimate_text_tokens(text.size());
        std::string model = decision.action.primary_model;
        if (body.is_object() && body.contains("model") && body["model"].is_string()) {
          model = body["model"].get<std::string>();
        }
        kLog.info("Semantic cache HIT - returning cached response",
                  {{"request_id", request_id},
                   {"model", model},
                   {"similarity", confidence_text(pctx, "semantic_cache_similarity")},
                   {"completion_tokens_saved", std::to_string(completion)},
                   {"prompt_tokens", std::to_string(prompt)},
                   {"total_tokens_saved", std::to_string(std::uint64_t{prompt} + completion)}});
        chat::ChatCompletionResponse answer;
        answer.id = request_id;
        answer.created = utils::unix_seconds_now();
        answer.model = model;
        chat::ChatChoice choice;
        if (fields.content) choice.message.content = chat::MessageContent::text(*fields.content);
        choice.message.tool_calls = fields.tool_calls;
        choice.finish_reason = fields.finish_reason;
        answer.choices.push_back(std::move(choice));
        answer.usage = {prompt, completion, prompt + completion};
        if (state.usage_store) {
          state.usage_store->record(user_id, model, cost::TokenUsage{prompt, 0, completion, 0}, 0.0,
                                    0.0, cost::RequestCost{"USD", 0, 0, 0}, decision_name);
        }
        if (stream) {
          http::Response response = replay::build_streaming_response(
              request_id, model, answer.created, fields.content.value_or(""), fields.tool_calls,
              fields.finish_reason,
              replay_usage ? std::optional<json>(usage_value(answer.usage)) : std::nullopt);
          cost::apply_response_header_mutations(response.headers, pctx.response_headers);
          cost::record_request_metrics(200, user_id);
          co_return response;
        }
        auto value = answer.to_value();
        if (!value) {
          kLog.error("Failed to serialize cached response",
                     {{"request_id", request_id}, {"error", value.error()}});
          track_error(state, user_id, "serialization_error");
          cost::record_request_metrics(500, user_id);
          co_return error_response(
              500, ErrorResponse::internal_error("Failed to serialize cached response: " +
                                                 value.error()));
        }
        cost::record_request_metrics(200, user_id);
        http::Response response = json_answer(200, *value);
        cost::apply_response_header_mutations(response.headers, pctx.response_headers);
        co_return response;
      }
    }
  }

  // Step 17: the routed request.
  chat::ChatCompletionRequest routed =
      build_routed_request_from_context(chat, pctx.request_body, request_id);
  std::string requested_model = routed.model;

  // Step 18: the routed model.
  static const ModelNames kNoModels;
  const ModelNames& names = state.model_names ? *state.model_names : kNoModels;
  auto resolved =
      resolve_routed_model(requested_model, decision.action.primary_model, state.defaults, names);
  if (!resolved) {
    kLog.error("Model routing failed", {{"request_id", request_id}, {"error", resolved.error()}});
    track_error(state, user_id, "validation_error");
    cost::record_request_metrics(400, user_id);
    co_return invalid_request_response(400, resolved.error());
  }

  // Step 19: context window and re-routing.
  std::string model = check_context_window_and_reroute(std::move(*resolved), fit, decision.action,
                                                       names, request_id);
  if (model != decision.action.primary_model) promote_model(decision.action, model);
  routed.model = model;

  // Step 20: overflow strategy for a model with a declared window.
  if (state.context_windows) {
    if (auto w = state.context_windows->find(model); w != state.context_windows->end()) {
      std::uint64_t declared = w->second;
      std::uint64_t effective = fit.effective_window(model).value_or(declared);
      std::uint64_t routed_extra = chat::estimate_request_extra_tokens(routed.extra);
      std::uint64_t routed_reserved =
          routed.max_completion_tokens.value_or(routed.max_tokens.value_or(4096));
      std::uint64_t needed =
          chat::estimate_messages_tokens(routed.messages) + routed_extra + routed_reserved;
      if (needed > effective) {
        auto strategy = config::schema::context_overflow(state.defaults);
        std::uint64_t spent = routed_extra + routed_reserved;
        std::uint64_t budget = effective > spent ? effective - spent : 0;
        kLog.warn("Applying context overflow strategy",
                  {{"request_id", request_id},
                   {"model", model},
                   {"estimated_tokens", std::to_string(needed)},
                   {"context_window", std::to_string(declared)},
                   {"effective_window", std::to_string(effective)},
                   {"strategy", fmt::format("{}", strategy)}});
        auto kept = chat::apply_context_overflow_strategy(strategy, routed.messages, budget);
        bool has_turn = kept && std::ranges::any_of(*kept, [](const chat::ChatMessage& m) {
                          return m.role == chat::MessageRole::User ||
                                 m.role == chat::MessageRole::Assistant ||
                                 m.role == chat::MessageRole::Tool;
                        });
        // A cut that leaves no turn would send only instructions: refuse it like stop_at_limit.
        if (!has_turn) {
          track_error(state, user_id, "context_overflow");
          cost::record_request_metrics(400, user_id);
          co_return error_response(
              400, ErrorResponse::context_length_exceeded(fmt::format(
                       "Request of ~{} tokens exceeds model '{}' effective context window of {} "
                       "tokens ({} declared minus headroom). Reduce the message length or use a "
                       "model with a larger context window.",
                       needed, model, effective, declared)));
        }
        std::size_t before = routed.messages.size();
        routed.messages = std::move(*kept);
        kLog.info("Messages truncated to fit context window",
                  {{"request_id", request_id},
                   {"original_messages", std::to_string(before)},
                   {"truncated_messages", std::to_string(routed.messages.size())},
                   {"dropped", std::to_string(before - routed.messages.size())},
                   {"strategy", fmt::format("{}", strategy)}});
      }
    }
  }

  // Step 21: the token-limit member.
  if (state.defaults.prefer_max_completion_tokens.value_or(false) && routed.max_tokens &&
      !routed.max_completion_tokens) {
    routed.max_completion_tokens = routed.max_tokens;
    routed.max_tokens.reset();
  }

  // Step 22: pass the upstream stream through, or call buffered and replay it to a stream client.
  const bool passthrough = stream && config::schema::stream_passthrough(state.defaults) &&
                           decision_supports_streaming(decision);
  if (stream && !passthrough) {
    routed.stream = false;
    if (routed.extra.is_object()) routed.extra.erase("stream_options");
  }
  kLog.info("Routing request to model",
            {{"request_model", requested_model}, {"routed_model", model}});

  // Step 23: reasoning fields.
  auto routed_value = routed.to_value();
  if (!routed_value) {
    kLog.error("Failed to serialize request",
               {{"request_id", request_id}, {"error", routed_value.error()}});
    track_error(state, user_id, "serialization_error");
    cost::record_request_metrics(500, user_id);
    co_return error_response(
        500, ErrorResponse::internal_error("Failed to serialize request: " + routed_value.error()));
  }
  json upstream_value = std::move(*routed_value);
  auto ref = std::ranges::find_if(decision.action.model_refs,
                                  [&](const auto& r) { return r.model == model; });
  if (ref != decision.action.model_refs.end()) {
    std::optional<config::schema::ReasoningFamilyConfig> family;
    if (state.reasoning_families) {
      if (auto f = state.reasoning_families->find(model); f != state.reasoning_families->end()) {
        family = f->second;
      }
    }
    upstream_value = models::reasoning::apply_reasoning_mutation(upstream_value, *ref, family);
    if (ref->use_reasoning && family) {
      std::string effort = ref->reasoning_effort.value_or("default");
      collectors::increment_reasoning_decisions(
          decision_name, model, *ref->use_reasoning ? "true" : "false", effort, user_id);
      if (*ref->use_reasoning)
        collectors::increment_reasoning_effort_usage(family->type, effort, user_id);
    }
  }

  // Step 24: the upstream body.
  std::string upstream_body = utils::json::to_text(upstream_value);

  // Step 25: the streaming passthrough; a strategy or model that cannot stream degrades to the
  // buffered call, replayed.
  if (passthrough) {
    streaming::PassthroughRequest pass;
    pass.request_id = request_id;
    pass.user_id = user_id;
    pass.decision_name = decision_name;
    pass.routed_model = model;
    pass.external_calls = external_calls;
    pass.prompt_token_estimate = saturate_u32(chat::estimate_messages_tokens(routed.messages) +
                                              chat::estimate_request_extra_tokens(routed.extra));
    pass.include_usage = asks_for_usage(routed.extra);
    pass.body = upstream_body;
    auto streamed = co_await streaming::execute_streaming_passthrough(
        state, decision.action, std::move(pass), plugins, pctx, rctx.background_tasks);
    if (streamed) co_return std::move(*streamed);
    kLog.debug("Streaming passthrough unavailable; degrading to buffered replay",
               {{"request_id", request_id}, {"reason", streamed.error()}});
    upstream_body = rewrite_payload_non_streaming(upstream_body);
  }

  // Step 26: the buffered call through the decision's strategy.
  auto call_start = Clock::now();
  std::optional<routing::strategies::ExecutionOutcome> outcome_value;
  if (state.strategy_router && state.model_caller) {
    outcome_value = co_await state.strategy_router->executor_for(decision.action.strategy)
                        .execute(decision.action, state.model_caller, upstream_body);
  }
  if (!outcome_value) {
    kLog.error("No model response available", {{"request_id", request_id}, {"model", model}});
    track_error(state, user_id, "model_error");
    collectors::increment_model_request_errors(model, "http_error", user_id);
    cost::record_request_metrics(500, user_id);
    co_return error_response(500, ErrorResponse::internal_error("No model response available"));
  }
  if (!*outcome_value) {
    const auto& err = outcome_value->error();
    kLog.error("Model call failed",
               {{"request_id", request_id}, {"model", model}, {"error", err.to_string()}});
    track_error(state, user_id, "model_error");
    collectors::increment_model_request_errors(model, failure_reason(err.kind()), user_id);
    if (err.kind() == models::StrategyExecutionError::Kind::ContextLengthExceeded) {
      cost::record_request_metrics(400, user_id);
      co_return error_response(
          400, ErrorResponse::context_length_exceeded(
                   "Request exceeds the model's maximum context length: " + err.to_string()));
    }
    cost::record_request_metrics(500, user_id);
    co_return error_response(
        500, ErrorResponse::internal_error("Model call failed: " + err.to_string()));
  }
  routing::strategies::StrategyExecutionResult result = std::move(**outcome_value);
  if (result.was_fallback)
    collectors::increment_model_routing_modification(model, result.model, user_id);
  double model_duration = std::chrono::duration<double>(Clock::now() - call_start).count();
  const std::string& answering = result.model;

  // Step 27: response hooks and the answer body. At most two copies of a large answer live at
  // once: the upstream bytes are released once parsed, and the parsed answer is moved on.
  json model_value;
  if (auto v = utils::json::parse(result.response)) {
    model_value = std::move(*v);
  } else {
    // Not JSON: the text itself, with invalid UTF-8 replaced, is the content.
    auto lossy = utils::json::parse(utils::json::to_text(json(result.response)));
    model_value = {{"content", lossy ? *lossy : json("")}};
  }
  std::string().swap(result.response);
  pctx.response_body = std::move(model_value);
  pctx.response_headers.clear();
  if (!plugins.empty()) {
    kLog.debug(
        "Executing plugin response hooks",
        {{"request_id", request_id}, {"plugin_count", std::to_string(plugins.plugins().size())}});
    co_await plugins.execute_response_hooks(pctx, user_id);
  }
  json answer_body = pctx.response_body ? std::move(*pctx.response_body) : json();
  pctx.response_body.reset();
  ResponseFields fields = extract_response_fields_from_model_response(answer_body);

  // Step 28: accounting.
  cost::TokenUsage usage =
      cost::extract_token_usage(answer_body, chat::estimate_text_tokens(text.size()));
  if (usage.completion_tokens == 0) {
    usage.completion_tokens =
        chat::estimate_text_tokens(fields.content ? fields.content->size() : 0);
  }
  answer_body = json();
  static const cost::PricingTable kNoPricing;
  const cost::PricingTable& pricing = state.model_pricing ? *state.model_pricing : kNoPricing;
  double routing_cost = co_await cost::routing_cost(external_calls, pricing);
  cost::RequestCost request_cost = cost::request_cost(answering, usage, routing_cost, pricing);
  kLog.info("Per-request cost calculated",
            {{"request_id", request_id},
             {"model", answering},
             {"prompt_tokens", std::to_string(usage.prompt_tokens)},
             {"completion_tokens", std::to_string(usage.completion_tokens)},
             {"cached_prompt_tokens", std::to_string(usage.cached_prompt_tokens)},
             {"cached_completion_tokens", std::to_string(usage.cached_completion_tokens)},
             {"model_cost", fmt::format("{}", request_cost.model_cost)},
             {"routing_cost", fmt::format("{}", request_cost.routing_cost)},
             {"total_cost", fmt::format("{}", request_cost.total_cost)}});
  collectors::observe_request_cost(answering, user_id, request_cost.currency, routing_cost,
                                   request_cost.total_cost);
  collectors::increment_tokens_total(answering, user_id, usage.prompt_tokens,
                                     usage.completion_tokens, usage.cached_prompt_tokens,
                                     usage.cached_completion_tokens);
  collectors::observe_model_request_duration(answering, user_id, model_duration);
  // Time per output token is charged to the answering call alone, not to failed attempts.
  double tpot_seconds = result.attempt_seconds > 0 ? result.attempt_seconds : model_duration;
  if (usage.completion_tokens > 0) {
    collectors::observe_model_tpot(answering, tpot_seconds / usage.completion_tokens);
  }
  double saved = cost::savings(state.baseline_pricing, usage, request_cost.model_cost);
  collectors::observe_cost_savings(decision_name, user_id, request_cost.currency, saved);
  if (state.usage_store) {
    state.usage_store->record_at(user_id, answering, usage, saved, model_duration, request_cost,
                                 decision_name, std::chrono::system_clock::now());
  }

  // Step 29: the time-per-output-token update, not awaited.
  if (usage.completion_tokens > 0 && state.tpot_cache) {
    TaskTracker::Token token;
    if (rctx.background_tasks) token = rctx.background_tasks->track();
    // The update outlives the run, so it runs outside the request's spans.
    spawn_detached(utils::log::without_spans(co_await asio::this_coro::executor),
                   update_tpot_task(state.tpot_cache, answering, tpot_seconds,
                                    usage.completion_tokens, std::move(token)),
                   "Time-per-token update");
  }

  // Step 30: the answer.
  chat::ChatCompletionResponse answer;
  answer.id = request_id;
  answer.created = utils::unix_seconds_now();
  answer.model = answering;
  chat::ChatChoice choice;
  if (fields.content) choice.message.content = chat::MessageContent::text(*fields.content);
  choice.message.tool_calls = fields.tool_calls;
  choice.finish_reason = fields.finish_reason;
  answer.choices.push_back(std::move(choice));
  answer.usage = {usage.prompt_tokens, usage.completion_tokens,
                  usage.prompt_tokens + usage.completion_tokens};
  if (stream) {
    http::Response response = replay::build_streaming_response(
        request_id, answering, answer.created, fields.content.value_or(""), fields.tool_calls,
        fields.finish_reason,
        replay_usage ? std::optional<json>(usage_value(answer.usage)) : std::nullopt);
    if (config::schema::include_cost_headers(state.defaults)) {
      cost::inject_cost_headers(response.headers, answering, request_cost, usage.prompt_tokens,
                                usage.completion_tokens);
    }
    cost::apply_response_header_mutations(response.headers, pctx.response_headers);
    cost::record_request_metrics(200, user_id);
    co_return response;
  }
  fields.content.reset();
  auto value = answer.to_value();
  answer = {};
  if (!value) {
    kLog.error("Failed to serialize response",
               {{"request_id", request_id}, {"error", value.error()}});
    track_error(state, user_id, "serialization_error");
    cost::record_request_metrics(500, user_id);
    co_return error_response(
        500, ErrorResponse::internal_error("Failed to serialize response: " + value.error()));
  }
  cost::record_request_metrics(200, user_id);
  http::Response response = json_answer(200, *value);
  if (config::schema::include_cost_headers(state.defaults)) {
    cost::inject_cost_headers(response.headers, answering, request_cost, usage.prompt_tokens,
                              usage.completion_tokens);
  }
  cost::apply_response_header_mutations(response.headers, pctx.response_headers);
  co_return response;
}

}  // namespace

asio::awaitable<http::Response> handle_chat_completions(AppState state, http::Request request,
                                                        http::RequestContext rctx) {
  // The run hops threads across awaits, so its spans travel with its executor, not a thread.
  auto spans = std::make_shared<utils::log::SpanStack>();
  auto run = run_chat_completion(std::move(state), std::move(request), std::move(rctx), spans);
  co_return co_await utils::log::run_with_spans(std::move(spans), std::move(run));
}

}  // namespace plovrek::server::routes::chat_completions
