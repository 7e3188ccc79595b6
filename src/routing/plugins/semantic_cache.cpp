/*
 * Looks up and stores answers by the meaning of the last user question. Both hooks take the same
 * path: extract_cache_key splits the request into question text and context hash, embed_text turns
 * the text into a vector, and the store is asked or filled under the primary model and that hash.
 * A hit ends the request hook with a Respond built by cache_hit. A missing key, a failed embedding
 * or a store error is logged, and the request goes on as if there were no cache.
 */
#include "routing/plugins/semantic_cache.hpp"

#include <fmt/format.h>

#include "cache/ttl_cache.hpp"
#include "metrics/collectors.hpp"
#include "routing/plugins/filter_common.hpp"
#include "signals/concurrency.hpp"
#include "signals/embedding/model_state.hpp"
#include "utils/json_content.hpp"
#include "utils/log.hpp"
#include "utils/siphash.hpp"

namespace plovrek::routing::plugins {

namespace {

namespace collectors = metrics::collectors;

const utils::log::Logger kSemanticCacheLog{"plovrek::routing::plugins::semantic_cache"};
constexpr std::string_view kBackend = "semantic";

std::expected<void, PluginError> ok() { return {}; }

std::string decision_name(const PluginContext& context) {
  return context.decision.rule_name.value_or("default");
}

}  // namespace

Respond cache_hit(nlohmann::json answer, std::optional<double> similarity) {
  Respond hit;
  hit.rank = kCacheHitRank;
  hit.form = Respond::Form::Stored;
  hit.body = std::move(answer);
  hit.score = similarity;
  hit.log_level = utils::log::Level::Info;
  hit.log_message = "Semantic cache HIT - returning cached response";
  hit.log_fields = {{"similarity", score_text(similarity)}};
  return hit;
}

// Scans backwards for the newest user message that yields text, then hashes what came before it.
// For [system, user A, assistant B, user C] the text is C and the hash covers the first three
// messages, so the same C after another conversation gets a different key.
std::optional<SemanticCacheKey> extract_cache_key(const nlohmann::json& request_body) {
  if (!request_body.is_object()) return std::nullopt;
  auto messages = request_body.find("messages");
  if (messages == request_body.end() || !messages->is_array()) return std::nullopt;
  // The index is unsigned, so the test decrements after comparing: the body sees size - 1 down to
  // 0, and an empty array never enters the loop.
  for (std::size_t i = messages->size(); i-- > 0;) {
    const auto& message = (*messages)[i];
    if (!message.is_object()) continue;
    auto role = message.find("role");
    // The type check must come before get_ref, which throws when the value is not a string.
    if (role == message.end() || !role->is_string() ||
        role->get_ref<const std::string&>() != "user")
      continue;
    auto content = message.find("content");
    if (content == message.end()) continue;
    auto text = utils::extract_text_from_json_content(*content);
    if (!text) continue;
    auto hasher = utils::SipHasher::sip13();
    for (std::size_t j = 0; j < i; ++j) {
      // Objects keep their members in ascending key order, so this is the sorted compact form.
      hasher.write((*messages)[j].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      // The dump is valid UTF-8, because the replace handler substitutes bad bytes instead of
      // throwing, and 0xFF cannot occur in UTF-8. The byte therefore marks the message boundary
      // unambiguously.
      hasher.write_u8(0xFF);
    }
    return SemanticCacheKey{std::move(*text), hasher.finish()};
  }
  return std::nullopt;
}

boost::asio::awaitable<std::expected<std::vector<float>, PluginError>>
SemanticCachePlugin::embed_text(std::string text) const {
  // Without a model both hooks get an error here and carry on uncached.
  if (!model_state_) {
    co_return std::unexpected(
        PluginError::execution_failed("No embedding model available for semantic cache"));
  }
  // The job owns its text and a reference to the model state, so it relies on nothing in this
  // coroutine's frame while it runs elsewhere.
  auto job = [state = model_state_, text = std::move(text)]() { return state->embed_text(text); };
  auto joined =
      co_await signals::concurrency::run_gated_blocking(inference_semaphore_, std::move(job));
  // Two results are nested: the outer one tells whether the blocking job completed, the inner one
  // whether the model produced a vector. Both must be checked before the double dereference below.
  if (!joined) {
    co_return std::unexpected(PluginError::execution_failed(
        fmt::format("Embedding task join failed: {}", joined.error().to_string())));
  }
  if (!*joined) {
    co_return std::unexpected(PluginError::execution_failed(
        fmt::format("Embedding computation failed: {}", joined->error().to_string())));
  }
  co_return std::move(**joined);
}

RequestHookResult SemanticCachePlugin::on_request(PluginContext& context) const {
  if (!enabled_) co_return go_on();
  auto key = extract_cache_key(context.request_body);
  if (!key) {
    kSemanticCacheLog.debug("No user message found in request, skipping cache lookup");
    co_return go_on();
  }
  auto embedding = co_await embed_text(key->text);
  if (!embedding) {
    kSemanticCacheLog.warn("Failed to compute embedding for cache lookup, continuing without cache",
                           {{"error", embedding.error().to_string()}});
    co_return go_on();
  }
  // Read under a separate lock from the lookup, so the count in the logs may differ from what the
  // lookup saw.
  const auto entries = store_->entry_count();
  const auto& model = context.decision.action.primary_model;
  auto found = store_->find_similar(model, key->context_hash, *embedding, similarity_threshold_);
  // An error from the store is counted apart from a miss, and only a true miss reaches the
  // per-decision miss counter.
  if (!found) {
    collectors::increment_cache_operations(kBackend, "get", "error");
    kSemanticCacheLog.warn("Cache lookup failed, continuing without cache",
                           {{"error", found.error().to_string()}});
    co_return go_on();
  }
  if (!*found) {
    collectors::increment_cache_plugin_misses(decision_name(context));
    collectors::increment_cache_operations(kBackend, "get", "miss");
    kSemanticCacheLog.debug("Semantic cache MISS",
                            {{"model", model},
                             {"threshold", fmt::format("{}", similarity_threshold_)},
                             {"cache_entries", std::to_string(entries)},
                             {"context_hash", std::to_string(key->context_hash)}});
    co_return go_on();
  }
  // Unwraps the expected and then the optional, binding references into `found`. The body is moved
  // out on the next line; the similarity is a plain float and stays usable for the log.
  auto& [response, similarity] = **found;
  Respond hit = cache_hit(std::move(response), static_cast<double>(similarity));
  collectors::increment_cache_plugin_hits(decision_name(context));
  collectors::increment_cache_operations(kBackend, "get", "hit");
  kSemanticCacheLog.info("Semantic cache HIT",
                         {{"model", model},
                          {"similarity", fmt::format("{:.4f}", similarity)},
                          {"threshold", fmt::format("{}", similarity_threshold_)},
                          {"cache_entries", std::to_string(entries)},
                          {"context_hash", std::to_string(key->context_hash)}});
  co_return RequestOutcome{std::move(hit)};
}

HookResult SemanticCachePlugin::on_response(PluginContext& context) const {
  if (!enabled_) co_return ok();
  // The key is derived again from the request body, not carried over from on_request. A later
  // lookup finds this entry only if it derives the same context hash and model.
  auto key = extract_cache_key(context.request_body);
  if (!key) {
    kSemanticCacheLog.debug("No user message found in request, skipping cache storage");
    co_return ok();
  }
  auto embedding = co_await embed_text(key->text);
  if (!embedding) {
    kSemanticCacheLog.warn(
        "Failed to compute embedding for cache storage, continuing without caching",
        {{"error", embedding.error().to_string()}});
    co_return ok();
  }
  if (!context.response_body) {
    kSemanticCacheLog.debug("No response body available for caching");
    co_return ok();
  }
  const auto& model = context.decision.action.primary_model;
  // The embedding is moved because nothing here needs it again, while the response body stays in
  // the context.
  auto stored = store_->store(model, key->context_hash, std::move(*embedding),
                              *context.response_body, cache::ttl_from_seconds(ttl_seconds_));
  if (!stored) {
    kSemanticCacheLog.warn("Failed to store response in cache, continuing",
                           {{"error", stored.error().to_string()}});
    co_return ok();
  }
  // An answer above the byte limit is an ordinary outcome, not an error, so it gets a debug line
  // and no "put" count.
  if (!*stored) {
    kSemanticCacheLog.debug("Response too large for the semantic cache, not stored",
                            {{"model", model}});
    co_return ok();
  }
  // Only a stored answer gets this far. The gauge is set after the store has dropped expired and
  // surplus entries, so it shows the size after that cleanup.
  collectors::increment_cache_operations(kBackend, "put", "hit");
  collectors::set_cache_entries(kBackend, static_cast<double>(store_->entry_count()));
  kSemanticCacheLog.debug("Semantic cache STORE",
                          {{"model", model},
                           {"ttl_seconds", std::to_string(ttl_seconds_)},
                           {"cache_entries", std::to_string(store_->entry_count())},
                           {"context_hash", std::to_string(key->context_hash)}});
  co_return ok();
}

}  // namespace plovrek::routing::plugins
