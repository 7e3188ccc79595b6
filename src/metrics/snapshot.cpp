/*
 * Writes a UsageResponse as compact JSON and parses such text back. The writers append to one
 * string, from the response down to single figures. The readers mirror that nesting: decode_record
 * and decode_map walk an object and hand each member to a decoder, which returns a value or an
 * error text that its callers pass up unchanged. Writers and readers share no field table, so the
 * keys written here have to agree with the kFields arrays below.
 */
#include "metrics/snapshot.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "utils/decode_message.hpp"
#include "utils/json/reader.hpp"
#include "utils/json/source.hpp"
#include "utils/json/write.hpp"

namespace plovrek::metrics::snapshot {

namespace {

namespace message = utils::decode_message;
using utils::json::Status;
using utils::json::ValueKind;

// Either the decoded value or the error text, which carries no position until parse_usage_response
// appends one.
template <class T>
using Decoded = std::expected<T, std::string>;

constexpr message::Wording kJson{message::Dialect::Json, false};
// The expected type named in errors for objects with free keys; records give their own type name
// through expect_struct instead.
constexpr std::string_view kExpectMap = "a map";

// ---- writing ----

void write_key(std::string_view key, std::string& out) {
  utils::json::write_string(key, out);
  out += ':';
}

void write_figure(double value, std::string& out) { utils::json::write_float(value, out); }

// An empty value is written as null and its key stays in the output; decode_optional_figure turns
// the null back into an empty optional.
void write_optional(const std::optional<double>& value, std::string& out) {
  if (value) {
    write_figure(*value, out);
  } else {
    out += "null";
  }
}

// The comma goes in front of each entry but the first, so an empty map gives {} and two entries
// give one comma. Entries follow the map's own iteration order, which for an unordered_map is
// unspecified: equal snapshots may produce different texts, so compare decoded values rather than
// strings.
template <class Map, class WriteValue>
void write_map(const Map& map, std::string& out, WriteValue&& write_value) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ',';
    first = false;
    write_key(key, out);
    write_value(value, out);
  }
  out += '}';
}

void write_figures(const std::unordered_map<std::string, double>& map, std::string& out) {
  write_map(map, out, write_figure);
}

// Each of these eleven keys is required by decode_snapshot, so a key renamed or dropped here alone
// makes the output unreadable to parse_usage_response. The empty maps are therefore written too,
// as {}. The order of the keys does not matter for reading.
void write_snapshot(const MetricsSnapshot& s, std::string& out) {
  out += '{';
  write_key("total_cost", out);
  write_figure(s.total_cost, out);
  out += ',';
  write_key("total_savings", out);
  write_figure(s.total_savings, out);
  out += ',';
  write_key("total_requests", out);
  write_figure(s.total_requests, out);
  out += ',';
  write_key("active_connections", out);
  write_figure(s.active_connections, out);
  out += ',';
  write_key("errors", out);
  write_figure(s.errors, out);
  out += ',';
  write_key("model_tokens", out);
  write_map(s.model_tokens, out, [](const ModelTokens& t, std::string& o) {
    o += '{';
    write_key("input", o);
    write_figure(t.input, o);
    o += ',';
    write_key("output", o);
    write_figure(t.output, o);
    o += '}';
  });
  out += ',';
  write_key("model_costs", out);
  write_figures(s.model_costs, out);
  out += ',';
  write_key("model_latencies", out);
  write_figures(s.model_latencies, out);
  out += ',';
  write_key("model_selections", out);
  write_figures(s.model_selections, out);
  out += ',';
  write_key("triggered_routes", out);
  write_figures(s.triggered_routes, out);
  out += ',';
  write_key("errors_by_type", out);
  write_figures(s.errors_by_type, out);
  out += '}';
}

void write_dimension(const QuotaDimension& d, std::string& out) {
  out += '{';
  write_key("limit", out);
  write_optional(d.limit, out);
  out += ',';
  write_key("used", out);
  write_figure(d.used, out);
  out += ',';
  write_key("remaining", out);
  write_optional(d.remaining, out);
  out += '}';
}

