/*
 * Decides which routing rule applies to a set of evaluated signals. find_first_match_in_ordered
 * walks the rules and stops at the first that rule_matches accepts; that function combines the
 * answers of condition_matches with the rule's and/or/nor operator. A condition compares one
 * signal's result with a configured value, as text through the metadata fields listed for the
 * signal's kind, or as a number through its score. Nothing here changes the rules or signals.
 */
#include "routing/rule_matcher.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>

#include "signals/kinds.hpp"
#include "utils/log.hpp"
#include "utils/number_format.hpp"
#include "utils/white_space.hpp"

namespace plovrek::routing::rule_matcher {

namespace {

using config::schema::ConditionOperator;
using config::schema::LogicOperator;
using config::schema::RoutingRule;
using config::schema::RuleCondition;
using utils::yaml::YamlValue;

inline const utils::log::Logger kLog{"plovrek::routing::rule_matcher"};

// An absolute margin for numeric equality: 0.80005 equals 0.8, but 0.8002 does not.
constexpr float kTolerance = 0.0001f;

// The pointer leads into the map, so it is valid only while that entry exists.
const std::string* find_meta(const std::map<std::string, std::string>& metadata,
                             std::string_view key) {
  auto it = metadata.find(std::string(key));
  return it == metadata.end() ? nullptr : &it->second;
}

// Calls `visit(item)` for every ","-separated item, empty ones included, until it returns true.
template <class Visit>
bool any_item(std::string_view list, Visit visit) {
  // "a,,b" visits "a", "" and "b", and an empty list visits one empty item. Without a comma,
  // substr takes the whole rest.
  while (true) {
    auto comma = list.find(',');
    if (visit(list.substr(0, comma))) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::optional<float> yaml_number(const YamlValue& value) {
  if (value.is_float()) return static_cast<float>(value.float_value());
  if (value.is_int()) {
    // Negative and non-negative integers are read through separate accessors, since neither a
    // signed nor an unsigned 64-bit type holds both ranges.
    double d = value.is_negative() ? static_cast<double>(value.signed_value())
                                   : static_cast<double>(value.unsigned_value());
    return static_cast<float>(d);
  }
  return std::nullopt;
}

// A decimal text as a 32-bit float: an optional sign, digits or "inf"/"infinity"/"nan".
std::optional<float> parse_f32(std::string_view text) {
  // std::from_chars does not accept a leading plus sign, so it is removed first.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  float value = 0.0f;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number in range: "0.5x" and "1e99" both give nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// False when either side is NaN, since comparisons with NaN fail.
bool within_tolerance(float x, float v) { return std::fabs(x - v) <= kTolerance; }

// Whether `holds(text, field)` is true for one of the text fields of the key's kind: for the whole
// value of a plain field, for any item of a list field.
template <class Holds>
bool any_text(std::string_view key, const std::map<std::string, std::string>& metadata,
              Holds holds) {
  // A key with no known kind has no text fields, so text comparisons on it are false.
  const signals::SignalKindEntry* kind = signals::signal_kind_of(key);
  if (kind == nullptr) return false;
  for (const auto& field : kind->text_fields) {
    const auto* value = find_meta(metadata, field.key);
    if (value == nullptr) continue;
    const auto held = [&](std::string_view text) { return holds(text, field); };
    // With the value "billing, refund", a list field offers "billing" and " refund" separately,
    // while a plain field offers the whole string once.
    if (field.list ? any_item(*value, held) : held(*value)) return true;
  }
  return false;
}

bool contains_for_signal(std::string_view key, const std::map<std::string, std::string>& metadata,
                         std::string_view needle) {
  return any_text(key, metadata, [needle](std::string_view text, const signals::TextField& field) {
    // Matching is per item, so a needle containing a comma never matches in a list field. An empty
    // needle matches as soon as one field is present.
    if (field.list && field.trim_for_contains) text = utils::trim_white_space(text);
    return text.find(needle) != std::string_view::npos;
  });
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

bool string_equals_for_signal(std::string_view signal_key,
                              const std::map<std::string, std::string>& metadata,
                              std::string_view expected) {
  return any_text(signal_key, metadata,
                  [expected](std::string_view text, const signals::TextField& field) {
                    // Only the item is trimmed, not `expected`: "refund" matches the item "
                    // refund", but an expected text with outer spaces matches no list item. The
                    // comparison is case-sensitive.
                    if (field.list) text = utils::trim_white_space(text);
                    return text == expected;
                  });
}

bool condition_matches(const RuleCondition& condition, const ResultMap& results) {
  const bool negate = condition.negate.value_or(false);
  auto found = results.find(condition.signal);
  // A missing signal gives false before negation is applied, so a negated condition on it is false
  // as well. In a nor rule that false counts towards a match.
  if (found == results.end()) {
    kLog.debug("rule_matcher.condition_missing_signal",
               {{"signal", condition.signal},
                {"operator", std::string(display_name(condition.operator_))},
                {"negate", bool_text(negate)}});
    return false;
  }
  const auto& result = found->second;
  const YamlValue& value = condition.value.untagged();

  // The score is the default number. If the kind names a number field and its metadata text
  // parses, that number replaces it: a score of 0.9 with a field of "0.72" is compared as 0.72.
  float x = result.score;
  if (const auto* kind = signals::signal_kind_of(condition.signal);
      kind && !kind->number_field.empty()) {
    if (const auto* best = find_meta(result.metadata, kind->number_field)) {
      if (auto parsed = parse_f32(*best)) x = *parsed;
    }
  }

  bool raw = false;
  switch (condition.operator_) {
    case ConditionOperator::Equals:
      // The type of the configured value picks the comparison: text against the metadata, a number
      // against x, a boolean against the matched flag. Any other type leaves `raw` false, which
      // negation turns into true.
      if (value.is_string()) {
        raw = string_equals_for_signal(condition.signal, result.metadata, value.text());
      } else if (auto v = yaml_number(value)) {
        raw = within_tolerance(x, *v);
      } else if (value.is_bool()) {
        // Compares with whether the signal triggered, so `equals false` holds for a signal that
        // was evaluated but did not trigger.
        raw = result.matched == value.bool_value();
      }
      break;
    case ConditionOperator::Contains:
      raw =
          value.is_string() && contains_for_signal(condition.signal, result.metadata, value.text());
      break;
    case ConditionOperator::GreaterThan:
      // Strict and without tolerance, so a number equal to the limit does not pass; less-than
      // works the same way.
      if (auto v = yaml_number(value)) raw = x > *v;
      break;
    case ConditionOperator::LessThan:
      if (auto v = yaml_number(value)) raw = x < *v;
      break;
    case ConditionOperator::In:
      if (value.is_sequence()) {
        // The list may mix numbers and texts. The first pass tests only the numbers against x, and
        // the second tests the strings only if no number matched. Booleans in the list match
        // nothing.
        for (const auto& item : value.items()) {
          if (auto w = yaml_number(item.untagged()); w && within_tolerance(x, *w)) {
            raw = true;
            break;
          }
        }
        if (!raw) {
          for (const auto& item : value.items()) {
            const auto& inner = item.untagged();
            if (inner.is_string() &&
                string_equals_for_signal(condition.signal, result.metadata, inner.text())) {
              raw = true;
              break;
            }
          }
        }
      }
      break;
  }

  // Inequality of two booleans acts as exclusive or: the result is flipped when `negate` is true
  // and kept otherwise.
  const bool answer = raw != negate;
  // The level check avoids building the strings for each condition when debug logging is off.
  if (kLog.enabled(utils::log::Level::Debug)) {
    kLog.debug("rule_matcher.condition_evaluated",
               {{"signal", condition.signal},
                {"operator", std::string(display_name(condition.operator_))},
                {"negate", bool_text(negate)},
                {"triggered", bool_text(result.matched)},
                {"score", utils::number_format::plain(result.score)},
                {"condition_matches", bool_text(answer)}});
  }
  return answer;
}

// Stops at the first condition that settles the answer, so later ones are neither evaluated nor
// logged. With no conditions, and and nor are true and or is false, so an empty and rule matches
// every request.
bool rule_matches(const RoutingRule& rule, const signals::SignalEvaluationCollection& signals) {
  const auto& conditions = rule.conditions;
  switch (rule.operator_) {
    case LogicOperator::And:
      for (const auto& c : conditions) {
        if (!condition_matches(c, signals.results)) return false;
      }
      return true;
    case LogicOperator::Or:
      for (const auto& c : conditions) {
        if (condition_matches(c, signals.results)) return true;
      }
      return false;
    case LogicOperator::Nor:
      for (const auto& c : conditions) {
        if (condition_matches(c, signals.results)) return false;
      }
      return true;
  }
  // Reached only if the operator holds a value outside the three cases; such a rule never matches.
  return false;
}

// Takes the rules in the order given. The priority is only logged, so the caller must pass them
// already sorted. The result points into `rules` and is valid only while that vector is unchanged;
// it is null when no rule matches.
const RoutingRule* find_first_match_in_ordered(const std::vector<RoutingRule>& rules,
                                               const signals::SignalEvaluationCollection& signals) {
  if (kLog.enabled(utils::log::Level::Debug)) {
    kLog.debug("rule_matcher.find_first_match_in_ordered.start",
               {{"rule_count", std::to_string(rules.size())},
                {"signal_count", std::to_string(signals.results.size())},
                {"error_count", std::to_string(signals.errors.size())}});
  }
  const RoutingRule* matched = nullptr;
  for (const auto& rule : rules) {
    const bool matches = rule_matches(rule, signals);
    if (kLog.enabled(utils::log::Level::Debug)) {
      kLog.debug("rule_matcher.rule_evaluated",
                 {{"rule_name", rule.name},
                  {"rule_priority", std::to_string(rule.priority)},
                  {"rule_operator", std::string(display_name(rule.operator_))},
                  {"condition_count", std::to_string(rule.conditions.size())},
                  {"rule_matches", bool_text(matches)}});
    }
    if (matches) {
      matched = &rule;
      break;
    }
  }
  if (kLog.enabled(utils::log::Level::Debug)) {
    utils::log::Fields fields;
    if (matched) fields.emplace_back("matched_rule", matched->name);
    kLog.debug("rule_matcher.find_first_match_in_ordered.complete", std::move(fields));
  }
  return matched;
}

}  // namespace plovrek::routing::rule_matcher
