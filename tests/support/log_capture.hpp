/*
 * Keeps a copy of each event the logger hands to this listener, from construction to destruction,
 * so that tests can query them afterwards. One mutex guards the list, so events may be emitted on
 * one thread while another reads or clears them.
 */
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "utils/log.hpp"

namespace plovrek::testing {

// Records every log event emitted while it is alive, whatever the filter.
class LogCapture : public utils::log::EventListener {
 public:
  LogCapture() { utils::log::add_listener(this); }
  ~LogCapture() override { utils::log::remove_listener(this); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void on_event(const utils::log::Event& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }

  // Returns a copy, so the caller can iterate without the lock while new events arrive.
  std::vector<utils::log::Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  bool contains(std::string_view message_substring) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : events_) {
      if (e.message.find(message_substring) != std::string::npos) return true;
    }
    return false;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<utils::log::Event> events_;
};

}  // namespace plovrek::testing
