/*
 * Renders one set of benchmark results as JSON, plain text or Markdown. The JSON form goes through
 * JsonWriter and leaves the number text to number_format, while the other two append line by line
 * and round with fixed, to two digits for money and one for times and percentages. All three only
 * read the results, so they can be called in any order and repeatedly. Markdown alone also depends
 * on the clock, for its date.
 */
#include "benchmark/results.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "utils/json/write.hpp"
#include "utils/number_format.hpp"

namespace plovrek::benchmark {

namespace {

// A direct JSON writer: members in the order they are written, two spaces per level.
class JsonWriter {
 public:
  // Writes no line break itself; the first key does that. Each open needs one matching close,
  // because depth_ is unsigned and would wrap below zero.
  void open() {
    out_ += "{";
    ++depth_;
    first_ = true;
  }
  void close() {
    // Lowered before the indent is written, so the brace lines up with the line that opened the
    // object: closing from depth 2 indents by two spaces.
    --depth_;
    out_ += '\n';
    out_.append(2 * depth_, ' ');
    out_ += '}';
    // The closed object is itself a member of the one around it, so the next key there needs a
    // comma. This lets a single flag serve every nesting level.
    first_ = false;
  }
  // The comma is written ahead of a member, not after one, so the last member never leaves a
  // trailing comma. The caller must follow with exactly one value.
  void key(std::string_view name) {
    if (!first_) out_ += ",";
    out_ += '\n';
    out_.append(2 * depth_, ' ');
    utils::json::write_string(name, out_);
    out_ += ": ";
    first_ = false;
  }
  void object(std::string_view name) {
    key(name);
    open();
  }
  // An object without members stays on one line.
  void empty_object(std::string_view name) {
    // Going through open and close would put a line break between the braces.
    key(name);
    out_ += "{}";
  }
  void string(std::string_view name, std::string_view value) {
    key(name);
    utils::json::write_string(value, out_);
  }
  void count(std::string_view name, std::uint64_t value) {
    key(name);
    out_ += std::to_string(value);
  }
  void number(std::string_view name, double value) {
    key(name);
    // JSON has no spelling for NaN or infinity, so such a value becomes null and the output still
    // parses.
    out_ += std::isfinite(value) ? utils::number_format::json(value) : "null";
  }
  // Moves the buffer out, so it can be called only on a writer that is being given up, as
  // format_json does with std::move.
  std::string take() && { return std::move(out_); }