// The keys must match kFields in decode_quota, which requires all four of them.
void write_quota(const QuotaReport& q, std::string& out) {
  out += '{';
  write_key("period", out);
  utils::json::write_string(q.period, out);
  out += ',';
  write_key("requests", out);
  write_dimension(q.requests, out);
  out += ',';
  write_key("cost", out);
  write_dimension(q.cost, out);
  out += ',';
  write_key("tokens", out);
  write_dimension(q.tokens, out);
  out += '}';
}

// ---- reading ----

template <class Source>
std::unexpected<std::string> invalid_type(Source& source, std::string_view expected) {
  // If the source cannot even describe the value it stands at, that error is returned in place of
  // the type mismatch.
  auto found = source.found();
  if (!found) return std::unexpected(found.error());
  return std::unexpected(message::invalid_type(*found, expected, kJson));
}

template <class Source>
Decoded<ValueKind> kind_of(Source& source) {
  return source.kind();
}

// Reads a number or a null; other kinds are type errors. Integers are widened to double, so 3
// becomes 3.0, while magnitudes above 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
template <class Source>
Decoded<std::optional<double>> decode_optional_figure(Source& source) {
  auto kind = kind_of(source);
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case ValueKind::Null:
      // The kind was only looked at so far; the null itself still has to be read before the walk
      // can go on.
      if (auto ok = source.read_null(); !ok) return std::unexpected(ok.error());
      return std::optional<double>();
    case ValueKind::Unsigned:
    case ValueKind::Signed:
    case ValueKind::Float: {
      auto number = source.read_number();
      if (!number) return std::unexpected(number.error());
      // The number's own kind tells which of its three value members to use.
      if (number->kind == ValueKind::Unsigned) {
        return std::optional<double>(static_cast<double>(number->unsigned_value));
      }
      if (number->kind == ValueKind::Signed) {
        return std::optional<double>(static_cast<double>(number->signed_value));
      }
      return std::optional<double>(number->float_value);
    }
    default:
      return invalid_type(source, message::kExpectF64);
  }
}

// Null is refused up front because decode_optional_figure would accept it and return an empty
// optional. With null ruled out, that call yields either an error or a filled optional, which is
// what makes the double dereference at the end valid.
template <class Source>
Decoded<double> decode_figure(Source& source) {
  auto kind = kind_of(source);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == ValueKind::Null) return invalid_type(source, message::kExpectF64);
  auto value = decode_optional_figure(source);
  if (!value) return std::unexpected(value.error());
  return **value;
}

template <class Source>
Decoded<std::string> decode_string(Source& source) {
  auto kind = kind_of(source);
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::String) return invalid_type(source, message::kExpectString);
  return source.read_string();
}

// A JSON object as a map; a repeated key keeps the later value.
template <class Source, class Value, class DecodeValue>
Status decode_map(Source& source, std::unordered_map<std::string, Value>& map,
                  DecodeValue&& decode_value) {
  // Entries are added to whatever the map already holds, and those decoded before an error stay in
  // it. The callers here pass maps of a fresh snapshot and drop that snapshot on failure, so no
  // partial map gets out.
  auto kind = kind_of(source);
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::Object) return invalid_type(source, kExpectMap);
  return source.for_each_member([&](std::string key, auto& member) -> Status {
    auto value = decode_value(member);
    if (!value) return std::unexpected(value.error());
    // insert_or_assign is what lets the later value win: {"a":1,"a":2} leaves 2 under "a", where
    // emplace would keep 1.
    map.insert_or_assign(std::move(key), std::move(*value));
    return {};
  });
}

