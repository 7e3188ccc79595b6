#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plovrek::utils::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

using Fields = std::vector<std::pair<std::string, std::string>>;

// A field's value: a view of the caller's string, or a string made for the line, which the value
// then owns (moved, not copied). A braced list of fields lives until the logging call returns,
// but whether a temporary made inside it does is the compiler's choice (g++ 12 ends some early),
// so no value views one.
class FieldValue {
 public:
  constexpr FieldValue(const char* text) : view_(text) {}                                  // NOLINT
  constexpr FieldValue(std::string_view text) : view_(text) {}                             // NOLINT
  FieldValue(const std::string& text) : view_(text) {}                                     // NOLINT
  FieldValue(std::string&& text) : owned_(std::move(text)), view_(owned_), owns_(true) {}  // NOLINT
  FieldValue(const FieldValue& other)
      : owned_(other.owned_), view_(other.owns_ ? owned_ : other.view_), owns_(other.owns_) {}
  FieldValue& operator=(const FieldValue&) = delete;
  ~FieldValue() = default;

  operator std::string_view() const { return view_; }  // NOLINT
  const char* data() const { return view_.data(); }
  std::size_t size() const { return view_.size(); }

 private:
  std::string owned_;
  std::string_view view_;
  bool owns_ = false;
};

// Fields written as a braced list where the line is logged: views of the caller's strings,
// which live until the logging call returns.
using FieldViews = std::initializer_list<std::pair<std::string_view, FieldValue>>;

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

// Spans are in log_span.hpp. An event holds the innermost span it was logged in, which links
// to the spans around it; null outside any span.
struct Span;
struct SpanNode;
using SpanChain = std::shared_ptr<const SpanNode>;

struct Event {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string target;
  std::string message;
  Fields fields;
  SpanChain spans{};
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
  // The most detailed level any target passes: a more detailed event is refused without
  // matching its target against the directives (most debug lines on the road).
  int most_detailed_ = static_cast<int>(Level::Error);
};

// Set while the dashboard owns the terminal: the standard-error writer then discards every line.
inline std::atomic<bool> SUPPRESS_LOGS{false};

// Writes the whole buffer to standard error unless SUPPRESS_LOGS is set; retries EINTR and partial
// writes. Returns false when a write accepted zero bytes or failed.
bool write_all_stderr(std::string_view bytes);

// Installs the process-wide pipeline: filter text, standard-error writer with or without ANSI
// styling, and the in-memory capture for the dashboard. Called once before any command runs.
// Lines reach standard error in batches, at most 100 ms after they are logged; a warning or an
// error is written at once with every line before it, and what is held is written at exit and
// before the process dies of an abort.
void init_logging(std::string_view filter_text, bool ansi);

// Writes every line still held for standard error before returning. Call it before writing to
// standard error directly or muting it, so that the lines keep their order.
void flush();

// The filter text main uses: PLOVREK_LOG when set and valid UTF-8, else "warn,plovrek=" + level.
std::string filter_text_from_env(Level default_level);

// One line as the standard-error writer shows it (without the trailing newline): time, level,
// the enclosing spans outermost first, the message and its fields.
std::string format_line(const Event& event, bool ansi);

// Events that passed the filter, newest last; bounded. The dashboard's log panel reads it.
// Every target that reaches it has a capture level (trace until changed): events more
// detailed than their target's level are not kept.
class MemoryCapture {
 public:
  MemoryCapture() = default;  // the process uses instance(); tests may make their own
  static MemoryCapture& instance();
  std::vector<Event> recent(std::size_t max) const;
  void push(Event event);
  std::size_t capacity() const { return kCapacity; }

  struct Numbered {
    std::uint64_t first_sequence;  // events are numbered from 0 in the order they were kept
    std::vector<Event> events;
  };
  // The newest `max` events with the number of the first of them.
  Numbered recent_numbered(std::size_t max) const;

  struct TargetLevel {
    std::string target;
    int level;  // 0 = off, else a Level value
  };
  // Every target seen so far (or given a level), sorted by name.
  std::vector<TargetLevel> targets() const;
  int capture_level(std::string_view target) const;
  void set_capture_level(std::string_view target, int level);  // limited to 0..5

 private:
  static constexpr std::size_t kCapacity = 5000;

  mutable std::mutex mutex_;
  std::deque<Event> events_;
  std::uint64_t next_sequence_ = 0;
  std::map<std::string, int, std::less<>> levels_;
};

// Receives every event emitted while registered, whatever the filter (used by tests).
// Whether emitted events are kept in MemoryCapture::instance() (on until turned off). A server
// without its in-process dashboard turns it off: nobody reads the capture, and its lock would be
// taken by every worker for every line.
void set_memory_capture(bool on);

class EventListener {
 public:
  virtual ~EventListener() = default;
  virtual void on_event(const Event& event) = 0;
  // Called while a span is built, before it is entered. An exception thrown here fails the
  // building (tests use it to exercise that road).
  virtual void on_span(const Span&) {}
};
void add_listener(EventListener* listener);
void remove_listener(EventListener* listener);
void notify_span_built(const Span& span);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string message, Fields fields = {});
// The same for a line whose fields are views: formatted from them without copying them, unless a
// listener or the in-memory capture keeps the event.
void emit_views(Level level, std::string_view target, std::string_view message, FieldViews fields);

// A named log target, e.g. `inline const Logger kLog{"plovrek::routing::decision_engine"};`.
class Logger {
 public:
  explicit constexpr Logger(std::string_view target) : target_(target) {}

  std::string_view target() const { return target_; }
  bool enabled(Level level) const { return log::enabled(level, target_); }
  // Fields come either as a braced list of views, `{{"key", value}, ...}`, which is what most
  // lines use and costs no copies, or as a Fields vector built beforehand.
  void log(Level level, std::string_view message, FieldViews fields = {}) const {
    if (enabled(level)) emit_views(level, target_, message, fields);
  }
  void log(Level level, std::string_view message, Fields fields) const {
    if (enabled(level)) emit(level, target_, std::string(message), std::move(fields));
  }
  void error(std::string_view message, FieldViews fields = {}) const {
    log(Level::Error, message, fields);
  }
  void error(std::string_view message, Fields fields) const {
    log(Level::Error, message, std::move(fields));
  }
  void warn(std::string_view message, FieldViews fields = {}) const {
    log(Level::Warn, message, fields);
  }
  void warn(std::string_view message, Fields fields) const {
    log(Level::Warn, message, std::move(fields));
  }
  void info(std::string_view message, FieldViews fields = {}) const {
    log(Level::Info, message, fields);
  }
  void info(std::string_view message, Fields fields) const {
    log(Level::Info, message, std::move(fields));
  }
  void debug(std::string_view message, FieldViews fields = {}) const {
    log(Level::Debug, message, fields);
  }
  void debug(std::string_view message, Fields fields) const {
    log(Level::Debug, message, std::move(fields));
  }
  void trace(std::string_view message, FieldViews fields = {}) const {
    log(Level::Trace, message, fields);
  }
  void trace(std::string_view message, Fields fields) const {
    log(Level::Trace, message, std::move(fields));
  }

 private:
  std::string_view target_;
};

}  // namespace plovrek::utils::log
