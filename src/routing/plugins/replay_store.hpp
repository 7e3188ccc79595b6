#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plovrek::routing::plugins {

// What the router decided for one request, kept for later replay.
struct ReplayRecord {
  std::string id;
  std::string timestamp;
  std::string matched_rule_name;
  std::optional<std::uint32_t> matched_rule_priority;
  std::string selected_model;
  std::string strategy;
  std::optional<std::string> algorithm_type;
  std::optional<float> algorithm_score;
  bool is_default_fallback = false;
  std::optional<std::string> request_snippet;
  std::optional<std::string> response_snippet;

  // All eleven members; absent values are null.
  nlohmann::json to_json() const;
  static std::expected<ReplayRecord, std::string> from_json(const nlohmann::json& value);
};

// The text whole when it has at most `max_bytes` bytes, else its longest prefix of at most that
// many bytes that ends on a character boundary, followed by "... [truncated]".
std::string replay_snippet(std::string_view text, std::size_t max_bytes);

// A bounded queue of the newest records; the oldest is pushed out when it is full.
class ReplayStore {
 public:
  explicit ReplayStore(std::size_t max_records);

  void add_record(ReplayRecord record);
  std::vector<ReplayRecord> records() const;
  std::size_t max_records() const { return max_records_; }

 private:
  std::size_t max_records_;
  mutable std::mutex mutex_;  // held only for one pop and one push
  std::deque<ReplayRecord> records_;
};

// The process-wide store, created by the first call with that call's capacity.
std::shared_ptr<ReplayStore> replay_store(std::size_t max_records_if_new);

// "replay-{ms}-{counter}" with a process-wide counter starting at 0.
std::string next_replay_id();

}  // namespace plovrek::routing::plugins
