#include "utils/log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "utils/env.hpp"
#include "utils/log_sink.hpp"
#include "utils/log_span.hpp"

namespace plovrek::utils::log {

namespace {

std::optional<int> parse_level(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "off") return 0;
  if (lower == "error") return 1;
  if (lower == "warn") return 2;
  if (lower == "info") return 3;
  if (lower == "debug") return 4;
  if (lower == "trace") return 5;
  int n = 0;
  auto [p, ec] = std::from_chars(lower.data(), lower.data() + lower.size(), n);
  if (ec == std::errc() && p == lower.data() + lower.size() && n >= 0 && n <= 5) return n;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  return !t.empty() && std::ranges::all_of(t, [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

struct Pipeline {
  Filter filter;
  bool ansi = true;
  // Standard error in batches; a batch is checked against SUPPRESS_LOGS when it is written.
  mutable BufferedSink sink{[](std::string_view batch) { write_all_stderr(batch); },
                            BufferedSink::Options{}};
};

// Installed once by init_logging and never replaced; null until then.
std::atomic<const Pipeline*> g_pipeline{nullptr};

std::mutex g_listeners_mutex;
std::vector<EventListener*> g_listeners;
std::atomic<int> g_listener_count{0};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "";
}

Filter Filter::parse(std::string_view text) {
  Filter f;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view d = trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (d.empty()) continue;
    if (auto eq = d.find('='); eq != std::string_view::npos) {
      std::string_view target = trim(d.substr(0, eq));
      auto level = parse_level(trim(d.substr(eq + 1)));
      if (!level || !valid_target(target)) continue;
      std::erase_if(f.directives_, [&](const Directive& x) { return x.target == target; });
      f.directives_.push_back(Directive{std::string(target), *level});
    } else if (auto level = parse_level(d)) {
      f.default_level_ = *level;
    } else if (valid_target(d)) {
      // A bare target enables everything for it.
      std::erase_if(f.directives_, [&](const Directive& x) { return x.target == d; });
      f.directives_.push_back(Directive{std::string(d), 5});
    }
  }
  // Longest target first so the first prefix match is the most specific one.
  std::ranges::stable_sort(f.directives_, [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  f.most_detailed_ = f.default_level_.value_or(static_cast<int>(Level::Error));
  for (const auto& d : f.directives_) f.most_detailed_ = std::max(f.most_detailed_, d.level);
  return f;
}

int Filter::max_level(std::string_view target) const {
  for (const auto& d : directives_) {
    if (target.starts_with(d.target)) return d.level;
  }
  return default_level_.value_or(static_cast<int>(Level::Error));
}

bool Filter::allows(Level level, std::string_view target) const {
  if (static_cast<int>(level) > most_detailed_) return false;
  return static_cast<int>(level) <= max_level(target);
}

bool write_all_stderr(std::string_view bytes) {
  if (SUPPRESS_LOGS.load(std::memory_order_relaxed)) return true;
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;  // "failed to write whole buffer"
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string filter_text_from_env(Level default_level) {
  if (auto v = env::get("PLOVREK_LOG")) return *v;
  std::string level(level_name(default_level));
  std::ranges::transform(level, level.begin(), [](unsigned char c) { return std::tolower(c); });
  return "warn,plovrek=" + level;
}

namespace {

void stop_sink_at_exit() {
  if (const Pipeline* p = g_pipeline.load(std::memory_order_acquire)) p->sink.stop();
}

// The held lines go out before the process dies of an abort (an assertion, std::terminate).
void flush_then_abort(int) {
  if (const Pipeline* p = g_pipeline.load(std::memory_order_acquire)) {
    p->sink.flush_for_abort();
  }
  ::signal(SIGABRT, SIG_DFL);
  ::raise(SIGABRT);  // delivered, with the default action, once this handler returns
}

void flush_on_abort() {
  struct sigaction current {};
  if (::sigaction(SIGABRT, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction action {};
  action.sa_handler = flush_then_abort;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGABRT, &action, nullptr);
}

}  // namespace

void init_logging(std::string_view filter_text, bool ansi) {
  auto* pipeline = new Pipeline{Filter::parse(filter_text), ansi};  // lives for the process
  const Pipeline* expected = nullptr;
  if (!g_pipeline.compare_exchange_strong(expected, pipeline)) {
    delete pipeline;
    return;
  }
  std::atexit(stop_sink_at_exit);
  flush_on_abort();
}

void flush() {
  if (const Pipeline* p = g_pipeline.load(std::memory_order_acquire)) p->sink.flush();
}

namespace {

// "outer:inner{k=v}:" for the spans from the outermost to `node`: each span's name, its fields
// in braces when it has any, and a colon. Styled like the rest of the line: bold names and
// braces, italic keys, a dimmed colon.
void write_spans(std::string& out, const SpanNode* node, bool ansi) {
  if (node == nullptr) return;
  write_spans(out, node->parent.get(), ansi);
  auto paint = [&](std::string_view code, std::string_view text) {
    if (ansi) {
      fmt::format_to(std::back_inserter(out), "\x1b[{}m{}\x1b[0m", code, text);
    } else {
      out += text;
    }
  };
  const Span& span = node->span;
  paint("1", span.name);
  for (std::size_t i = 0; i < span.fields.size(); ++i) {
    if (i == 0) {
      paint("1", "{");
    } else {
      out.push_back(' ');
    }
    paint("3", span.fields[i].first);
    out.push_back('=');
    out += span.fields[i].second;
  }
  if (!span.fields.empty()) paint("1", "}");
  paint("2", ":");
}

}  // namespace

namespace {

// "2024-05-01T12:00:00.123456Z". Lines come many to a second, so each thread formats the date
// and time of day once per second.
void append_stamp(std::string& out, std::chrono::system_clock::time_point time) {
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(time);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time - secs).count();
  thread_local auto cached_second = std::chrono::sys_seconds::min();
  thread_local std::string cached_text;
  if (secs != cached_second) {
    cached_text = fmt::format("{:%Y-%m-%dT%H:%M:%S}", secs);
    cached_second = secs;
  }
  out += cached_text;
  if (micros < 0) {  // before 1970, where the second is rounded towards zero
    fmt::format_to(std::back_inserter(out), ".{:06}Z", micros);
    return;
  }
  // ".uuuuuuZ": the microseconds in six digits.
  char tail[8] = {'.', '0', '0', '0', '0', '0', '0', 'Z'};
  auto rest = static_cast<std::uint64_t>(micros);
  for (int i = 6; i >= 1 && rest > 0; --i, rest /= 10) tail[i] = static_cast<char>('0' + rest % 10);
  out.append(tail, sizeof tail);
}

// " name=value" for every field, written in one step: one growth of the line and one copy per
// piece, where appending piece by piece checks the capacity four times a field. The length is
// the one written, not the `size` handed to the callback: libstdc++ 12 passes the grown
// capacity there, and returning it would append uninitialised heap bytes to the line.
template <class FieldRange>
void append_fields(std::string& out, const FieldRange& fields) {
  std::size_t extra = 0;
  for (const auto& [k, v] : fields) extra += 2 + k.size() + v.size();
  const std::size_t at = out.size();
  const std::size_t length = at + extra;
  out.resize_and_overwrite(length, [&](char* data, std::size_t) {
    char* to = data + at;
    for (const auto& [k, v] : fields) {
      *to++ = ' ';
      std::memcpy(to, k.data(), k.size());
      to += k.size();
      *to++ = '=';
      std::memcpy(to, v.data(), v.size());
      to += v.size();
    }
    return length;
  });
}

// What a line shows besides its fields.
struct LineHead {
  std::chrono::system_clock::time_point time;
  Level level;
  const SpanNode* spans;
  std::string_view message;
};

template <class FieldRange>
void append_line(std::string& out, const LineHead& event, const FieldRange& fields, bool ansi) {
  auto it = std::back_inserter(out);
  if (ansi) {
    out += "\x1b[2m";
    append_stamp(out, event.time);
    out += "\x1b[0m ";
    std::string_view colour = "";
    switch (event.level) {
      case Level::Error:
        colour = "\x1b[31m";
        break;
      case Level::Warn:
        colour = "\x1b[33m";
        break;
      case Level::Info:
        colour = "\x1b[32m";
        break;
      case Level::Debug:
        colour = "\x1b[34m";
        break;
      case Level::Trace:
        colour = "\x1b[35m";
        break;
    }
    fmt::format_to(it, "{}{:>5}\x1b[0m ", colour, level_name(event.level));
    if (event.spans) {
      write_spans(out, event.spans, true);
      out.push_back(' ');
    }
    out += event.message;
    for (const auto& [k, v] : fields) {
      out += " \x1b[3m";
      out += k;
      out += "\x1b[0m=";
      out += v;
    }
  } else {
    append_stamp(out, event.time);
    // The level right-aligned in five columns, a space each side.
    const std::string_view level = level_name(event.level);
    out.append(level.size() < 5 ? 6 - level.size() : 1, ' ');
    out += level;
    out.push_back(' ');
    if (event.spans) {
      write_spans(out, event.spans, false);
      out.push_back(' ');
    }
    out += event.message;
    append_fields(out, fields);
  }
}

void append_line(std::string& out, const Event& event, bool ansi) {
  append_line(out, LineHead{event.time, event.level, event.spans.get(), event.message},
              event.fields, ansi);
}

}  // namespace

std::string format_line(const Event& event, bool ansi) {
  std::string out;
  append_line(out, event, ansi);
  return out;
}

MemoryCapture& MemoryCapture::instance() {
  static MemoryCapture capture;
  return capture;
}

void MemoryCapture::push(Event event) {
  std::lock_guard lock(mutex_);
  auto level = levels_.find(event.target);
  if (level == levels_.end()) {
    level = levels_.emplace(event.target, static_cast<int>(Level::Trace)).first;
  }
  if (static_cast<int>(event.level) > level->second) return;
  if (events_.size() == kCapacity) events_.pop_front();
  events_.push_back(std::move(event));
  ++next_sequence_;
}

std::vector<Event> MemoryCapture::recent(std::size_t max) const {
  return recent_numbered(max).events;
}

MemoryCapture::Numbered MemoryCapture::recent_numbered(std::size_t max) const {
  std::lock_guard lock(mutex_);
  std::size_t n = std::min(max, events_.size());
  return Numbered{
      next_sequence_ - n,
      std::vector<Event>(events_.end() - static_cast<std::ptrdiff_t>(n), events_.end())};
}

std::vector<MemoryCapture::TargetLevel> MemoryCapture::targets() const {
  std::lock_guard lock(mutex_);
  std::vector<TargetLevel> out;
  out.reserve(levels_.size());
  for (const auto& [target, level] : levels_) out.push_back(TargetLevel{target, level});
  return out;
}

int MemoryCapture::capture_level(std::string_view target) const {
  std::lock_guard lock(mutex_);
  auto it = levels_.find(target);
  return it == levels_.end() ? static_cast<int>(Level::Trace) : it->second;
}

void MemoryCapture::set_capture_level(std::string_view target, int level) {
  level = std::clamp(level, 0, static_cast<int>(Level::Trace));
  std::lock_guard lock(mutex_);
  auto it = levels_.find(target);
  if (it == levels_.end()) {
    levels_.emplace(std::string(target), level);
  } else {
    it->second = level;
  }
}

void add_listener(EventListener* listener) {
  std::lock_guard lock(g_listeners_mutex);
  g_listeners.push_back(listener);
  g_listener_count.fetch_add(1);
}

void notify_span_built(const Span& span) {
  if (g_listener_count.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(g_listeners_mutex);
  for (auto* l : g_listeners) l->on_span(span);
}

void remove_listener(EventListener* listener) {
  std::lock_guard lock(g_listeners_mutex);
  std::erase(g_listeners, listener);
  g_listener_count.fetch_sub(1);
}

bool enabled(Level level, std::string_view target) {
  if (g_listener_count.load(std::memory_order_relaxed) > 0) return true;
  const Pipeline* p = g_pipeline.load(std::memory_order_acquire);
  return p != nullptr && p->filter.allows(level, target);
}

namespace {
std::atomic<bool> g_memory_capture{true};
}  // namespace

void set_memory_capture(bool on) { g_memory_capture.store(on, std::memory_order_relaxed); }

namespace {

// This thread's line buffer, kept between lines unless one was outsized: one for every kind of
// field list, which is why it is not a local of the template below.
std::string& thread_line() {
  thread_local std::string line;
  return line;
}

// Formats one line into this thread's buffer and hands it to the standard-error sink.
template <class FieldRange>
void write_line(const Pipeline& pipeline, const LineHead& head, const FieldRange& fields) {
  std::string& line = thread_line();
  line.clear();
  append_line(line, head, fields, pipeline.ansi);
  line.push_back('\n');
  pipeline.sink.write(line, head.level <= Level::Warn);  // warnings and errors are seen at once
  if (line.capacity() > 16 * 1024) std::string().swap(line);
}

}  // namespace

void emit(Level level, std::string_view target, std::string message, Fields fields) {
  Event event{std::chrono::system_clock::now(),
              level,
              std::string(target),
              std::move(message),
              std::move(fields),
              current_span_chain()};
  if (g_listener_count.load(std::memory_order_relaxed) > 0) {
    std::lock_guard lock(g_listeners_mutex);
    for (auto* l : g_listeners) l->on_event(event);
  }
  const Pipeline* p = g_pipeline.load(std::memory_order_acquire);
  if (p == nullptr || !p->filter.allows(level, target)) return;
  if (!SUPPRESS_LOGS.load(std::memory_order_relaxed)) {
    write_line(*p, LineHead{event.time, event.level, event.spans.get(), event.message},
               event.fields);
  }
  if (g_memory_capture.load(std::memory_order_relaxed)) {
    MemoryCapture::instance().push(std::move(event));
  }
}

void emit_views(Level level, std::string_view target, std::string_view message, FieldViews fields) {
  // Listeners and the dashboard's capture keep the event: it is made of owned strings then.
  if (g_listener_count.load(std::memory_order_relaxed) > 0 ||
      g_memory_capture.load(std::memory_order_relaxed)) {
    Fields owned;
    owned.reserve(fields.size());
    for (const auto& [k, v] : fields) owned.emplace_back(k, v);
    emit(level, target, std::string(message), std::move(owned));
    return;
  }
  const Pipeline* p = g_pipeline.load(std::memory_order_acquire);
  if (p == nullptr || !p->filter.allows(level, target)) return;
  if (SUPPRESS_LOGS.load(std::memory_order_relaxed)) return;
  // Written straight from the caller's strings.
  const SpanChain spans = current_span_chain();
  write_line(*p, LineHead{std::chrono::system_clock::now(), level, spans.get(), message}, fields);
}

}  // namespace plovrek::utils::log
