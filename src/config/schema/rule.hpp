#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/decode.hpp"
#include "config/schema/action.hpp"
#include "config/schema/plugin.hpp"

namespace plovrek::config::schema {

// How a condition compares the signal result with its value.
enum class ConditionOperator { Equals, Contains, GreaterThan, LessThan, In };
inline constexpr std::array<std::string_view, 5> kConditionOperatorSpellings = {
    "equals", "contains", "greater-than", "less-than", "in"};
std::string_view spelling(ConditionOperator op);
// "Equals", "Contains", "GreaterThan", "LessThan", "In".
std::string_view display_name(ConditionOperator op);

// How a rule combines its conditions.
enum class LogicOperator { And, Or, Nor };
inline constexpr std::array<std::string_view, 3> kLogicOperatorSpellings = {"AND", "OR", "NOR"};
std::string_view spelling(LogicOperator op);
// "And", "Or", "Nor".
std::string_view display_name(LogicOperator op);
// "Some(And)" or "None", as debug log fields show an optional operator.
std::string debug_optional(const std::optional<LogicOperator>& op);

struct RuleCondition {
  std::string signal;  // signal key: kind, ".", name
  ConditionOperator operator_ = ConditionOperator::Equals;
  decode::YamlValue value;  // kept as written; an explicit null counts as given
  std::optional<bool> negate;
};

struct RoutingRule {
  std::string name;
  std::optional<std::string> description;
  std::uint32_t priority = 0;
  std::vector<RuleCondition> conditions;
  LogicOperator operator_ = LogicOperator::And;
  RuleAction action;
  std::vector<PluginConfig> plugins;
};

decode::Decoded<RuleCondition> decode_rule_condition(const decode::YamlValue& node,
                                                     const decode::Context& context);
decode::Decoded<RoutingRule> decode_routing_rule(const decode::YamlValue& node,
                                                 const decode::Context& context);

}  // namespace plovrek::config::schema

template <>
struct fmt::formatter<plovrek::config::schema::ConditionOperator>
    : fmt::formatter<std::string_view> {
  auto format(plovrek::config::schema::ConditionOperator op, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(plovrek::config::schema::display_name(op), ctx);
  }
};

template <>
struct fmt::formatter<plovrek::config::schema::LogicOperator> : fmt::formatter<std::string_view> {
  auto format(plovrek::config::schema::LogicOperator op, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(plovrek::config::schema::display_name(op), ctx);
  }
};
