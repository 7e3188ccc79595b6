#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plovrek::utils::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

struct Event {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string target;
  std::string message;
  Fields fields;
};

// Per-target level filter: comma-separated directives, each a level alone or `target=level`;
// the longest matching target prefix wins, a bare level applies to every other target, and a
// directive that does not parse is skipped. `off` disables.
class Filter {
 public:
  static Filter parse(std::string_view text);
  bool allows(Level level, std::string_view target) const;
  // Most detailed level this filter passes for `target` (0 = off).
  int max_level(std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    int level;  // 0 = off, else a Level value
  };
  std::optional<int> default_level_;
  std::vector<Directive> directives_;
};

// Set while the dashboard owns the terminal: the standard-error writer then discards every line.
inline std::atomic<bool> SUPPRESS_LOGS{false};

// Writes the whole buffer to standard error unless SUPPRESS_LOGS is set; retries EINTR and partial
// writes. Returns false when a write accepted zero bytes or failed.
bool write_all_stderr(std::string_view bytes);

// Installs the process-wide pipeline: filter text, standard-error writer with or without ANSI
// styling, and the in-memory capture for the dashboard. Called once before any command runs.
void init_logging(std::string_view filter_text, bool ansi);

// The filter text main uses: PLOVREK_LOG when set and valid UTF-8, else "warn,plovrek=" + level.
std::string filter_text_from_env(Level default_level);

// One line as the standard-error writer shows it (without the trailing newline).
std::string format_line(const Event& event, bool ansi);

// Events that passed the filter, newest last; bounded. The dashboard's log panel reads it.
class MemoryCapture {
 public:
  static MemoryCapture& instance();
  std::vector<Event> recent(std::size_t max) const;
  void push(Event event);
  std::size_t capacity() const { return kCapacity; }

 private:
  static constexpr std::size_t kCapacity = 5000;
};

// Receives every event emitted while registered, whatever the filter (used by tests).
class EventListener {
 public:
  virtual ~EventListener() = default;
  virtual void on_event(const Event& event) = 0;
};
void add_listener(EventListener* listener);
void remove_listener(EventListener* listener);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string message, Fields fields = {});

// A named log target, e.g. `inline const Logger kLog{"plovrek::routing::decision_engine"};`.
class Logger {
 public:
  explicit constexpr Logger(std::string_view target) : target_(target) {}

  std::string_view target() const { return target_; }
  bool enabled(Level level) const { return log::enabled(level, target_); }
  void log(Level level, std::string message, Fields fields = {}) const {
    if (enabled(level)) emit(level, target_, std::move(message), std::move(fields));
  }
  void error(std::string message, Fields fields = {}) const {
    log(Level::Error, std::move(message), std::move(fields));
  }
  void warn(std::string message, Fields fields = {}) const {
    log(Level::Warn, std::move(message), std::move(fields));
  }
  void info(std::string message, Fields fields = {}) const {
    log(Level::Info, std::move(message), std::move(fields));
  }
  void debug(std::string message, Fields fields = {}) const {
    log(Level::Debug, std::move(message), std::move(fields));
  }
  void trace(std::string message, Fields fields = {}) const {
    log(Level::Trace, std::move(message), std::move(fields));
  }

 private:
  std::string_view target_;
};

}  // namespace plovrek::utils::log
