/*
 * Writes gathered metric families as Prometheus text. encode_text emits the two header lines of a
 * family and then its series, choosing by the stored value between one plain sample and the
 * bucket, sum and count lines of a histogram. Sample lines go through append_sample, which leaves
 * escaping to append_labels. Output is appended to the caller's string, so earlier content is
 * kept.
 */
#include "metrics/exposition.hpp"

#include <cmath>

#include "utils/number_format.hpp"

namespace plovrek::metrics {

namespace {

// Double quotes stay as they are, because help text is not quoted in this format. The backslash is
// escaped too, so that a literal "\n" in the text stays distinct from a line break.
void append_help_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// Label values stand between quotes, so a quote inside one would end it early: a"b is written as
// a\"b.
void append_label_value_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// `{a="x",b="y"}` with an optional trailing `le` pair; nothing when there are no labels at all.
void append_labels(std::string& out, const std::vector<LabelPair>& labels,
                   const std::string* le = nullptr) {
  // A bucket line needs its braces even for a series without labels, as in {le="0.5"}.
  if (labels.empty() && le == nullptr) return;
  out += '{';
  bool first = true;
  for (const auto& [name, value] : labels) {
    if (!first) out += ',';
    first = false;
    out += name;
    out += "=\"";
    append_label_value_escaped(out, value);
    out += '"';
  }
  if (le != nullptr) {
    if (!first) out += ',';
    out += "le=\"";
    // Needs no escaping: the callers pass formatted numbers or "+Inf".
    out += *le;
    out += '"';
  }
  out += '}';
}

// Name and suffix are written unescaped, which relies on the name check made when a metric is
// created.
void append_sample(std::string& out, std::string_view name, std::string_view suffix,
                   const std::vector<LabelPair>& labels, const std::string* le,
                   std::string_view value) {
  out += name;
  out += suffix;
  append_labels(out, labels, le);
  out += ' ';
  out += value;
  out += '\n';
}

}  // namespace

std::string format_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return utils::number_format::plain(value);
}

void encode_text(std::span<const MetricFamily> families, std::string& out) {
  for (const auto& family : families) {
    out += "# HELP ";
    out += family.name;
    out += ' ';
    append_help_escaped(out, family.help);
    out += '\n';
    out += "# TYPE ";
    out += family.name;
    out += ' ';
    // A family without a kind is declared as untyped.
    out += kind_name(family.kind.value_or(MetricKind::Untyped));
    out += '\n';
    for (const auto& series : family.series) {
      if (const auto* histogram = std::get_if<HistogramData>(&series.value)) {
        for (const auto& bucket : histogram->buckets) {
          std::string le = format_value(bucket.upper_bound);
          append_sample(out, family.name, "_bucket", series.labels, &le,
                        std::to_string(bucket.cumulative_count));
        }
        const std::string inf = "+Inf";
        append_sample(out, family.name, "_bucket", series.labels, &inf,
                      std::to_string(histogram->count));
        append_sample(out, family.name, "_sum", series.labels, nullptr,
                      format_value(histogram->sum));
        append_sample(out, family.name, "_count", series.labels, nullptr,
                      std::to_string(histogram->count));
      } else {
        append_sample(out, family.name, "", series.labels, nullptr,
                      format_value(std::get<double>(series.value)));
      }
    }
  }
}

std::string encode_text(std::span<const MetricFamily> families) {
  std::string out;
  encode_text(families, out);
  return out;
}

}  // namespace plovrek::metrics
