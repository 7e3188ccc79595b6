// Pass over the plugin entries of every rule.

#include <array>
#include <cmath>
#include <string>

#include "config/validator/passes.hpp"
#include "utils/white_space.hpp"

namespace plovrek::config::validator {
namespace {

using schema::PluginType;
using utils::yaml::YamlValue;

constexpr std::array<std::string_view, 14> kPiiTypes = {
    "EMAIL_ADDRESS", "PHONE_NUMBER",      "US_SSN",   "CREDIT_CARD", "IP_ADDRESS",
    "IBAN_CODE",     "STREET_ADDRESS",    "PERSON",   "DOMAIN_NAME", "DATE_TIME",
    "AGE",           "US_DRIVER_LICENSE", "ZIP_CODE", "ORGANIZATION"};

std::string joined_pii_types() {
  std::string out;
  for (std::size_t i = 0; i < kPiiTypes.size(); ++i) {
    if (i > 0) out += ", ";
    out += kPiiTypes[i];
  }
  return out;
}

bool one_of(const std::string& value, std::initializer_list<std::string_view> accepted) {
  for (std::string_view a : accepted) {
    if (value == a) return true;
  }
  return false;
}

// "Rule 'r1' plugin[0] (pii): "
std::string prefix(const std::string& rule, std::size_t position, std::string_view type) {
  return "Rule '" + rule + "' plugin[" + std::to_string(position) + "] (" + std::string(type) +
         "): ";
}

const YamlValue* lookup(const YamlValue& configuration, std::string_view key) {
  const YamlValue* value = configuration.find(key);
  return value ? &value->untagged() : nullptr;
}

Check check_header_mutations(const YamlValue& configuration, const std::string& head,
                             const std::string& rule, const ValidationContext& ctx) {
  const YamlValue* mutations = lookup(configuration, "mutations");
  if (mutations == nullptr) return {};
  if (!mutations->is_sequence()) {
    return fail(ctx, head + "mutations must be an array",
                {"plugins:", rule, "configuration", "mutations"});
  }
  for (std::size_t i = 0; i < mutations->items().size(); ++i) {
    const YamlValue& item = mutations->items()[i].untagged();
    const std::string index = std::to_string(i);
    const std::string bracketed = "[" + index + "]";
    const std::string item_head = head + "mutations[" + index + "] ";
    if (!item.is_mapping()) {
      return fail(ctx, item_head + "must be a mapping",
                  {"plugins:", rule, "configuration", "mutations", bracketed});
    }
    const YamlValue* header = lookup(item, "header");
    if (header == nullptr || !header->is_string() || utils::is_blank(header->text())) {
      return fail(ctx, item_head + "must have non-empty 'header' field",
                  {"plugins:", rule, "configuration", "mutations", bracketed});
    }
    if (const YamlValue* op = lookup(item, "operation");
        op && op->is_string() && !one_of(op->text(), {"add", "set", "remove"})) {
      return fail(
          ctx, item_head + "operation must be 'add', 'set', or 'remove', got '" + op->text() + "'",
          {"plugins:", rule, "configuration", "mutations", bracketed, "operation"});
    }
    if (const YamlValue* phase = lookup(item, "phase");
        phase && phase->is_string() && !one_of(phase->text(), {"request", "response", "both"})) {
      return fail(
          ctx,
          item_head + "phase must be 'request', 'response', or 'both', got '" + phase->text() + "'",
          {"plugins:", rule, "configuration", "mutations", bracketed, "phase"});
    }
  }
  return {};
}

Check check_pii_types(const YamlValue& configuration, const std::string& head,
                      const std::string& rule, const ValidationContext& ctx) {
  const YamlValue* allowed = lookup(configuration, "pii_types_allowed");
  if (allowed == nullptr) return {};
  const Needles needles = {"plugins:", rule, "configuration", "pii_types_allowed"};
  if (!allowed->is_sequence())
    return fail(ctx, head + "pii_types_allowed must be an array", needles);
  for (std::size_t i = 0; i < allowed->items().size(); ++i) {
    const YamlValue& item = allowed->items()[i].untagged();
    const std::string at = "pii_types_allowed[" + std::to_string(i) + "]";
    if (!item.is_string()) return fail(ctx, head + at + " must be a string", needles);
    bool known = false;
    for (std::string_view name : kPiiTypes) known = known || item.text() == name;
    if (!known) {
      return fail(ctx,
                  head + at + " '" + item.text() +
                      "' is not a known PII type. Valid types: " + joined_pii_types(),
                  needles);
    }
  }
  return {};
}

// A positive-limit key checked only when it is a YAML integer.
Check check_positive_integer(const YamlValue& configuration, std::string_view key,
                             const std::string& head, const std::string& rule,
                             const ValidationContext& ctx) {
  const YamlValue* value = lookup(configuration, key);
  if (value == nullptr || !value->is_int()) return {};
  if (value->is_negative() || value->unsigned_value() == 0) {
    return fail(ctx, head + std::string(key) + " must be > 0", {"plugins:", rule, key});
  }
  return {};
}

Check check_entry(const schema::PluginConfig& plugin, const std::string& rule, std::size_t position,
                  const ValidationContext& ctx) {
  const std::string_view type = schema::spelling(plugin.type);
  const std::string head = prefix(rule, position, type);
  const bool lenient =
      plugin.type == PluginType::SystemPrompt || plugin.type == PluginType::HeaderMutation;
  const YamlValue& configuration = plugin.configuration.untagged();
  if (!configuration.is_mapping()) {
    if (lenient) return {};
    return fail(ctx, head + "configuration must be a mapping", {"plugins:", rule, "configuration"});
  }
  if (auto checked = validate_plugin_bool_field(configuration, rule, type, position, ctx, !lenient);
      !checked) {
    return checked;
  }
  switch (plugin.type) {
    case PluginType::SemanticCache: {
      if (auto checked = validate_plugin_threshold_field(configuration, "similarity_threshold",
                                                         rule, type, position, ctx);
          !checked) {
        return checked;
      }
      const YamlValue* ttl = lookup(configuration, "ttl_seconds");
      if (ttl && (ttl->is_int() || ttl->is_float()) && *ttl->as_f64() < 0) {
        return fail(ctx, head + "ttl_seconds must be >= 0", {"plugins:", rule, "ttl_seconds"});
      }
      return {};
    }
    case PluginType::Jailbreak:
      return validate_plugin_threshold_field(configuration, "threshold", rule, type, position, ctx);
    case PluginType::Pii:
      if (auto checked = validate_plugin_threshold_field(configuration, "threshold", rule, type,
                                                         position, ctx);
          !checked) {
        return checked;
      }
      return check_pii_types(configuration, head, rule, ctx);
    case PluginType::SystemPrompt:
      if (const YamlValue* mode = lookup(configuration, "mode");
          mode && mode->is_string() && !one_of(mode->text(), {"replace", "insert"})) {
        return fail(ctx, head + "mode must be 'replace' or 'insert', got '" + mode->text() + "'",
                    {"plugins:", rule, "mode"});
      }
      return {};
    case PluginType::HeaderMutation:
      return check_header_mutations(configuration, head, rule, ctx);
    case PluginType::Hallucination:
      if (const YamlValue* action = lookup(configuration, "action");
          action && action->is_string() &&
          !one_of(action->text(), {"header", "body", "block", "log"})) {
        return fail(ctx,
                    head + "action must be 'header', 'body', 'block', or 'log', got '" +
                        action->text() + "'",
                    {"plugins:", rule, "action"});
      }
      return {};
    case PluginType::RouterReplay:
      if (auto checked = check_positive_integer(configuration, "max_records", head, rule, ctx);
          !checked) {
        return checked;
      }
      return check_positive_integer(configuration, "max_body_bytes", head, rule, ctx);
  }
  return {};
}

}  // namespace

Check validate_plugin_bool_field(const YamlValue& configuration, const std::string& rule,
                                 std::string_view type, std::size_t position,
                                 const ValidationContext& ctx, bool required) {
  constexpr std::string_view kKey = "enabled";
  const YamlValue* value = configuration.find(kKey);
  if (value == nullptr) {
    if (!required) return {};
    return fail(ctx, prefix(rule, position, type) + "missing required field 'enabled'",
                {"plugins:", rule, kKey});
  }
  if (!value->untagged().is_bool()) {
    return fail(ctx, prefix(rule, position, type) + "enabled must be a boolean",
                {"plugins:", rule, kKey});
  }
  return {};
}

Check validate_plugin_threshold_field(const YamlValue& configuration, std::string_view key,
                                      const std::string& rule, std::string_view type,
                                      std::size_t position, const ValidationContext& ctx) {
  const YamlValue* value = configuration.find(key);
  if (value == nullptr) return {};
  const YamlValue& v = value->untagged();
  const std::string head = prefix(rule, position, type) + std::string(key);
  if (!v.is_int() && !v.is_float()) {
    return fail(ctx, head + " must be a number", {"plugins:", rule, key});
  }
  const double number = *v.as_f64();
  if (!(number >= 0.0 && number <= 1.0)) {  // NaN fails
    return fail(ctx, head + " must be between 0.0 and 1.0", {"plugins:", rule, key});
  }
  return {};
}

Check ensure_plugin_configs(const schema::Config& config, const ValidationContext& ctx) {
  for (const auto& rule : config.rules) {
    for (std::size_t i = 0; i < rule.plugins.size(); ++i) {
      if (auto checked = check_entry(rule.plugins[i], rule.name, i, ctx); !checked) return checked;
    }
  }
  return {};
}

}  // namespace plovrek::config::validator
