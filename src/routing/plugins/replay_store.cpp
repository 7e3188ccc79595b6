/*
 * Converts replay records to and from JSON, shortens text for them, issues their ids and keeps
 * finished records in a bounded queue. The two conversions mirror each other: what to_json writes
 * as null, from_json reads as absent. The store guards its queue with a mutex, while ids rely on
 * an atomic counter, so both can be used from concurrent requests.
 */
#include "routing/plugins/replay_store.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>

namespace plovrek::routing::plugins {

namespace {

using nlohmann::json;

// An absent value keeps its key with null, so the written object has the same keys for each
// record.
template <class T>
json optional_json(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

std::expected<std::string, std::string> required_string(const json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(fmt::format("invalid type for field `{}`", key));
  return it->get<std::string>();
}

// Atomic so that concurrent requests draw different numbers without a lock.
std::atomic<std::uint64_t> g_record_counter{0};

}  // namespace

json ReplayRecord::to_json() const {
  json j = json::object();
  j["id"] = id;
  j["timestamp"] = timestamp;
  j["matched_rule_name"] = matched_rule_name;
  j["matched_rule_priority"] = optional_json(matched_rule_priority);
  j["selected_model"] = selected_model;
  j["strategy"] = strategy;
  j["algorithm_type"] = optional_json(algorithm_type);
  // A finite float widens to double exactly, so from_json narrows it back to the same value.
  j["algorithm_score"] =
      algorithm_score ? json(static_cast<double>(*algorithm_score)) : json(nullptr);
  j["is_default_fallback"] = is_default_fallback;
  j["request_snippet"] = optional_json(request_snippet);
  j["response_snippet"] = optional_json(response_snippet);
  return j;
}

// Stops at the first bad field and returns its message instead of a partly filled record. Keys it
// does not know are ignored.
std::expected<ReplayRecord, std::string> ReplayRecord::from_json(const json& v) {
  if (!v.is_object()) return std::unexpected("invalid type: expected struct ReplayRecord");
  ReplayRecord r;
  for (auto [field, key] : {std::pair{&r.id, "id"},
                            {&r.timestamp, "timestamp"},
                            {&r.matched_rule_name, "matched_rule_name"},
                            {&r.selected_model, "selected_model"},
                            {&r.strategy, "strategy"}}) {
    auto s = required_string(v, key);
    if (!s) return std::unexpected(s.error());
    *field = std::move(*s);
  }
  auto flag = v.find("is_default_fallback");
  if (flag == v.end()) return std::unexpected("missing field `is_default_fallback`");
  if (!flag->is_boolean()) return std::unexpected("invalid type for field `is_default_fallback`");
  r.is_default_fallback = flag->get<bool>();

  // A missing key and a null both mean absent; only a present value of another type is an error.
  auto opt_string = [&](const char* key) -> std::expected<std::optional<std::string>, std::string> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return std::unexpected(fmt::format("invalid type for field `{}`", key));
    return std::optional<std::string>(it->get<std::string>());
  };
  for (auto [field, key] : {std::pair{&r.algorithm_type, "algorithm_type"},
                            {&r.request_snippet, "request_snippet"},
                            {&r.response_snippet, "response_snippet"}}) {
    auto s = opt_string(key);
    if (!s) return std::unexpected(s.error());
    *field = std::move(*s);
  }
  if (auto it = v.find("matched_rule_priority"); it != v.end() && !it->is_null()) {
    // The range is checked before the cast, which would otherwise wrap: 4294967296 would become
    // priority 0. Negative and fractional numbers fail the unsigned test.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) {
      return std::unexpected("invalid type for field `matched_rule_priority`");
    }
    r.matched_rule_priority = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  if (auto it = v.find("algorithm_score"); it != v.end() && !it->is_null()) {
    if (!it->is_number()) return std::unexpected("invalid type for field `algorithm_score`");
    r.algorithm_score = it->get<float>();
  }
  return r;
}

std::string replay_snippet(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // Reading text[cut] is in range because the text is longer than max_bytes here. The loop steps
  // back over UTF-8 continuation bytes: for the bytes 61 C3 A9 and a limit of 2, text[2] is A9, so
  // cut drops to 1 and the result is "a... [truncated]".
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // The marker comes on top of the limit, so a shortened snippet can be 15 bytes longer than
  // max_bytes.
  return std::string(text.substr(0, cut)) + "... [truncated]";
}

// A capacity of 0 is raised to 1, so the newest record is always kept.
ReplayStore::ReplayStore(std::size_t max_records)
    : max_records_(std::max<std::size_t>(max_records, 1)) {}

void ReplayStore::add_record(ReplayRecord record) {
  std::lock_guard lock(mutex_);
  // Dropping the oldest before the push keeps the queue from ever exceeding max_records_.
  if (records_.size() >= max_records_ && !records_.empty()) records_.pop_front();
  records_.push_back(std::move(record));
}

// Returns a copy made under the lock, oldest first, so callers can read it while other requests
// add records.
std::vector<ReplayRecord> ReplayStore::records() const {
  std::lock_guard lock(mutex_);
  return {records_.begin(), records_.end()};
}

// The argument matters only on the first call; later calls get the same store whatever capacity
// they pass.
std::shared_ptr<ReplayStore> replay_store(std::size_t max_records_if_new) {
  static std::shared_ptr<ReplayStore> store = std::make_shared<ReplayStore>(max_records_if_new);
  return store;
}

// The counter keeps ids distinct within a process even when two fall in the same millisecond or
// the clock steps back.
std::string next_replay_id() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("replay-{}-{}", ms < 0 ? 0 : ms, g_record_counter.fetch_add(1));
}

}  // namespace plovrek::routing::plugins
