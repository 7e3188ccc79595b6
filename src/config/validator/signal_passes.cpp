// The passes of the signal kinds (config/signal_kinds.hpp runs them) and over the references of
// the rules: declared models and signals, condition value kinds.

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <string>

#include "config/signal_kinds.hpp"
#include "config/validator/passes.hpp"
#include "utils/lowercase.hpp"
#include "utils/white_space.hpp"

namespace plovrek::config::validator {
namespace {

using schema::Config;
using utils::is_blank;

// Entries must be lowercase, because ensure_language_signals lowercases the configured code before
// looking it up. The lookup is linear and needs no sorting, but the order still shows, since the
// first entries are quoted in the error message. Keep the size in step with the list: too many
// codes fail to compile, while too few leave empty entries at the end.
constexpr std::array<std::string_view, 71> kSupportedLanguageCodes = {
    "af", "ak", "am", "ar", "az", "be", "bg", "bn", "ca", "cs", "cy", "da", "de", "el", "en",
    "eo", "es", "et", "fa", "fi", "fr", "gu", "he", "hi", "hr", "hu", "hy", "id", "it", "ja",
    "jv", "ka", "km", "kn", "ko", "la", "lt", "lv", "mk", "ml", "mr", "ms", "my", "nb", "ne",
    "nl", "or", "pa", "pl", "pt", "ro", "ru", "si", "sk", "sl", "sn", "sr", "sv", "ta", "te",
    "th", "tk", "tl", "tr", "uk", "ur", "uz", "vi", "yi", "zh", "zu"};

// The first 20 codes, as the invalid-code message lists them.
std::string listed_language_codes() {
  std::string out;
  // Runs from "af" to "fi" with the present order. The array must keep at least 20 entries for
  // this bound to stay in range.
  for (std::size_t i = 0; i < 20; ++i) {
    if (i > 0) out += ", ";
    out += kSupportedLanguageCodes[i];
  }
  return out;
}

// Gives the opening of a message: "Domain signal" and the name math become "Domain signal 'math'".
std::string signal_subject(std::string_view what, const std::string& name) {
  return std::string(what) + " '" + name + "'";
}

bool within_unit_interval(float value) { return value >= 0.0f && value <= 1.0f; }  // NaN fails

// Serves membership tests only; models that share a name collapse into one entry.
std::set<std::string> model_names(const Config& config) {
  std::set<std::string> names;
  for (const auto& model : config.models) names.insert(model.name);
  return names;
}

// Name to kind over the kinds other than fact_check and user_feedback, in table order; a name in
// several kinds keeps the kind visited last.
std::map<std::string, std::string_view> kinds_by_name(const Config& config) {
  // The names are copied, but the string_view values do not own the kind's text and rely on the
  // key they were taken from staying alive.
  std::map<std::string, std::string_view> kinds;
  for_each_signal_kind([&](const auto& kind) {
    // The two callers look up their own signals in this map. If these kinds were included, every
    // fact check or user feedback signal would be found there and reported as conflicting with
    // itself.
    if (kind.key == schema::kFactCheckKind || kind.key == schema::kUserFeedbackKind) return;
    // kind.list is a pointer to member that picks this kind's list out of config.signals.
    // Assigning through operator[] overwrites an earlier kind of the same name.
    for (const auto& signal : config.signals.*kind.list) kinds[signal.name] = kind.key;
  });
  return kinds;
}

}  // namespace

// The name is tested before anything else because the later messages and search terms quote it.
// The first failure ends the pass, so signals are judged in configuration order.
Check ensure_keyword_signals(const Config& config, const ValidationContext& ctx) {
  for (const auto& signal : config.signals.keyword) {
    const std::string& name = signal.name;
    if (is_blank(name))
      return fail(ctx, "Keyword signal name cannot be empty", {"keyword", "name:"});
    const std::string subject = signal_subject("Keyword signal", name);
    if (signal.keywords.empty()) {
      return fail(ctx, subject + " must include at least one keyword", {name, "keywords:"});
    }
    // The reported index counts from zero: the keywords "refund" and " " fail at index 1.
    for (std::size_t i = 0; i < signal.keywords.size(); ++i) {
      if (is_blank(signal.keywords[i])) {
        const std::string index = std::to_string(i);
        return fail(ctx, subject + " keyword at index " + index + " cannot be empty",
                    {name, "keywords:", index});
      }
    }
  }
  return {};
}

// Name, model and threshold are required of every signal; context_window, candidates and
// aggregation_method are tested only when set.
Check ensure_embedding_signals(const Config& config, const ValidationContext& ctx) {
  for (const auto& signal : config.signals.embedding) {
    const std::string& name = signal.name;
    if (is_blank(name)) {
      return fail(ctx, "Embedding signal name cannot be empty", {"embedding", "name:"});
    }
    const std::string subject = signal_subject("Embedding signal", name);
    if (is_blank(signal.model)) {
      return fail(ctx, subject + " must include a model identifier", {name, "model:"});
    }
    if (!within_unit_interval(signal.threshold)) {
      return fail(ctx, subject + " threshold must be between 0.0 and 1.0", {name, "threshold:"});
    }
    // Leaving context_window out is allowed, but an explicit 0 is not.
    if (signal.context_window && *signal.context_window == 0) {
      return fail(ctx, subject + " context_window must be greater than 0",
                  {name, "context_window:"});
    }
    // A missing list and an empty list differ: no candidates at all passes, a list that is present
    // must have at least one entry, and none of its entries may be blank.
    if (signal.candidates) {
      if (signal.candidates->empty()) {
        return fail(ctx, subject + " must include at least one candidate", {name, "candidates:"});
      }
      for (std::size_t i = 0; i < signal.candidates->size(); ++i) {
        if (is_blank((*signal.candidates)[i])) {
          const std::string index = std::to_string(i);
          return fail(ctx, subject + " candidate at index " + index + " cannot be empty",
                      {name, "candidates:", index});
        }
      }
    }
    // An empty list has already failed above, so what this catches is an aggregation_method set
    // with no candidates list at all.
    if (signal.aggregation_method && (!signal.candidates || signal.candidates->empty())) {
      return fail(ctx, subject + " aggregation_method requires non-empty candidates",
                  {name, "aggregation_method:"});
    }
  }
  return {};
}

// One source out of examples, description and mmlu_categories is enough, but whichever lists are
// given must be free of blank entries. The threshold is optional.
Check ensure_domain_signals(const Config& config, const ValidationContext& ctx) {
  for (const auto& signal : config.signals.domain) {
    const std::string& name = signal.name;
    const std::string subject = signal_subject("Domain signal", name);
    // A description of white space counts as absent: with "  " and no examples or categories the
    // signal fails, while one example beside it is enough to get past this test.
    const bool has_description = signal.description && !is_blank(*signal.description);
    // Only whether the lists have entries matters here; a list holding a single blank string gets
    // through and is refused by the loops below.
    if (!has_description && signal.examples.empty() && signal.mmlu_categories.empty()) {
      return fail(ctx, subject + " must include examples, description, or mmlu_categories",
                  {name, "examples:"});
    }
    for (const auto& example : signal.examples) {
      if (is_blank(example)) {
        return fail(ctx, subject + " cannot have empty example phrases", {name, "examples:"});
      }
    }
    for (const auto& category : signal.mmlu_categories) {
      if (is_blank(category)) {
        return fail(ctx, subject + " mmlu_categories cannot contain empty values",
                    {name, "mmlu_categories:"});
      }
    }
    if (signal.threshold && !within_unit_interval(*signal.threshold)) {
      return fail(ctx, subject + " threshold must be between 0.0 and 1.0", {name, "threshold:"});
    }
  }
  return {};
}

Check ensure_language_signals(const Config& config, const ValidationContext& ctx) {
  for (const auto& signal : config.signals.language) {
    if (is_blank(signal.name)) {
      return fail(ctx, "Language signal name cannot be empty", {"language", "name:"});
    }
    if (is_blank(signal.language)) {
      return fail(ctx, "Language signal '" + signal.name + "' must include a language code",
                  {signal.name, "language:"});
    }
    // Trimming and lowercasing apply to the lookup alone: " EN " is found as "en". The
    // configuration keeps its own spelling, and so does the error message, which lets the search
    // terms match the source text.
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

// The value is required: a missing max_tpot fails just as zero or a negative number does, though
// with a different message.
Check ensure_latency_signals(const Config& config, const ValidationContext& ctx) {
  for (const auto& signal : config.signals.latency) {
    if (is_blank(signal.name)) {
      return fail(ctx, "Latency signal name cannot be empty", {"latency", "name:"});
    }
    // This test must come before the comparison below. It guards the dereference, and NaN <= 0 is
    // false, so NaN would otherwise be accepted.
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

Check ensure_preference_signals(const Config& config, const ValidationContext& ctx) {
  std::set<std::string> seen;
  for (const auto& signal : config.signals.preference) {
    if (is_blank(signal.name)) {
      return fail(ctx, "Preference signal name cannot be empty", {"preference", "name:"});
    }
    // insert reports false in second when the name is already in the set, so the later of two
    // equal names triggers the failure. The comparison is exact: "Tone" and "tone" are two names.
    if (!seen.insert(signal.name).second) {
      return fail(ctx, "Duplicate preference signal name: '" + signal.name + "'",
                  {"preference", "name:", signal.name});
    }
  }
  return {};
}

// A fact check name must be unique among its own kind and must not be used by a signal of another
// kind. User feedback is tested first, then the remaining kinds, then duplicates, and the first
// hit decides which message is given.
Check ensure_fact_check_signals(const Config& config, const ValidationContext& ctx) {
  const auto& s = config.signals;
  const auto kinds = kinds_by_name(config);
  // Collected separately because kinds_by_name leaves user_feedback out.
  std::set<std::string> user_feedback;
  for (const auto& signal : s.user_feedback) {
    // Skipping blank names changes no result here, since a blank fact check name fails before it
    // is looked up in this set.
    if (!is_blank(signal.name)) user_feedback.insert(signal.name);
  }

  std::set<std::string> seen;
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
    // Only names free of conflicts get this far, so a name that is both duplicated and taken by
    // another kind is reported as a conflict at its first occurrence.
    if (!seen.insert(name).second) {
      return fail(ctx, "Duplicate fact check signal name: '" + name + "'",
                  {"fact_check", "name:", name});
    }
  }
  return {};
}

// Works like ensure_fact_check_signals but does not look for a clash with fact_check, which
// kinds_by_name omits; that clash is reported by ensure_fact_check_signals. Dropping the test
// there would leave such a pair unnoticed by both passes.
Check ensure_user_feedback_signals(const Config& config, const ValidationContext& ctx) {
  const auto kinds = kinds_by_name(config);
  std::set<std::string> seen;
  for (const auto& signal : config.signals.user_feedback) {
    const std::string& name = signal.name;
    if (is_blank(name)) {
      return fail(ctx, "User feedback signal name cannot be empty", {"user_feedback", "name:"});
    }
    // Although this precedes the conflict test, a name taken by another kind in the map already
    // fails at its first occurrence. The duplicate message therefore appears only for names
    // without such a conflict.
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

// Both settings are optional and pass when unset. A set name must equal a model name exactly; when
// both are wrong, default_model is the one reported.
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

// Within a rule the primary model is tested first, then the fallbacks, then the model_refs, and an
// earlier rule is reported before a later one. Empty fallback and ref lists pass, but the primary
// model is looked up for every rule.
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

// Gathers the keys of all signals first, then looks up each rule's conditions. Signals that no
// rule uses are accepted, and a rule without conditions has nothing to fail.
Check ensure_signal_references(const Config& config, const ValidationContext& ctx) {
  std::set<std::string> keys;
  // Unlike kinds_by_name, this leaves out no kind, so conditions may refer to fact_check and
  // user_feedback signals too.
  for_each_signal_kind([&](const auto& kind) {
    for (const auto& signal : config.signals.*kind.list) {
      // A condition must hold exactly the text signal_key builds from kind and name. Because the
      // kind goes into the key, building it in any other way here would make valid references look
      // unknown.
      keys.insert(schema::signal_key(kind.key, signal.name));
    }
  });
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

// Only the greater-than, less-than and "in" operators place a demand on the value; conditions with
// other operators pass. The operator and value are judged alone, without regard to the kind of
// signal.
Check ensure_condition_value_types(const Config& config, const ValidationContext& ctx) {
  using schema::ConditionOperator;
  for (const auto& rule : config.rules) {
    for (const auto& condition : rule.conditions) {
      const auto& value = condition.value.untagged();
      const ConditionOperator op = condition.operator_;
      // Either numeric form will do, so 5 and 0.5 both pass while a sequence is refused.
      if ((op == ConditionOperator::GreaterThan || op == ConditionOperator::LessThan) &&
          !value.is_int() && !value.is_float()) {
        return fail(ctx,
                    "Routing rule '" + rule.name + "' condition '" + condition.signal +
                        "' requires numeric value for '" + std::string(schema::spelling(op)) + "'",
                    {"operator:", condition.signal});
      }
      // Only the outer shape is tested; the elements of the sequence are not looked at.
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
