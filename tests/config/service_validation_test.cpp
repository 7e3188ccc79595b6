/*
 * Runs complete configuration documents through validation and compares the outcome, which is
 * either "valid" or the position and text of one error. Cases start from the ok.yaml fixture and
 * append a section or replace a line, so the expected positions depend on that file's line layout.
 * Documents with several problems fix the order of the checks, since a single error is reported.
 * The persistence cases look at the real file system and therefore use a test fixture that builds
 * and removes a directory tree.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/config/load_support.hpp"

namespace plovrek::config::validator {
namespace {

using testing::expect_outcomes;
using testing::read_config_fixture;
using testing::validation_outcome;

// ok.yaml (21 lines) with text appended from line 22 on.
std::string ok_plus(const std::string& appended) {
  // The appended text starts a new top-level section, so errors in it are expected at 22:1, the
  // position of its key.
  return read_config_fixture("ok.yaml") + appended;
}

// ok.yaml with `replacement` in place of line `line`.
std::string ok_with(int line, const std::string& replacement) {
  const std::string ok = read_config_fixture("ok.yaml");
  std::string out;
  std::size_t start = 0;
  for (int n = 1; start < ok.size(); ++n) {
    // Relies on the file ending in a newline, so that a line end is found each time and start
    // reaches the file size after the last line.
    const std::size_t end = ok.find('\n', start);
    out += n == line ? replacement : ok.substr(start, end - start);
    out += '\n';
    start = end + 1;
  }
  return out;
}

// ok.yaml with plugins on r1 (line 15 is its priority).
std::string with_plugins(const std::string& plugins) {
  return ok_with(15, "    priority: 10\n    plugins: " + plugins);
}

// Bounds are inclusive: a ratio of 0.5 passes and 0.51 fails, a concurrency of 1024 passes and
// 1025 fails, and a budget may be 100 to 300000. Negative zero compares equal to zero and passes.
// NaN compares false with everything, so the check has to refuse whatever isn't inside the range,
// not just what lies below or above it.
TEST(ServicePasses, DefaultsRanges) {
  // The rows with several zeros fix the order within the section: model cache capacity first, then
  // semantic cache entries, then concurrency.
  expect_outcomes({
      {ok_plus("defaults: {context_headroom_ratio: 0.51}\n"),
       "22:1: defaults.context_headroom_ratio must be between 0.0 and 0.5 (got 0.51)"},
      {ok_plus("defaults: {context_headroom_ratio: 0.5}\n"), "valid"},
      {ok_plus("defaults: {context_headroom_ratio: -0.0}\n"), "valid"},
      {ok_plus("defaults: {context_headroom_ratio: .nan}\n"),
       "22:1: defaults.context_headroom_ratio must be between 0.0 and 0.5 (got NaN)"},
      {ok_plus("defaults: {context_headroom_ratio: 1}\n"),
       "22:1: defaults.context_headroom_ratio must be between 0.0 and 0.5 (got 1)"},
      {ok_plus("defaults: {max_inference_concurrency: 1025}\n"),
       "22:1: defaults.max_inference_concurrency must be <= 1024 (got 1025)"},
      {ok_plus("defaults: {max_inference_concurrency: 1024}\n"), "valid"},
      {ok_plus("defaults: {max_inference_concurrency: 0}\n"),
       "22:1: defaults.max_inference_concurrency must be greater than 0"},
      {ok_plus("defaults: {model_cache_max_capacity: 0, semantic_cache_max_entries: 0, "
               "max_inference_concurrency: 0}\n"),
       "22:1: defaults.model_cache_max_capacity must be greater than 0"},
      {ok_plus("defaults: {semantic_cache_max_entries: 0, max_inference_concurrency: 0}\n"),
       "22:1: defaults.semantic_cache_max_entries must be greater than 0"},
      {ok_plus("defaults: {preference_classification_budget_ms: 99}\n"),
       "22:1: defaults.preference_classification_budget_ms must be between 100 and 300000 (got "
       "99)"},
      {ok_plus("defaults: {preference_classification_budget_ms: 300001}\n"),
       "22:1: defaults.preference_classification_budget_ms must be between 100 and 300000 (got "
       "300001)"},
      {ok_plus("defaults: {preference_classification_budget_ms: 100}\n"), "valid"},
      {ok_plus("defaults: {preference_classification_budget_ms: 300000}\n"), "valid"},
  });
}

// The same 0 to 1 range applies to the tradeoff in the defaults and in both algorithms, but rule
// errors are located at the rule. The value 1.0000001 stays above 1 even after rounding to float,
// where the next number after 1 is about 1.00000012.
TEST(ServicePasses, TradeoffsAndBaseline) {
  const std::string ratings_rules =
      "      primary_model: large\n      model_refs: [large]\n      algorithm: {type: ratings, "
      "ratings: {cost_quality_tradeoff: 2}}";
  // The baseline model name is matched with case, so 'Large' is unknown. The model 'large' exists
  // but lacks pricing, which is a separate error. An empty pricing mapping is enough to count as
  // configured, as the last row shows.
  expect_outcomes({
      {ok_plus("defaults: {cost_quality_tradeoff: 1.0}\n"), "valid"},
      {ok_plus("defaults: {cost_quality_tradeoff: 0}\n"), "valid"},
      {ok_plus("defaults: {cost_quality_tradeoff: 1.0000001}\n"),
       "22:1: defaults.cost_quality_tradeoff must be between 0.0 and 1.0"},
      {ok_plus("defaults: {cost_quality_tradeoff: .nan}\n"),
       "22:1: defaults.cost_quality_tradeoff must be between 0.0 and 1.0"},
      {ok_with(21, ratings_rules),
       "14:11: Rule 'r1' ratings.cost_quality_tradeoff must be between 0.0 and 1.0"},
      {ok_with(21,
               "      primary_model: large\n      model_refs: [large]\n      algorithm: {type: "
               "confidence, confidence: {threshold: 0.5, cost_quality_tradeoff: -.inf}}"),
       "14:11: Rule 'r1' confidence.cost_quality_tradeoff must be between 0.0 and 1.0"},
      {ok_plus("defaults: {cost_baseline_model: Large}\n"),
       "22:1: cost_baseline_model 'Large' does not reference a configured model"},
      {ok_plus("defaults: {cost_baseline_model: large}\n"),
       "22:1: cost_baseline_model 'large' has no pricing configured"},
      {ok_with(3, "  - name: small\n    pricing: {}") + "defaults: {cost_baseline_model: small}\n",
       "valid"},
  });
}

// A name or path made only of blanks counts as empty. With both blank, model_id is reported first.
// The threshold range is inclusive and infinity is refused, while NaN passes, unlike in the
// defaults section.
TEST(ServicePasses, Classifier) {
  auto classifier = [](const std::string& fields) {
    return ok_plus("classifier:\n  category_model: {" + fields + "}\n");
  };
  expect_outcomes({
      {classifier("model_id: m, category_mapping_path: p, threshold: 1"), "valid"},
      {classifier("model_id: m, category_mapping_path: p, threshold: 0"), "valid"},
      {classifier("model_id: m, category_mapping_path: p, threshold: .nan"), "valid"},
      {classifier("model_id: m, category_mapping_path: p, threshold: 1.5"),
       "22:1: Classifier category_model.threshold must be in range [0.0, 1.0], got 1.5"},
      {classifier("model_id: m, category_mapping_path: p, threshold: 2"),
       "22:1: Classifier category_model.threshold must be in range [0.0, 1.0], got 2"},
      {classifier("model_id: m, category_mapping_path: p, threshold: .inf"),
       "22:1: Classifier category_model.threshold must be in range [0.0, 1.0], got inf"},
      {classifier("model_id: ' ', category_mapping_path: ''"),
       "22:1: Classifier category_model.model_id cannot be empty"},
      {classifier("model_id: m, category_mapping_path: ' '"),
       "22:1: Classifier category_model.category_mapping_path cannot be empty"},
      {ok_plus("classifier: {}\n"), "valid"},
  });
}

// Gives each test its own directory tree, with the process ID and test name in its path, and
// builds documents whose persistence path can point into it.
class PersistencePass : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("plovrek-persist-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_);
  }
  void TearDown() override {
    // The non-throwing overloads are needed because not every test creates the `ro` directory, and
    // changing the permissions of a missing path is an error.
    std::error_code ec;
    // Write permission comes back first, since entries can't be removed from a directory that its
    // owner may not write to.
    std::filesystem::permissions(root_ / "ro", std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }
  std::string persistence(const std::string& path, bool enabled = true,
                          const std::string& extra = "") {
    // The path goes in double quotes so that leading, trailing and lone blanks survive parsing.
    // Extra text must be indented by two spaces and end with a newline to remain part of the
    // section.
    return ok_plus("persistence:\n  enabled: " + std::string(enabled ? "true" : "false") +
                   "\n  path: \"" + path + "\"\n" + extra);
  }
  std::filesystem::path root_;
};

TEST_F(PersistencePass, DirectoryChecks) {
  std::filesystem::create_directories(root_ / "ro");
  // The directory can be listed and entered by everybody but written by nobody, which separates
  // the "not writable" case from the "not accessible" one.
  std::filesystem::permissions(
      root_ / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                        std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                        std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
  // Serves as a parent that exists but isn't a directory.
  std::ofstream(root_ / "file.txt") << "x";
  const std::string missing = (root_ / "missing" / "dir").string();
  // Only the parent directory is examined; the database file itself need not exist. Blanks around
  // the path are ignored, and a bare file name means the current directory. A blank path is
  // reported ahead of a zero flush interval. With persistence disabled none of this is checked, so
  // an empty path, a zero interval and a missing directory are all accepted.
  expect_outcomes({
      {persistence((root_ / "usage.db").string()), "valid"},
      {persistence(" " + (root_ / "usage.db").string() + " "), "valid"},
      {persistence("usage.db"), "valid"},  // the current directory
      {persistence(missing + "/usage.db"), "22:1: persistence.path parent directory '" + missing +
                                               "' is not accessible: " + std::strerror(ENOENT) +
                                               " (os error 2)"},
      {persistence((root_ / "file.txt" / "usage.db").string()),
       "22:1: persistence.path parent '" + (root_ / "file.txt").string() + "' is not a directory"},
      {persistence((root_ / "ro" / "usage.db").string()),
       "22:1: persistence.path parent directory '" + (root_ / "ro").string() + "' is not writable"},
      {persistence("   ", true, "  flush_interval_seconds: 0\n"),
       "22:1: persistence.path cannot be empty when persistence is enabled"},
      {persistence((root_ / "usage.db").string(), true, "  flush_interval_seconds: 0\n"),
       "22:1: persistence.flush_interval_seconds must be greater than 0"},
      {persistence("", false, "  flush_interval_seconds: 0\n"), "valid"},
      {persistence(missing + "/usage.db", false), "valid"},
  });
}

// Goes through load_config itself to check the complete rendered line, including the exit code and
// the file name "F" placed before the position.
TEST_F(PersistencePass, DoneWhenLine) {
  auto loaded = load_config(persistence("/nonexistent/dir/usage.db"), "F");
  ASSERT_FALSE(loaded.has_value());
  const std::string line = testing::rendered_validate_error(loaded.error());
  // The text between this prefix and the error number comes from the operating system, so only the
  // beginning and the end of the line are compared.
  const std::string start =
      "Error (code: 1): F:22:1: Validation error: persistence.path parent directory "
      "'/nonexistent/dir' is not accessible: ";
  EXPECT_EQ(line.substr(0, start.size()), start);
  EXPECT_TRUE(line.ends_with("(os error 2)")) << line;
}

// The provider name is compared without regard to case but isn't trimmed: `OpenRouter` is accepted
// and ' openrouter' is not. Provider support is checked before the fields, so a bad sort on a
// model without a provider reports the provider.
TEST(ProviderRoutingPass, Checks) {
  // The provider argument is either empty or a whole line with its own indentation and newline,
  // because the routing key follows directly.
  auto block = [](const std::string& provider, const std::string& routing) {
    return ok_with(3, "  - name: small\n" + provider + "    provider_routing: " + routing);
  };
  // Rows about a single routing field need a supported provider; otherwise the provider error
  // would hide the one being tested.
  const std::string open = "    provider: openrouter\n";
  // Column 11 is where the value begins in `  - name: small`, so the error points to the model's
  // name and not to the routing block.
  const std::string at = "3:11: Model 'small' ";
  // Declaring `only` together with `ignore` is a conflict even when `only` is an empty list. For
  // max_price, a tagged mapping counts as no mapping, though a tagged number is accepted as a
  // price. Keys must be `prompt` or `completion`, and the integer key 1 is shown by a placeholder
  // because it has no text. Zero is a legal price; negative numbers, infinity and quoted numbers
  // are not.
  expect_outcomes({
      {block(open, "{sort: Price}"),
       at + "has invalid provider_routing.sort 'Price'. Valid values: price, throughput, latency"},
      {block("", "{sort: Price}"),
       at + "declares provider_routing but its provider is '<unset>'. provider_routing is only "
            "supported for: openrouter"},
      {block("    provider: ' openrouter'\n", "{sort: price}"),
       at + "declares provider_routing but its provider is ' openrouter'. provider_routing is only "
            "supported for: openrouter"},
      {block("    provider: OpenRouter\n", "{allow_fallbacks: false}"), "valid"},
      {block(open, "{}"),
       at + "declares an empty provider_routing block, so no provider preference would be sent "
            "upstream. Set a field or remove the block."},
      {block(open, "{only: [], ignore: [a]}"),
       at + "sets both provider_routing.only and provider_routing.ignore. Use one or the other."},
      {block(open, "{order: []}"), at + "has an empty provider_routing.order list. Omit the field "
                                        "instead of declaring it empty."},
      {block(open, "{quantizations: [int8, '  ']}"),
       at + "has a blank entry in provider_routing.quantizations."},
      {block(open, "{max_price: 0}"),
       at + "has a non-mapping provider_routing.max_price. Use a mapping of price dimension "
            "(prompt, completion) to a non-negative number."},
      {block(open, "{max_price: !t {prompt: 1}}"),
       at + "has a non-mapping provider_routing.max_price. Use a mapping of price dimension "
            "(prompt, completion) to a non-negative number."},
      {block(open, "{max_price: {}}"), at + "has an empty provider_routing.max_price. Omit the "
                                            "field instead of declaring it empty."},
      {block(open, "{max_price: {request: 1}}"),
       at + "has an unknown provider_routing.max_price dimension 'request'. Valid dimensions: "
            "prompt, completion"},
      {block(open, "{max_price: {1: 1}}"),
       at + "has an unknown provider_routing.max_price dimension '<non-string key>'. Valid "
            "dimensions: prompt, completion"},
      {block(open, "{max_price: {prompt: -1}}"),
       at + "has an invalid provider_routing.max_price.prompt. Each price must be a non-negative "
            "number."},
      {block(open, "{max_price: {completion: '1'}}"),
       at + "has an invalid provider_routing.max_price.completion. Each price must be a "
            "non-negative number."},
      {block(open, "{max_price: {prompt: .inf}}"),
       at + "has an invalid provider_routing.max_price.prompt. Each price must be a non-negative "
            "number."},
      {block(open, "{max_price: {prompt: 0, completion: !p 2.5}}"), "valid"},
  });
}

// The rules differ by plugin type. A jailbreak entry must state `enabled`, while system_prompt
// accepts an empty mapping. A configuration that isn't a mapping is refused for pii but let
// through for header_mutation and system_prompt.
TEST(PluginPass, EntriesAndFields) {
  // Each row completes this prefix with the plugin's zero-based index and type, so `1]
  // (jailbreak)` means the second plugin of the rule.
  const std::string at = "14:11: Rule 'r1' plugin[";
  // The names are matched with case, which is why `email_address` is refused and this list is
  // shown.
  const std::string pii_types =
      "Valid types: EMAIL_ADDRESS, PHONE_NUMBER, US_SSN, CREDIT_CARD, IP_ADDRESS, IBAN_CODE, "
      "STREET_ADDRESS, PERSON, DOMAIN_NAME, DATE_TIME, AGE, US_DRIVER_LICENSE, ZIP_CODE, "
      "ORGANIZATION";
  // Strictness varies by field. A quoted threshold is refused, but a quoted ttl_seconds passes,
  // and only a negative number fails there. An unquoted `yes` is read as a string, so it isn't a
  // boolean. For router_replay, the limits are checked even when the plugin is disabled, and
  // integers of zero or less are refused while 0.0 passes. A blank header and a numeric one give
  // the same message. In a list, the index in the message is that of the first bad element.
  expect_outcomes({
      {with_plugins("[{type: jailbreak, configuration: {}}]"),
       at + "0] (jailbreak): missing required field 'enabled'"},
      {with_plugins(
           "[{type: pii, configuration: {enabled: true, pii_types_allowed: [email_address]}}]"),
       at + "0] (pii): pii_types_allowed[0] 'email_address' is not a known PII type. " + pii_types},
      {with_plugins("[{type: system_prompt, configuration: {}}]"), "valid"},
      {with_plugins("[{type: header_mutation, configuration: [x]}, {type: system_prompt, "
                    "configuration: text}]"),
       "valid"},
      {with_plugins("[{type: pii, configuration: [x]}]"),
       at + "0] (pii): configuration must be a mapping"},
      {with_plugins("[{type: system_prompt, configuration: {enabled: yes}}]"),
       at + "0] (system_prompt): enabled must be a boolean"},
      {with_plugins("[{type: hallucination, configuration: {enabled: !b true, action: block}}]"),
       "valid"},
      {with_plugins("[{type: jailbreak, configuration: {enabled: true, threshold: 0}}, {type: "
                    "jailbreak, configuration: {enabled: true, threshold: 1.01}}]"),
       at + "1] (jailbreak): threshold must be between 0.0 and 1.0"},
      {with_plugins("[{type: jailbreak, configuration: {enabled: true, threshold: -0.1}}]"),
       at + "0] (jailbreak): threshold must be between 0.0 and 1.0"},
      {with_plugins("[{type: jailbreak, configuration: {enabled: true, threshold: .nan}}]"),
       at + "0] (jailbreak): threshold must be between 0.0 and 1.0"},
      {with_plugins("[{type: pii, configuration: {enabled: true, threshold: '0.5'}}]"),
       at + "0] (pii): threshold must be a number"},
      {with_plugins("[{type: semantic-cache, configuration: {enabled: true, similarity_threshold: "
                    "1, ttl_seconds: 0}}]"),
       "valid"},
      {with_plugins("[{type: semantic-cache, configuration: {enabled: true, ttl_seconds: 0.5}}]"),
       "valid"},
      {with_plugins("[{type: semantic-cache, configuration: {enabled: true, ttl_seconds: '-1'}}]"),
       "valid"},
      {with_plugins("[{type: semantic-cache, configuration: {enabled: true, ttl_seconds: -1}}]"),
       at + "0] (semantic-cache): ttl_seconds must be >= 0"},
      {with_plugins("[{type: pii, configuration: {enabled: true, pii_types_allowed: []}}]"),
       "valid"},
      {with_plugins(
           "[{type: pii, configuration: {enabled: true, pii_types_allowed: EMAIL_ADDRESS}}]"),
       at + "0] (pii): pii_types_allowed must be an array"},
      {with_plugins("[{type: pii, configuration: {enabled: true, pii_types_allowed: [5]}}]"),
       at + "0] (pii): pii_types_allowed[0] must be a string"},
      {with_plugins("[{type: system_prompt, configuration: {mode: Replace}}]"),
       "2:1: Rule 'r1' plugin[0] (system_prompt): mode must be 'replace' or 'insert', got "
       "'Replace'"},
      {with_plugins("[{type: system_prompt, configuration: {mode: 1}}]"), "valid"},
      {with_plugins("[{type: hallucination, configuration: {enabled: true, action: BLOCK}}]"),
       at + "0] (hallucination): action must be 'header', 'body', 'block', or 'log', got 'BLOCK'"},
      {with_plugins("[{type: header_mutation, configuration: {mutations: [{header: x}]}}]"),
       "valid"},
      {with_plugins("[{type: header_mutation, configuration: {mutations: x}}]"),
       at + "0] (header_mutation): mutations must be an array"},
      {with_plugins("[{type: header_mutation, configuration: {mutations: [~]}}]"),
       at + "0] (header_mutation): mutations[0] must be a mapping"},
      {with_plugins("[{type: header_mutation, configuration: {mutations: [{header: ' '}]}}]"),
       at + "0] (header_mutation): mutations[0] must have non-empty 'header' field"},
      {with_plugins(
           "[{type: header_mutation, configuration: {mutations: [{header: x}, {header: 5}]}}]"),
       at + "0] (header_mutation): mutations[1] must have non-empty 'header' field"},
      {with_plugins(
           "[{type: header_mutation, configuration: {mutations: [{header: x, operation: SET}]}}]"),
       at + "0] (header_mutation): mutations[0] operation must be 'add', 'set', or 'remove', got "
            "'SET'"},
      {with_plugins(
           "[{type: header_mutation, configuration: {mutations: [{header: x, phase: Both}]}}]"),
       at + "0] (header_mutation): mutations[0] phase must be 'request', 'response', or 'both', "
            "got 'Both'"},
      {with_plugins("[{type: router_replay, configuration: {enabled: false, max_records: 0}}]"),
       at + "0] (router_replay): max_records must be > 0"},
      {with_plugins("[{type: router_replay, configuration: {enabled: false, max_records: -5}}]"),
       at + "0] (router_replay): max_records must be > 0"},
      {with_plugins("[{type: router_replay, configuration: {enabled: false, max_records: 0.0, "
                    "max_body_bytes: 1}}]"),
       "valid"},
      {with_plugins("[{type: router_replay, configuration: {enabled: false, max_body_bytes: 0}}]"),
       at + "0] (router_replay): max_body_bytes must be > 0"},
  });
}

// Each document breaks rules in two passes, and only the error of the earlier pass may appear.
// Moving a pass would change which message users see first for the same document.
TEST(ServicePasses, OrderAcrossPasses) {
  expect_outcomes({
      // Provider routing (12) before classifier (14).
      {ok_with(3, "  - name: small\n    provider_routing: {sort: price}") +
           "classifier: {category_model: {model_id: ' ', category_mapping_path: p}}\n",
       "3:11: Model 'small' declares provider_routing but its provider is '<unset>'. "
       "provider_routing is only supported for: openrouter"},
      // Classifier (14) before persistence (17).
      {ok_plus("classifier: {category_model: {model_id: ' ', category_mapping_path: p}}\n"
               "persistence: {enabled: true, path: /nonexistent/dir/usage.db}\n"),
       "22:1: Classifier category_model.model_id cannot be empty"},
      // Plugins (15) before headroom (21).
      {with_plugins("[{type: jailbreak, configuration: {}}]") +
           "defaults: {context_headroom_ratio: 0.9}\n",
       "14:11: Rule 'r1' plugin[0] (jailbreak): missing required field 'enabled'"},
  });
}

// The other tests assume that ok.yaml is valid before they change it. If it weren't, their rows
// would fail with unrelated messages, and this test would show the cause.
TEST(ServicePasses, FixturesStayValid) {
  for (const char* fixture : {"ok.yaml", "dec.yaml", "forms.yaml"}) {
    EXPECT_EQ(validation_outcome(read_config_fixture(fixture)), "valid") << fixture;
  }
}

}  // namespace
}  // namespace plovrek::config::validator
