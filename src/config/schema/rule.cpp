/*
 * Decodes routing rules and their conditions, and turns the two operator enums into text. A rule
 * is decoded from the outside in: its table hands each condition to decode_rule_condition, and its
 * action and plugins to their own decoders. Each operator has two texts, the configuration
 * spelling, which decoding also matches against, and the display name used for formatting and
 * debug output.
 */
#include "config/schema/rule.hpp"

namespace plovrek::config::schema {

using namespace decode;

// The ordinal is the index, so the table must keep the order of the enum: GreaterThan is 2 and
// gives "greater-than". The index is not checked, so op must be a declared enumerator.
std::string_view spelling(ConditionOperator op) {
  return kConditionOperatorSpellings[static_cast<std::size_t>(op)];
}

std::string_view display_name(ConditionOperator op) {
  // Must follow the enum's order too; a new operator needs an entry both here and in the spelling
  // table.
  static constexpr std::array<std::string_view, 5> kNames = {"Equals", "Contains", "GreaterThan",
                                                             "LessThan", "In"};
  return kNames[static_cast<std::size_t>(op)];
}

std::string_view spelling(LogicOperator op) {
  return kLogicOperatorSpellings[static_cast<std::size_t>(op)];
}

std::string_view display_name(LogicOperator op) {
  static constexpr std::array<std::string_view, 3> kNames = {"And", "Or", "Nor"};
  return kNames[static_cast<std::size_t>(op)];
}

std::string debug_optional(const std::optional<LogicOperator>& op) {
  return op ? "Some(" + std::string(display_name(*op)) + ")" : "None";
}

Decoded<RuleCondition> decode_rule_condition(const YamlValue& node, const Context& context) {
  using C = RuleCondition;
  static const RecordDecoder<C> decoder = [] {
    RecordDecoder<C> d("RuleCondition");
    // `negate` stays optional, so a condition that leaves it out remains distinct from one that
    // says false.
    d.required<std::string>("signal", &C::signal, read_string)
        .with_default<ConditionOperator>(
            "operator", &C::operator_, enum_reader<ConditionOperator>(kConditionOperatorSpellings))
        .required<YamlValue>("value", &C::value, read_any)
        .optional<bool>("negate", &C::negate, read_bool);
    return d;
  }();
  return decoder.decode(node, context);
}

Decoded<RoutingRule> decode_routing_rule(const YamlValue& node, const Context& context) {
  using R = RoutingRule;
  static const RecordDecoder<R> decoder = [] {
    RecordDecoder<R> d("RoutingRule");
    d.required<std::string>("name", &R::name, read_string)
        .optional<std::string>("description", &R::description, read_string)
        .required<std::uint32_t>("priority", &R::priority, read_u32)
        .list<RuleCondition>("conditions", &R::conditions, decode_rule_condition)
        .with_default<LogicOperator>("operator", &R::operator_,
                                     enum_reader<LogicOperator>(kLogicOperatorSpellings))
        .required<RuleAction>("action", &R::action, decode_rule_action)
        .list<PluginConfig>("plugins", &R::plugins, decode_plugin_config);
    return d;
  }();
  return decoder.decode(node, context);
}

}  // namespace plovrek::config::schema
