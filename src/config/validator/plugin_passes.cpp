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

// Serves both as the accepted set and as the list shown in the message. The count must follow the
// names: too many names do not compile, while too few leave empty entries at the end, which would
// match an empty item and put stray commas in the message.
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

// The comparison is exact, so "Add" is not accepted where "add" is.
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

// Gives null only when `find` does. A tag on the value is looked through, so the type tests that
// follow see the plain value. The pointer leads into `configuration` and is valid only as long as
// that is.
const YamlValue* lookup(const YamlValue& configuration, std::string_view key) {
  const YamlValue* value = configuration.find(key);
  return value ? &value->untagged() : nullptr;
}

// The list is optional, and an empty one passes because the loop has nothing to visit. Each item
// must be a mapping with a `header`; `operation` and `phase` may be absent and are compared with
// their accepted words only when they are strings.
Check check_header_mutations(const YamlValue& configuration, const std::string& head,
                             const std::string& rule, const ValidationContext& ctx) {
  const YamlValue* mutations = lookup(configuration, "mutations");
  if (mutations == nullptr) return {};
  if (!mutations->is_sequence()) {
    return fail(ctx, head + "mutations must be an array",
                {"plugins:", rule, "configuration", "mutations"});
  }
  for (std::size_t i = 0; i < mutations->items().size(); ++i) {
    // The tag is removed before the mapping test, just as `lookup` does for values found by key.
    const YamlValue& item = mutations->items()[i].untagged();
    const std::string index = std::to_string(i);
    const std::string bracketed = "[" + index + "]";
    // For the third item this ends in "mutations[2] ", since indexes count from 0; `head` already
    // names the rule and the plugin.
    const std::string item_head = head + "mutations[" + index + "] ";
    if (!item.is_mapping()) {
      return fail(ctx, item_head + "must be a mapping",
                  {"plugins:", rule, "configuration", "mutations", bracketed});
    }
    const YamlValue* header = lookup(item, "header");
    // The tests run from left to right: a missing header stops at the first, a value of another
    // type at the second, so `text()` is asked only of a string.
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

// An absent key and an empty list both pass. Otherwise each item must be a string equal to one of
// `kPiiTypes`, letter case included, so "person" fails while "PERSON" passes.
Check check_pii_types(const YamlValue& configuration, const std::string& head,
                      const std::string& rule, const ValidationContext& ctx) {
  const YamlValue* allowed = lookup(configuration, "pii_types_allowed");
  if (allowed == nullptr) return {};
  // One needle list serves all failures below, so they are located at the same place and only the
  // message tells which item is meant. It holds views and outlives this statement, so its elements
  // must refer to literals or to strings that live on, such as `rule`, and not to temporaries.
  const Needles needles = {"plugins:", rule, "configuration", "pii_types_allowed"};
  if (!allowed->is_sequence())
    return fail(ctx, head + "pii_types_allowed must be an array", needles);
  for (std::size_t i = 0; i < allowed->items().size(); ++i) {
    const YamlValue& item = allowed->items()[i].untagged();
    const std::string at = "pii_types_allowed[" + std::to_string(i) + "]";
    if (!item.is_string()) return fail(ctx, head + at + " must be a string", needles);
    bool known = false;
    for (std::string_view name : kPiiTypes) known = known || item.text() == name;
    // The message lists all accepted names, so the reader can correct the item without looking
    // them up.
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
  // The sign is tested first, so `unsigned_value()` is asked only of integers that are not
  // negative. -5 fails on the first test and 0 on the second; 1 is the smallest value that passes.
  if (value->is_negative() || value->unsigned_value() == 0) {
    return fail(ctx, head + std::string(key) + " must be > 0", {"plugins:", rule, key});
  }
  return {};
}

// One plugin entry under check: its configuration (a mapping), the message head
// ("Rule 'r1' plugin[0] (pii): ") and what the field checks name.
struct Entry {
  // The references and the `type` view borrow from check_entry's arguments and locals, so an Entry
  // must not be kept beyond the call it is passed to.
  const YamlValue& configuration;
  const std::string& head;
  const std::string& rule;
  std::string_view type;
  // The zero-based index of the entry in its rule's plugin list, as it appears in the message
  // head.
  std::size_t position;
  const ValidationContext& ctx;
};

// The threshold is judged before the lifetime, so when both are wrong the threshold is reported.
// Both keys may be absent.
Check check_semantic_cache(const Entry& e) {
  if (auto checked = validate_plugin_threshold_field(e.configuration, "similarity_threshold",
                                                     e.rule, e.type, e.position, e.ctx);
      !checked) {
    return checked;
  }
  const YamlValue* ttl = lookup(e.configuration, "ttl_seconds");
  // `as_f64()` returns an optional, and the type test in front is what allows it to be
  // dereferenced. A ttl of 0 passes and -1 fails; a value that is not a number is not judged here.
  if (ttl && (ttl->is_int() || ttl->is_float()) && *ttl->as_f64() < 0) {
    return fail(e.ctx, e.head + "ttl_seconds must be >= 0", {"plugins:", e.rule, "ttl_seconds"});
  }
  return {};
}

Check check_jailbreak(const Entry& e) {
  return validate_plugin_threshold_field(e.configuration, "threshold", e.rule, e.type, e.position,
                                         e.ctx);
}

// The type list is examined only once the threshold has passed.
Check check_pii(const Entry& e) {
  if (auto checked = validate_plugin_threshold_field(e.configuration, "threshold", e.rule, e.type,
                                                     e.position, e.ctx);
      !checked) {
    return checked;
  }
  return check_pii_types(e.configuration, e.head, e.rule, e.ctx);
}

// `mode` is optional, and it is compared with the two accepted words only when it is a string.
Check check_system_prompt(const Entry& e) {
  if (const YamlValue* mode = lookup(e.configuration, "mode");
      mode && mode->is_string() && !one_of(mode->text(), {"replace", "insert"})) {
    return fail(e.ctx, e.head + "mode must be 'replace' or 'insert', got '" + mode->text() + "'",
                {"plugins:", e.rule, "mode"});
  }
  return {};
}

Check check_header_mutation(const Entry& e) {
  return check_header_mutations(e.configuration, e.head, e.rule, e.ctx);
}

// Like the mode of a system prompt, `action` may be absent; a string must be one of the four words
// exactly.
Check check_hallucination(const Entry& e) {
  if (const YamlValue* action = lookup(e.configuration, "action");
      action && action->is_string() &&
      !one_of(action->text(), {"header", "body", "block", "log"})) {
    return fail(
        e.ctx,
        e.head + "action must be 'header', 'body', 'block', or 'log', got '" + action->text() + "'",
        {"plugins:", e.rule, "action"});
  }
  return {};
}

// Both limits are optional. `max_records` is judged first, so it is the one reported when both are
// zero or negative.
Check check_router_replay(const Entry& e) {
  if (auto checked = check_positive_integer(e.configuration, "max_records", e.head, e.rule, e.ctx);
      !checked) {
    return checked;
  }
  return check_positive_integer(e.configuration, "max_body_bytes", e.head, e.rule, e.ctx);
}

// The plugin types as validation sees them, one row each in `PluginType` order.
struct PluginKind {
  // Not used to find the row, since check_entry goes by index; it is there so that the assertion
  // below the table can prove the order.
  PluginType type;
  // Whether a configuration that is not a mapping passes as it is and `enabled` may be absent.
  bool lenient;
  // The checks of the type's own settings, after `enabled`; null: none.
  Check (*check)(const Entry&);
};

// The enumerator's value is the row index: the entry for `Pii` stands third, so its value must be
// 2. Only the two lenient rows accept a configuration that is not a mapping or that lacks
// `enabled`.
constexpr PluginKind kPluginKinds[] = {
    {PluginType::SemanticCache, false, check_semantic_cache},
    {PluginType::Jailbreak, false, check_jailbreak},
    {PluginType::Pii, false, check_pii},
    {PluginType::SystemPrompt, true, check_system_prompt},
    {PluginType::HeaderMutation, true, check_header_mutation},
    {PluginType::Hallucination, false, check_hallucination},
    {PluginType::RouterReplay, false, check_router_replay},
};
// Stops the build when the number of plugin type spellings and the number of rows differ, for
// instance when a type is added without a row; check_entry could otherwise index past the end.
static_assert(std::size(kPluginKinds) == schema::kPluginTypeSpellings.size());
// Equal lengths do not prove the order. With the rows of `Jailbreak` and `Pii` swapped, index 1
// would hold the value 2, the lambda would return false and the build would stop.
static_assert([] {
  for (std::size_t i = 0; i < std::size(kPluginKinds); ++i) {
    if (static_cast<std::size_t>(kPluginKinds[i].type) != i) return false;
  }
  return true;
}());

// Takes one entry through three stages: the configuration's shape, the `enabled` field, then the
// settings of its type. Each stage relies on the one before, and the first failure is returned.
Check check_entry(const schema::PluginConfig& plugin, const std::string& rule, std::size_t position,
                  const ValidationContext& ctx) {
  const PluginKind& kind = kPluginKinds[static_cast<std::size_t>(plugin.type)];
  const std::string_view type = schema::spelling(plugin.type);
  const std::string head = prefix(rule, position, type);
  const YamlValue& configuration = plugin.configuration.untagged();
  // This has to come before the field checks, which look up keys and expect a mapping. For a
  // lenient type the entry is accepted here, with nothing further examined.
  if (!configuration.is_mapping()) {
    if (kind.lenient) return {};
    return fail(ctx, head + "configuration must be a mapping", {"plugins:", rule, "configuration"});
  }
  // Leniency is passed on inverted as `required`: a lenient type may omit `enabled`, but a value
  // that is present must still be a boolean.
  if (auto checked =
          validate_plugin_bool_field(configuration, rule, type, position, ctx, !kind.lenient);
      !checked) {
    return checked;
  }
  // Lets a row leave `check` null for a type without settings of its own; calling through a null
  // pointer would be undefined.
  if (kind.check == nullptr) return {};
  return kind.check(Entry{configuration, head, rule, type, position, ctx});
}

}  // namespace

// Only absence depends on `required`; a value of the wrong type fails either way. A quoted "true"
// is a YAML string and so does not count as a boolean.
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

// Shared by the plugin types that have a threshold, under whichever key they use. An absent key
// passes. Integers are accepted beside floats, so 0 and 1 pass as the ends of the range, while 2
// and -0.1 fail.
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
  // The type test above must stay in front: it is what allows the optional from `as_f64()` to be
  // dereferenced.
  const double number = *v.as_f64();
  if (!(number >= 0.0 && number <= 1.0)) {  // NaN fails
    return fail(ctx, head + " must be between 0.0 and 1.0", {"plugins:", rule, key});
  }
  return {};
}

// The index is passed along with the rule's name because a rule may hold several plugins, and the
// message needs both to tell them apart.
Check ensure_plugin_configs(const schema::Config& config, const ValidationContext& ctx) {
  for (const auto& rule : config.rules) {
    for (std::size_t i = 0; i < rule.plugins.size(); ++i) {
      if (auto checked = check_entry(rule.plugins[i], rule.name, i, ctx); !checked) return checked;
    }
  }
  return {};
}

}  // namespace plovrek::config::validator
