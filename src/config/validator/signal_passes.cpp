// Passes over the signal catalog and the references of the rules: language codes, latency
// bounds, the classifier-backed names, declared models and signals, condition value kinds.

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <string>

#include "config/validator/passes.hpp"
#include "utils/lowercase.hpp"
#include "utils/white_space.hpp"

namespace plovrek::config::validator {
namespace {

using schema::Config;
using utils::is_blank;

constexpr std::array<std::string_view, 71> kSupportedLanguageCodes = {
    "af", "ak", "am", "ar", "az", "be", "bg", "bn", "ca", "cs", "cy", "da", "de", "el", "en",
    "eo", "es", "et", "fa", "fi", "fr", "gu", "he", "hi", "hr", "hu", "hy", "id", "it", "ja",
    "jv", "ka", "km", "kn", "ko", "la", "lt", "lv", "mk", "ml", "mr", "ms", "my", "nb", "ne",
    "nl", "or", "pa", "pl", "pt", "ro", "ru", "si", "sk", "sl", "sn", "sr", "sv", "ta", "te",
    "th", "tk", "tl", "tr", "uk", "ur", "uz", "vi", "yi", "zh", "zu"};

// The first 20 codes, as the invalid-code message lists them.
std::string listed_language_codes() {
  std::string out;
  for (std::size_t i = 0; i < 20; ++i) {
    if (i > 0) out += ", ";
    out += kSupportedLanguageCodes[i];
  }
  return out;
}

std::set<std::string> model_names(const Config& config) {
  std::set<std::string> names;
  for (const auto& model : config.models) names.insert(model.name);
  return names;
}

}  // namespace

Check ensure_language_signals(const Config& config, const ValidationContext& ctx) {
  for (const auto& signal : config.signals.language) {
    if (is_blank(signal.name)) {
      return fail(ctx, "Language signal name cannot be empty", {"language", "name:"});
    }
    if (is_blank(signal.language)) {
      return fail(ctx, "Language signal '" + signal.name + "' must include a language code",
                  {signal.name, "language:"});
    }
    const std::string code = utils::to_lower_full(utils::trim_white_space(signal.language));
    if (std::find(kSupportedLanguageCodes.begin(), kSupportedLanguageCodes.end(), code) ==
        kSupportedLanguageCodes.end()) {
      return fail(ctx,
                  "Language signal '" + signal.name + "' has invalid language code '" +
                      signal.language + "'. Supported codes: " + listed_language_codes(),
                  {signal.name, "language:", signal.language});
    }
  }
  return {};
}

Check ensure_latency_signals(const Config& config, const ValidationContext& ctx) {
  for (const auto& signal : config.signals.latency) {
    if (is_blank(signal.name)) {
      return fail(ctx, "Latency signal name cannot be empty", {"latency", "name:"});
    }
    if (!signal.max_tpot || std::isnan(*signal.max_tpot)) {
      return fail(ctx, "Latency signal '" + signal.name + "' must have max_tpot > 0",
                  {signal.name, "max_tpot:"});
    }
    if (*signal.max_tpot <= 0) {
      return fail(ctx, "Latency signal '" + signal.name + "' max_tpot must be greater than 0",
                  {signal.name, "max_tpot:"});
    }
  }
  return {};
}

Check ensure_stub_signals(const Config& config, const ValidationContext& ctx) {
  const auto& s = config.signals;
  std::set<std::string> seen;
  for (const auto& signal : s.preference) {
    if (is_blank(signal.name)) {
      return fail(ctx, "Preference signal name cannot be empty", {"preference", "name:"});
    }
    if (!seen.insert(signal.name).second) {
      return fail(ctx, "Duplicate preference signal name: '" + signal.name + "'",
                  {"preference", "name:", signal.name});
    }
  }

  // Name to kind over six kinds; a name in several kinds keeps the kind visited last.
  std::map<std::string, std::string_view> kinds;
  auto enter = [&](const auto& list, std::string_view kind) {
    for (const auto& signal : list) kinds[signal.name] = kind;
  };
  enter(s.keyword, schema::kKeywordKind);
  enter(s.embedding, schema::kEmbeddingKind);
  enter(s.domain, schema::kDomainKind);
  enter(s.language, schema::kLanguageKind);
  enter(s.latency, schema::kLatencyKind);
  enter(s.preference, schema::kPreferenceKind);

  std::set<std::string> user_feedback;
  for (const auto& signal : s.user_feedback) {
    if (!is_blank(signal.name)) user_feedback.insert(signal.name);
  }

  seen.clear();
  for (const auto& signal : s.fact_check) {
    const std::string& name = signal.name;
    if (is_blank(name)) {
      return fail(ctx, "Fact check signal name cannot be empty", {"fact_check", "name:"});
    }
    if (user_feedback.contains(name)) {
      return fail(
          ctx, "Fact check signal name '" + name + "' conflicts with existing user_feedback signal",
          {"fact_check", "name:", name});
    }
    if (auto kind = kinds.find(name); kind != kinds.end()) {
      return fail(ctx,
                  "Fact check signal name '" + name + "' conflicts with existing " +
                      std::string(kind->second) + " signal",
                  {"fact_check", "name:", name});
    }
    if (!seen.insert(name).second) {
      return fail(ctx, "Duplicate fact check signal name: '" + name + "'",
                  {"fact_check", "name:", name});
    }
  }

  seen.clear();
  for (const auto& signal : s.user_feedback) {
    const std::string& name = signal.name;
    if (is_blank(name)) {
      return fail(ctx, "User feedback signal name cannot be empty", {"user_feedback", "name:"});
    }
    if (!seen.insert(name).second) {
      return fail(ctx, "Duplicate user feedback signal name: '" + name + "'",
                  {"user_feedback", "name:", name});
    }
    if (auto kind = kinds.find(name); kind != kinds.end()) {
      return fail(ctx,
                  "User feedback signal name '" + name + "' conflicts with existing " +
                      std::string(kind->second) + " signal",
                  {"user_feedback", "name:", name});
    }
  }
  return {};
}

Check ensure_default_model(const Config& config, const ValidationContext& ctx) {
  const std::set<std::string> models = model_names(config);
  if (const auto& name = config.defaults.default_model; name && !models.contains(*name)) {
    return fail(ctx, "Default model '" + *name + "' does not match any configured model",
                {"default_model", *name});
  }
  if (const auto& name = config.defaults.preference_model; name && !models.contains(*name)) {
    return fail(ctx, "Preference model '" + *name + "' does not match any configured model",
                {"preference_model", *name});
  }
  return {};
}

Check ensure_rule_model_references(const Config& config, const ValidationContext& ctx) {
  const std::set<std::string> models = model_names(config);
  for (const auto& rule : config.rules) {
    const auto& action = rule.action;
    if (!models.contains(action.primary_model)) {
      return fail(ctx,
                  "Routing rule '" + rule.name + "' references unknown primary_model '" +
                      action.primary_model + "'",
                  {"primary_model", action.primary_model});
    }
    for (const auto& fallback : action.fallback_models) {
      if (!models.contains(fallback)) {
        return fail(
            ctx,
            "Routing rule '" + rule.name + "' references unknown fallback model '" + fallback + "'",
            {"fallback_models", fallback});
      }
    }
    for (const auto& ref : action.model_refs) {
      if (!models.contains(ref.model)) {
        return fail(ctx,
                    "Routing rule '" + rule.name + "' references unknown model '" + ref.model +
                        "' in model_refs",
                    {"model_refs", ref.model});
      }
    }
  }
  return {};
}

Check ensure_signal_references(const Config& config, const ValidationContext& ctx) {
  const auto& s = config.signals;
  std::set<std::string> keys;
  auto enter = [&](const auto& list, std::string_view kind) {
    for (const auto& signal : list) keys.insert(schema::signal_key(kind, signal.name));
  };
  enter(s.keyword, schema::kKeywordKind);
  enter(s.embedding, schema::kEmbeddingKind);
  enter(s.domain, schema::kDomainKind);
  enter(s.language, schema::kLanguageKind);
  enter(s.latency, schema::kLatencyKind);
  enter(s.preference, schema::kPreferenceKind);
  enter(s.fact_check, schema::kFactCheckKind);
  enter(s.user_feedback, schema::kUserFeedbackKind);
  for (const auto& rule : config.rules) {
    for (const auto& condition : rule.conditions) {
      if (!keys.contains(condition.signal)) {
        return fail(
            ctx,
            "Routing rule '" + rule.name + "' references unknown signal '" + condition.signal + "'",
            {condition.signal, "signals:"});
      }
    }
  }
  return {};
}

Check ensure_condition_value_types(const Config& config, const ValidationContext& ctx) {
  using schema::ConditionOperator;
  for (const auto& rule : config.rules) {
    for (const auto& condition : rule.conditions) {
      const auto& value = condition.value.untagged();
      const ConditionOperator op = condition.operator_;
      if ((op == ConditionOperator::GreaterThan || op == ConditionOperator::LessThan) &&
          !value.is_int() && !value.is_float()) {
        return fail(ctx,
                    "Routing rule '" + rule.name + "' condition '" + condition.signal +
                        "' requires numeric value for '" + std::string(schema::spelling(op)) + "'",
                    {"operator:", condition.signal});
      }
      if (op == ConditionOperator::In && !value.is_sequence()) {
        return fail(ctx,
                    "Routing rule '" + rule.name + "' condition '" + condition.signal +
                        "' requires array value for 'in'",
                    {"operator:", condition.signal});
      }
    }
  }
  return {};
}

}  // namespace plovrek::config::validator