 private:
  std::string out_;
  std::size_t depth_ = 0;
  // True only between an opening brace and the first key after it.
  bool first_ = true;
};

std::string today_utc() {
  // system_clock counts UTC, so the date may differ from the local one around midnight. Whole
  // seconds are enough, as only the day is printed.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%d}", now);
}

}  // namespace

// Non-finite values are spelled here, so the output does not hang on the C library's choice.
// fixed(0.125, 2) is "0.12", a tie going to the even digit, and fixed(-0.04, 1) keeps its sign as
// "-0.0".
std::string fixed(double value, int digits) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // printf rounds the exact binary value, ties to even.
  const int length = std::snprintf(nullptr, 0, "%.*f", digits, value);
  // snprintf also writes a terminating zero, which its returned length leaves out: "3.14" has
  // length 4 and needs 5 characters.
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  // g++ 12 cannot see that the buffer was sized by the call above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
  std::snprintf(text.data(), text.size(), "%.*f", digits, value);
#pragma GCC diagnostic pop
  // Drops the terminating zero, which would otherwise become part of the string.
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// The match is exact and case-sensitive. Other codes get a space after them, so amounts read
// "$12.50" but "CHF 12.50".
std::string currency_symbol(const std::string& currency) {
  if (currency == "USD") return "$";
  if (currency == "EUR") return "€";
  if (currency == "GBP") return "£";
  return currency + " ";
}

// Member order in the output is the order of the calls below, and each object call is balanced by
// a close. No path in this body returns an error.
std::expected<std::string, std::string> BenchmarkResults::format_json() const {
  JsonWriter json;
  json.open();
  json.string("test_set_name", test_set_name);
  json.object("accuracy");
  json.count("total", accuracy.total);
  json.count("correct", accuracy.correct);
  json.number("accuracy_percent", accuracy.accuracy_percent);
  json.close();
  json.object("latency");
  json.number("min_ms", latency.min_ms);
  json.number("max_ms", latency.max_ms);
  json.number("mean_ms", latency.mean_ms);
  json.number("p50_ms", latency.p50_ms);
  json.number("p95_ms", latency.p95_ms);
  json.number("p99_ms", latency.p99_ms);
  json.close();
  json.object("memory");
  json.count("idle_rss_mb", idle_rss_mb);
  json.count("loaded_rss_mb", loaded_rss_mb);
  json.close();
  json.object("cost");
  json.number("baseline_cost", cost.baseline_cost);
  json.number("actual_cost", cost.actual_cost);
  json.number("savings_percent", cost.savings_percent);
  json.string("currency", cost.currency);
  // The key is written even without priced models, so a reader of the JSON finds per_model in both
  // cases.
  if (cost.per_model.empty()) {
    json.empty_object("per_model");
  } else {
    json.object("per_model");
    // std::map iterates in key order, so models come out sorted by name and equal results give
    // equal text.
    for (const auto& [model, value] : cost.per_model) json.number(model, value);
    json.close();
  }
  json.count("cases_with_cost", cost.cases_with_cost);
  json.count("cases_without_cost", cost.cases_without_cost);
  json.close();
  json.close();
  return std::move(json).take();
}

// The symbol goes in front of the formatted number, sign included, so a negative amount would read
// "$-3.10". Savings are printed as stored and can be negative too.
std::string BenchmarkResults::format_text() const {
  const std::string s = currency_symbol(cost.currency);
  std::string out;
  // Captures out by reference and ends every line with a line break, the last one included.
  auto line = [&out](const std::string& text) { out += text + "\n"; };
  line("plovrek Benchmark Results");
  line(std::string(24, '='));
  line(fmt::format("Test Set: {} ({} cases)", test_set_name, accuracy.total));
  line("");
  line(fmt::format("Routing Accuracy: {}% ({}/{} correct)", fixed(accuracy.accuracy_percent, 1),
                   accuracy.correct, accuracy.total));
  line("");
  line("Latency (routing overhead):");
  line(fmt::format("  Min: {}ms | Max: {}ms | Mean: {}ms", fixed(latency.min_ms, 1),
                   fixed(latency.max_ms, 1), fixed(latency.mean_ms, 1)));
  line(fmt::format("  p50: {}ms | p95: {}ms | p99: {}ms", fixed(latency.p50_ms, 1),
                   fixed(latency.p95_ms, 1), fixed(latency.p99_ms, 1)));
  line("");
  line("Memory Footprint:");
  line(fmt::format("  Idle RSS: {} MB", idle_rss_mb));
  line(fmt::format("  Loaded RSS (50 rps): {} MB", loaded_rss_mb));
  line("");
  line("Cost Analysis:");
  line(fmt::format("  Currency: {}", cost.currency));
  line(fmt::format("  Baseline (single model): {}{}", s, fixed(cost.baseline_cost, 2)));
  line(fmt::format("  Routed cost: {}{}", s, fixed(cost.actual_cost, 2)));
  line(fmt::format("  Savings: {}%", fixed(cost.savings_percent, 1)));
  if (!cost.per_model.empty()) {
    line("  Per-model costs:");
    for (const auto& [model, value] : cost.per_model) {
      line(fmt::format("    {}: {}{}", model, s, fixed(value, 2)));
    }
  }
  // The total is the sum of the two cost counters and not accuracy.total: 17 priced and 3 unpriced
  // cases read "3 of 20". With none unpriced the note is left out.
  if (cost.cases_without_cost > 0) {
    line(fmt::format("  Note: {} of {} cases lacked token usage (cost skipped)",
                     cost.cases_without_cost, cost.cases_with_cost + cost.cases_without_cost));
  }
  return out;
}

// Carries the same figures as format_text, so a metric added to one usually belongs in the other
// as well. Units follow the number directly here, as in "12MB".
std::string BenchmarkResults::format_markdown() const {
  const std::string s = currency_symbol(cost.currency);
  std::string out;
  auto line = [&out](const std::string& text) { out += text + "\n"; };
  line("# plovrek Benchmark Summary");
  line("");
  line(fmt::format("**Test Set:** {} | **Date:** {}", test_set_name, today_utc()));
  line("");
  line("## Routing Accuracy");
  line("");
  line("| Metric | Value |");
  // The dashes row is what makes Markdown read these lines as a table, and the rows must follow it
  // without an empty line.
  line("|--------|-------|");
  line(fmt::format("| Total Cases | {} |", accuracy.total));
  line(fmt::format("| Correct | {} |", accuracy.correct));
  line(fmt::format("| Accuracy | {}% |", fixed(accuracy.accuracy_percent, 1)));
  line("");
  line("## Routing Latency");
  line("");
  line("| Percentile | Value |");
  line("|-----------|-------|");
  line(fmt::format("| Min | {}ms |", fixed(latency.min_ms, 1)));
  line(fmt::format("| Max | {}ms |", fixed(latency.max_ms, 1)));
  line(fmt::format("| Mean | {}ms |", fixed(latency.mean_ms, 1)));
  line(fmt::format("| p50 | {}ms |", fixed(latency.p50_ms, 1)));
  line(fmt::format("| p95 | {}ms |", fixed(latency.p95_ms, 1)));
  line(fmt::format("| p99 | {}ms |", fixed(latency.p99_ms, 1)));
  line("");
  line("## Memory Footprint");
  line("");
  line("| Metric | Value |");
  line("|--------|-------|");
  line(fmt::format("| Idle RSS | {}MB |", idle_rss_mb));
  line(fmt::format("| Loaded RSS (50 rps) | {}MB |", loaded_rss_mb));
  line("");
  line("## Cost Analysis");
  line("");
  line("| Metric | Value |");
  line("|--------|-------|");
  line(fmt::format("| Currency | {} |", cost.currency));
  line(fmt::format("| Baseline (single model) | {}{} |", s, fixed(cost.baseline_cost, 2)));
  line(fmt::format("| Routed cost | {}{} |", s, fixed(cost.actual_cost, 2)));
  line(fmt::format("| Savings | {}% |", fixed(cost.savings_percent, 1)));
  // Without priced models the heading goes too, so no table is left with a header and no rows.
  if (!cost.per_model.empty()) {
    line("");
    line("### Per-Model Costs");
    line("");
    line("| Model | Cost |");
    line("|-------|------|");
    for (const auto& [model, value] : cost.per_model) {
      line(fmt::format("| {} | {}{} |", model, s, fixed(value, 2)));
    }
  }
  if (cost.cases_without_cost > 0) {
    // The empty line ends whichever table came last, the per-model one or the main cost table.
    line("");
    line(fmt::format("> Note: {} of {} cases lacked token usage data (cost skipped)",
                     cost.cases_without_cost, cost.cases_with_cost + cost.cases_without_cost));
  }
  // Directly beneath a paragraph line, Markdown would take the dashes for a heading's underline;
  // the empty line keeps them a horizontal rule.
  line("");
  line("---");
  line("*Generated by plovrek benchmark*");
  return out;
}

}  // namespace plovrek::benchmark