// A record: `decode_field(index, source)` reads the field at that index of `fields`; unknown
// members are skipped, a repeated field is an error, and so is the first missing required one.
template <std::size_t N, class Source, class DecodeField>
Status decode_record(Source& source, std::string_view record,
                     const std::array<std::string_view, N>& fields,
                     const std::array<bool, N>& required, DecodeField&& decode_field) {
  auto kind = kind_of(source);
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::Object) return invalid_type(source, message::expect_struct(record));
  // One flag per field, at the same index as in fields and required. It serves both the check for
  // repeats during the walk and the check for missing fields after it.
  std::array<bool, N> seen{};
  auto walked = source.for_each_member([&](std::string key, auto& member) -> Status {
    auto it = std::ranges::find(fields, key);
    // Skipping goes through the member so that its value, however deeply nested, is passed over.
    // An added key therefore does not break this reader.
    if (it == fields.end()) return member.skip();
    auto index = static_cast<std::size_t>(it - fields.begin());
    // Checked before the value is decoded, so a second occurrence fails even if it equals the
    // first. This is stricter than decode_map, where repeated keys are allowed.
    if (seen[index]) return std::unexpected(message::duplicate_field(key));
    seen[index] = true;
    return decode_field(index, member);
  });
  // An error from the walk comes first; missing fields are looked for only in an object that was
  // read to its end.
  if (!walked) return walked;
  // Goes by the order of fields, not by the order in the text: for an empty ModelTokens object the
  // error names input, though output is missing as well.
  for (std::size_t i = 0; i < N; ++i) {
    if (required[i] && !seen[i]) return std::unexpected(message::missing_field(fields[i]));
  }
  return {};
}

// Both figures are required and neither may be null: {"input":3,"output":5} gives 3.0 and 5.0,
// while {"input":3} fails for want of output.
template <class Source>
Decoded<ModelTokens> decode_model_tokens(Source& source) {
  static constexpr std::array<std::string_view, 2> kFields = {"input", "output"};
  ModelTokens tokens;
  auto ok = decode_record(source, "ModelTokens", kFields, {true, true},
                          [&](std::size_t index, auto& member) -> Status {
                            auto value = decode_figure(member);
                            if (!value) return std::unexpected(value.error());
                            (index == 0 ? tokens.input : tokens.output) = *value;
                            return {};
                          });
  if (!ok) return std::unexpected(ok.error());
  return tokens;
}

template <class Source>
Decoded<MetricsSnapshot> decode_snapshot(Source& source) {
  // The position of a name here decides where its value goes: 0 to 4 are plain figures, 5 is
  // model_tokens, and 6 to 10 are maps of figures. Moving or inserting a name means adjusting the
  // two pointer arrays and the index arithmetic below along with it.
  static constexpr std::array<std::string_view, 11> kFields = {
      "total_cost",       "total_savings",    "total_requests", "active_connections",
      "errors",           "model_tokens",     "model_costs",    "model_latencies",
      "model_selections", "triggered_routes", "errors_by_type"};
  std::array<bool, 11> required;
  required.fill(true);
  MetricsSnapshot s;
  // These pointers lead into the local s and are used only while decode_record runs. Their order
  // repeats that of the first five names.
  std::array<double*, 5> figures = {&s.total_cost, &s.total_savings, &s.total_requests,
                                    &s.active_connections, &s.errors};
  std::array<std::unordered_map<std::string, double>*, 5> maps = {
      &s.model_costs, &s.model_latencies, &s.model_selections, &s.triggered_routes,
      &s.errors_by_type};
  auto ok = decode_record(
      source, "MetricsSnapshot", kFields, required, [&](std::size_t index, auto& member) -> Status {
        if (index < figures.size()) {
          auto value = decode_figure(member);
          if (!value) return std::unexpected(value.error());
          *figures[index] = *value;
          return {};
        }
        // model_tokens holds records instead of figures, so it cannot share the pointer array with
        // the other maps and gets its own branch.
        if (index == 5) {
          return decode_map(member, s.model_tokens, [](auto& m) { return decode_model_tokens(m); });
        }
        // Six names come before the first of these maps. For example, model_selections has index 8
        // and so lands in maps[2], which is s.model_selections.
        return decode_map(member, *maps[index - 6], [](auto& m) { return decode_figure(m); });
      });
  if (!ok) return std::unexpected(ok.error());
  return s;
}

