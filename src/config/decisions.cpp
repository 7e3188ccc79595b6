/*
 * Rewrites one decision into a newly built rule mapping and leaves its input unchanged. The
 * conversion fills the rule's keys in a fixed order and passes conditions and model references to
 * helpers. A helper returns nothing for an entry it cannot use, and the loop that called it skips
 * that entry, so one bad item does not cost the rest of the list.
 */
#include "config/decisions.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <utility>
#include <vector>

#include "utils/lowercase.hpp"

namespace plovrek::config::parser {

using utils::yaml::YamlEntry;
using utils::yaml::YamlValue;

// The root locale keeps the result independent of the host's language; under Turkish rules "i"
// would not become "I". Full mapping can lengthen the text, as "ß" becomes "SS".
std::string to_upper_full(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toUpper(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

// A missing key and a value of another kind look the same to the caller, which then falls back to
// its default.
std::optional<std::string> extract_string(const YamlValue& mapping, std::string_view key) {
  const YamlValue* value = mapping.find(key);
  if (value == nullptr || !value->untagged().is_string()) return std::nullopt;
  return value->untagged().text();
}

namespace {

YamlValue str(std::string text) { return YamlValue::string(std::move(text)); }

// Adds at the end without looking for an existing entry, so a caller must append each key once.
void append(YamlValue& mapping, std::string_view key, YamlValue value) {
  mapping.entries().push_back(YamlEntry{str(std::string(key)), std::move(value)});
}

// Lower-casing first means "GreaterThan" matches "greaterthan" and gives "greater-than". An empty
// operator counts as "equals".
std::string convert_operator(const std::string& written) {
  const std::string op = utils::to_lower_full(written);
  if (op == "eq" || op == "equals" || op.empty()) return "equals";
  if (op == "gt" || op == "greaterthan" || op == "greater-than") return "greater-than";
  if (op == "lt" || op == "lessthan" || op == "less-than") return "less-than";
  return op;  // "in", "contains", or a text the operator check has already refused
}

std::optional<YamlValue> convert_condition(const YamlValue& condition_in) {
  const YamlValue& condition = condition_in.untagged();
  if (!condition.is_mapping()) return std::nullopt;
  // A "name" that is not a string counts as absent, so "signal" is tried next and "unknown" comes
  // last.
  std::string name = extract_string(condition, "name")
                         .or_else([&] { return extract_string(condition, "signal"); })
                         .value_or("unknown");
  std::string key = name;
  // Type "keyword" with name "billing" gives "keyword.billing". A name that already has a dot is
  // kept, so a full key does not get a second prefix.
  if (auto type = extract_string(condition, "type"); type && name.find('.') == std::string::npos) {
    key = *type + "." + name;
  }
  const std::string op = convert_operator(extract_string(condition, "operator").value_or("equals"));
  YamlValue value;
  if (const YamlValue* written = condition.find("value")) {
    // Copied as written, any tag included.
    value = *written;
  } else {
    // Without a value, "equals" tests for true, while another operator gets the signal's key as
    // its value: "contains" on "keyword.billing" is given the text "keyword.billing".
    value = op == "equals" ? YamlValue::boolean(true) : str(key);
  }
  YamlValue out = YamlValue::mapping();
  append(out, "signal", str(key));
  append(out, "operator", str(op));
  append(out, "value", std::move(value));
  return out;
}

// The optionals tell "not written" from "written as false", so an explicit false is still carried
// into the rule.
struct ModelRef {
  std::string model;
  std::optional<bool> use_reasoning;
  std::optional<std::string> reasoning_effort;
};

std::optional<ModelRef> read_model_ref(const YamlValue& ref_in) {
  const YamlValue& ref = ref_in.untagged();
  if (ref.is_string()) return ModelRef{ref.text(), std::nullopt, std::nullopt};
  if (!ref.is_mapping()) return std::nullopt;
  auto model = extract_string(ref, "model");
  if (!model) return std::nullopt;
  ModelRef out{*model, std::nullopt, extract_string(ref, "reasoning_effort")};
  // A flag of another kind is dropped, but the model reference itself is kept.
  if (const YamlValue* flag = ref.find("use_reasoning"); flag && flag->untagged().is_bool()) {
    out.use_reasoning = flag->untagged().bool_value();
  }
  return out;
}

YamlValue convert_action(const YamlValue& decision) {
  std::vector<ModelRef> refs;
  if (const YamlValue* list = decision.find("modelRefs"); list && list->untagged().is_sequence()) {
    // Order matters here, because the first usable reference becomes the primary model.
    for (const YamlValue& item : list->untagged().items()) {
      if (auto ref = read_model_ref(item)) refs.push_back(std::move(*ref));
    }
  }
  YamlValue action = YamlValue::mapping();
  // References a, b, c give primary "a" and fallbacks b and c. With none usable the primary is
  // "default", and the loop below, starting at 1, adds nothing.
  append(action, "primary_model", str(refs.empty() ? "default" : refs.front().model));
  append(action, "strategy", str("fallback"));
  YamlValue fallbacks = YamlValue::sequence();
  for (std::size_t i = 1; i < refs.size(); ++i) fallbacks.items().push_back(str(refs[i].model));
  append(action, "fallback_models", std::move(fallbacks));
  YamlValue model_refs = YamlValue::sequence();
  for (const ModelRef& ref : refs) {
    // A reference without options is written as a bare string, so the list can mix strings and
    // mappings. It holds the primary model as well as the fallbacks.
    if (!ref.use_reasoning && !ref.reasoning_effort) {
      model_refs.items().push_back(str(ref.model));
      continue;
    }
    YamlValue entry = YamlValue::mapping();
    append(entry, "model", str(ref.model));
    if (ref.use_reasoning) append(entry, "use_reasoning", YamlValue::boolean(*ref.use_reasoning));
    if (ref.reasoning_effort) append(entry, "reasoning_effort", str(*ref.reasoning_effort));
    model_refs.items().push_back(std::move(entry));
  }
  append(action, "model_refs", std::move(model_refs));
  if (const YamlValue* algorithm = decision.find("algorithm");
      algorithm && algorithm->untagged().is_mapping()) {
    append(action, "algorithm", algorithm->untagged());
  }
  return action;
}

// 0 when absent, negative, fractional or not a number.
std::uint64_t convert_priority(const YamlValue& decision) {
  const YamlValue* priority = decision.find("priority");
  if (priority == nullptr) return 0;
  const YamlValue& p = priority->untagged();
  if (!p.is_int() || p.is_negative()) return 0;
  return p.unsigned_value();
}

}  // namespace

std::optional<YamlValue> convert_decision_to_rule(const YamlValue& decision_in) {
  const YamlValue& decision = decision_in.untagged();
  if (!decision.is_mapping()) return std::nullopt;

  YamlValue rule = YamlValue::mapping();
  if (auto name = extract_string(decision, "name")) append(rule, "name", str(*name));
  if (auto description = extract_string(decision, "description")) {
    append(rule, "description", str(*description));
  }
  append(rule, "priority", YamlValue::unsigned_integer(convert_priority(decision)));

  const YamlValue* rules = decision.find("rules");
  // Points into the input rather than copying it. Null when "rules" is absent or not a mapping,
  // which leaves the operator at "AND" and adds no conditions.
  const YamlValue* rules_map =
      rules && rules->untagged().is_mapping() ? &rules->untagged() : nullptr;
  std::string op = "AND";
  if (rules_map) {
    // "or" becomes "OR"; an unknown word is passed on upper-cased, not refused here.
    if (auto written = extract_string(*rules_map, "operator")) op = to_upper_full(*written);
  }
  append(rule, "operator", str(op));

  if (rules_map) {
    if (const YamlValue* conditions = rules_map->find("conditions");
        conditions && conditions->untagged().is_sequence()) {
      YamlValue converted = YamlValue::sequence();
      for (const YamlValue& item : conditions->untagged().items()) {
        if (auto condition = convert_condition(item))
          converted.items().push_back(std::move(*condition));
      }
      // If no entry could be converted, the key is left out instead of holding an empty list.
      if (!converted.items().empty()) append(rule, "conditions", std::move(converted));
    }
  }

  append(rule, "action", convert_action(decision));
  if (const YamlValue* plugins = decision.find("plugins")) append(rule, "plugins", *plugins);
  return rule;
}

}  // namespace plovrek::config::parser
