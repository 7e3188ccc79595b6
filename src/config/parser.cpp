/*
 * Carries a single YAML tree from raw text to a decoded `Config`, ending at the first step that
 * fails. The operator check reads the tree as written and needs the text as well, because it finds
 * the place of a bad spelling by searching the lines. The rewrite then consumes the tree and
 * returns it with the decisions form turned into native keys, and only that result is decoded. The
 * check has to come before the rewrite, which removes `decisions`.
 */
#include "config/parser.hpp"

#include <array>
#include <utility>

#include "config/decisions.hpp"
#include "utils/lowercase.hpp"

namespace plovrek::config::parser {

error::Result<utils::yaml::YamlValue> parse_config_tree(std::string_view text,
                                                        const std::optional<std::string>& path) {
  auto tree = utils::yaml::parse(text);
  if (!tree)
    return std::unexpected(error::format::convert_yaml_error(std::move(tree.error()), path));
  return std::move(*tree);
}

error::Result<schema::Config> decode_config_tree(const utils::yaml::YamlValue& tree,
                                                 const std::optional<std::string>& path) {
  // Redaction starts off; a reader wrapped in `redacted` switches it on for its own position only.
  auto config = schema::decode_config(tree, decode::Context{});
  if (!config) {
    return std::unexpected(error::format::convert_yaml_error(std::move(config.error()), path));
  }
  return std::move(*config);
}

std::optional<error::Location> find_operator_location(std::string_view text, std::string_view op) {
  std::uint64_t number = 1;
  for (std::size_t start = 0; start <= text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("operator:") != std::string_view::npos) {
      if (const std::size_t at = line.find(op); at != std::string_view::npos) {
        return error::Location{number, static_cast<std::uint64_t>(at) + 1};
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

using utils::yaml::YamlValue;

// Input is lower-cased before the comparison, so an entry must be lower case to match at all.
// "Less-Than" is accepted through "less-than", while "less_than" is refused.
constexpr std::array<std::string_view, 10> kConditionOperators = {
    "eq",       "gt",       "lt",        "in",          "equals",
    "contains", "lessthan", "less-than", "greaterthan", "greater-than"};

// Null passes through, so the result of a `find` can be handed in unchecked. The returned pointer
// refers into the caller's tree.
const YamlValue* looked_through(const YamlValue* node) {
  return node ? &node->untagged() : nullptr;
}

// A missing key and a value that is not a string both give nullopt, so the operator check passes
// over either.
std::optional<std::string> string_at(const YamlValue& mapping, std::string_view key) {
  const YamlValue* value = looked_through(mapping.find(key));
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->text();
}

}  // namespace

// Walks decisions in document order and reports only the first bad operator, a rule's own before
// those of its conditions. Nodes of an unexpected shape are skipped rather than refused, since
// this step judges spellings alone.
error::Result<void> validate_decision_operators(const YamlValue& tree,
                                                const std::optional<std::string>& path,
                                                std::string_view text) {
  auto refuse = [&](std::string message, const std::string& op) -> error::Result<void> {
    return std::unexpected(
        error::Error::validation(std::move(message), path, find_operator_location(text, op)));
  };
  const YamlValue& root = tree.untagged();
  if (!root.is_mapping()) return {};
  const YamlValue* decisions = looked_through(root.find("decisions"));
  if (decisions == nullptr || !decisions->is_sequence()) return {};
  for (const YamlValue& item : decisions->items()) {
    const YamlValue& decision = item.untagged();
    if (!decision.is_mapping()) continue;
    const YamlValue* rules = looked_through(decision.find("rules"));
    if (rules == nullptr || !rules->is_mapping()) continue;
    if (auto op = string_at(*rules, "operator")) {
      const std::string upper = to_upper_full(*op);
      if (upper != "AND" && upper != "OR" && upper != "NOR") {
        return refuse("Decision rules operator '" + *op + "' must be AND, OR, or NOR", *op);
      }
    }
    const YamlValue* conditions = looked_through(rules->find("conditions"));
    if (conditions == nullptr || !conditions->is_sequence()) continue;
    for (const YamlValue& c : conditions->items()) {
      const YamlValue& condition = c.untagged();
      if (!condition.is_mapping()) continue;
      auto op = string_at(condition, "operator");
      if (!op) continue;
      const std::string lower = utils::to_lower_full(*op);
      bool known = false;
      for (std::string_view accepted : kConditionOperators) known = known || lower == accepted;
      if (!known) return refuse("Decision condition operator '" + *op + "' is not supported", *op);
    }
  }
  return {};
}

// Works on the root in place and gives the tree back unchanged when the root is no mapping. The
// `providers` entry itself stays; its values are copied out.
YamlValue normalize_config_value(YamlValue tree) {
  YamlValue& root = tree.untagged();
  if (!root.is_mapping()) return tree;

  if (const YamlValue* providers_node = looked_through(root.find("providers"));
      providers_node && providers_node->is_mapping()) {
    const YamlValue providers = *providers_node;  // the edits below may move root entries
    if (const YamlValue* models = providers.find("models")) root.set("models", *models);
    if (const YamlValue* default_model = providers.find("default_model")) {
      // Looked up after `models` was set, since that edit can move entries. An existing `defaults`
      // mapping keeps its other keys; a missing one, or one that is not a mapping, is replaced by
      // a fresh mapping.
      YamlValue* defaults = root.find("defaults");
      if (defaults && defaults->untagged().is_mapping()) {
        defaults->untagged().set("default_model", *default_model);
      } else {
        YamlValue fresh = YamlValue::mapping();
        fresh.set("default_model", *default_model);
        root.set("defaults", std::move(fresh));
      }
    }
  }

  // The key is erased whatever its value is, even when nothing can be converted from it.
  if (std::optional<YamlValue> decisions = root.erase("decisions")) {
    const YamlValue& list = decisions->untagged();
    if (list.is_sequence()) {
      YamlValue rules = YamlValue::sequence();
      for (const YamlValue& decision : list.items()) {
        if (auto rule = convert_decision_to_rule(decision))
          rules.items().push_back(std::move(*rule));
      }
      // With three decisions of which one converts, `rules` becomes a list of that one; with none,
      // the `rules` already in the tree stay.
      if (!rules.items().empty()) root.set("rules", std::move(rules));
    }
  }
  return tree;
}

error::Result<schema::Config> parse_config_with_path(std::string_view text,
                                                     std::optional<std::string> path) {
  auto tree = parse_config_tree(text, path);
  if (!tree) return std::unexpected(std::move(tree.error()));
  if (auto checked = validate_decision_operators(*tree, path, text); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return decode_config_tree(normalize_config_value(std::move(*tree)), path);
}

}  // namespace plovrek::config::parser