// Only used is required. A null limit or remaining makes the field empty, and an absent one leaves
// it as QuotaDimension constructs it. The remaining figure is taken as given and is not checked
// against limit and used.
template <class Source>
Decoded<QuotaDimension> decode_dimension(Source& source) {
  static constexpr std::array<std::string_view, 3> kFields = {"limit", "used", "remaining"};
  QuotaDimension d;
  auto ok = decode_record(source, "QuotaDimension", kFields, {false, true, false},
                          [&](std::size_t index, auto& member) -> Status {
                            if (index == 1) {
                              auto used = decode_figure(member);
                              if (!used) return std::unexpected(used.error());
                              d.used = *used;
                              return {};
                            }
                            auto value = decode_optional_figure(member);
                            if (!value) return std::unexpected(value.error());
                            (index == 0 ? d.limit : d.remaining) = *value;
                            return {};
                          });
  if (!ok) return std::unexpected(ok.error());
  return d;
}

template <class Source>
Decoded<QuotaReport> decode_quota(Source& source) {
  static constexpr std::array<std::string_view, 4> kFields = {"period", "requests", "cost",
                                                              "tokens"};
  QuotaReport q;
  // In the order of kFields without period, hence the index - 1 below: cost has index 2 and goes
  // to dimensions[1], which is q.cost.
  std::array<QuotaDimension*, 3> dimensions = {&q.requests, &q.cost, &q.tokens};
  auto ok = decode_record(source, "QuotaReport", kFields, {true, true, true, true},
                          [&](std::size_t index, auto& member) -> Status {
                            if (index == 0) {
                              // Any string is accepted as the period; its content is not checked
                              // here.
                              auto period = decode_string(member);
                              if (!period) return std::unexpected(period.error());
                              q.period = std::move(*period);
                              return {};
                            }
                            auto d = decode_dimension(member);
                            if (!d) return std::unexpected(d.error());
                            *dimensions[index - 1] = std::move(*d);
                            return {};
                          });
  if (!ok) return std::unexpected(ok.error());
  return q;
}

template <class Source>
Decoded<UsageResponse> decode_response(Source& source) {
  static constexpr std::array<std::string_view, 2> kFields = {"usage", "quota"};
  UsageResponse response;
  auto ok = decode_record(source, "UsageResponse", kFields, {true, false},
                          [&](std::size_t index, auto& member) -> Status {
                            if (index == 0) {
                              auto usage = decode_snapshot(member);
                              if (!usage) return std::unexpected(usage.error());
                              response.usage = std::move(*usage);
                              return {};
                            }
                            auto kind = kind_of(member);
                            if (!kind) return std::unexpected(kind.error());
                            // This has to come before decode_quota, which would reject null as not
                            // being an object. The null is read here, and its status becomes the
                            // result for the member.
                            if (*kind == ValueKind::Null) return member.read_null();
                            auto quota = decode_quota(member);
                            if (!quota) return std::unexpected(quota.error());
                            response.quota = std::move(*quota);
                            return {};
                          });
  if (!ok) return std::unexpected(ok.error());
  return response;
}

}  // namespace

// Appends to out without clearing it, so a caller can build a larger text around the response. An
// empty quota is left out altogether, unlike an empty limit, which is written as null;
// decode_response accepts either form.
void write_usage_response(const UsageResponse& response, std::string& out) {
  out += '{';
  write_key("usage", out);
  write_snapshot(response.usage, out);
  if (response.quota) {
    out += ',';
    write_key("quota", out);
    write_quota(*response.quota, out);
  }
  out += '}';
}

std::string to_json(const UsageResponse& response) {
  std::string out;
  write_usage_response(response, out);
  return out;
}

std::expected<UsageResponse, std::string> parse_usage_response(std::string_view text) {
  utils::json::Reader reader(text);
  utils::json::TextSource source(reader);
  auto result = decode_response(source);
  // The suffix is taken while the reader still stands where decoding stopped, so the position
  // belongs to this error.
  if (!result) return std::unexpected(result.error() + reader.position_suffix());
  // Decoding ends with the outermost object, so the reader gets the last word: if finish reports
  // an error, the decoded response is dropped and that error is returned.
  if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error() + reader.position_suffix());
  return result;
}

}  // namespace plovrek::metrics::snapshot
