/*
 * These tests follow a tokens file through three layers: decode_tokens_file on text,
 * load_tokens_file on a path, and validation of a whole config whose auth section names the file.
 * Each layer wraps the message of the one below, so a decoding error with its own line and column
 * ends up inside a config error placed at the auth section. Table rows compare the full text of
 * the outcome. The last group writes its token files into a temporary directory that is removed
 * after each test.
 */
#include "config/secrets/tokens_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/config/load_support.hpp"

namespace plovrek::config::secrets {
namespace {

// Success becomes the text "ok", so a row that decodes unexpectedly shows up as an ordinary
// mismatch, and error() is read just when there is one.
std::string decode_error(const std::string& text) {
  auto decoded = decode_tokens_file(text);
  return decoded ? "ok" : decoded.error();
}

TEST(secrets_tokens_file, DecodingErrorsCarryPathAndPosition) {
  struct Row {
    const char* text;
    const char* message;
  };
  const Row rows[] = {
      {"", "missing field `tokens`"},
      {"# only a comment\n", "missing field `tokens`"},
      {"tokens: []\n---\ntokens: []\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"tokens:\n  - secret: {env: ALICE_TOKEN}\n",
       "tokens[0]: missing field `id` at line 2 column 5"},
      {"tokens:\n  - id: a\n", "tokens[0]: missing field `secret` at line 2 column 5"},
      {"tokens:\n  - ~\n", "tokens[0]: missing field `id` at line 2 column 5"},
      {"tokens:\n  - id: a\n    id: b\n    secret: {env: A}\n",
       "tokens[0]: duplicate field `id` at line 3 column 5"},
      {"tokens: {id: a}\n", "tokens: invalid type: map, expected a sequence at line 1 column 9"},
      {"tokens:\n  - [a]\n",
       "tokens[0]: invalid type: sequence, expected struct AuthTokenEntry at line 2 column 5"},
      {"tokens:\n  - id: [a]\n    secret: {}\n",
       "tokens[0].id: invalid type: sequence, expected a string at line 2 column 9"},
      {"tokens:\n  - id: ops\n    description: on-call\n    secret: sk-live-77\n",
       "tokens[0].secret: invalid type: string, expected struct SecretReference at line 4 column "
       "13"},
      {"tokens:\n  - id: ops\n    secret: 123456\n",
       "tokens[0].secret: invalid type: integer, expected struct SecretReference at line 3 column "
       "13"},
      {"tokens:\n  - id: ops\n    secret: ~\n",
       "tokens[0].secret: invalid type: unit value, expected struct SecretReference at line 3 "
       "column 13"},
      {"tokens:\n  - id: a\n    secret: {env: A}\n  - id: b\n    secret: {}\n    quota:\n      "
       "max_cost: x\n",
       "tokens[1].quota.max_cost: invalid type: string \"x\", expected f64 at line 7 column 17"},
      {"tokens:\n  - id: a\n    secret: {}\n    quota: {max_tokens: 1.5}\n",
       "tokens[0].quota.max_tokens: invalid type: floating point `1.5`, expected u64 at line 4 "
       "column 25"},
      {"tokens:\n  - id: a\n    secret: {}\n    quota: {max_requests: -1}\n",
       "tokens[0].quota.max_requests: invalid value: integer `-1`, expected u64 at line 4 column "
       "27"},
      {"tokens:\n  - id: a\n    secret: {}\n    {x: 1}: 2\n",
       "tokens[0]: invalid type: map, expected field identifier at line 4 column 5"},
      {"tokens:\n  - id: a\n    secret: [x\n",
       "did not find expected ',' or ']' while parsing a flow sequence started at line 3 column 13 "
       "at line 4 column 1"},
  };
  for (const Row& row : rows) EXPECT_EQ(decode_error(row.text), row.message) << row.text;
}

// Text fields here take numbers and booleans by their spelling, unlike the main config, where
// `env: 123456` is refused as an integer.
TEST(secrets_tokens_file, AnyScalarIsText) {
  // The first entry leaves `secret` and `quota` without a value and adds an unknown nested key,
  // which is ignored. The second uses bare scalars where text is expected, and the third quotes
  // its tilde.
  auto decoded = decode_tokens_file(
      "tokens:\n"
      "  - id: 42\n"
      "    description: ~\n"
      "    secret:\n"
      "    extra: {nested: [1]}\n"
      "    quota:\n"
      "  - id: ~\n"
      "    secret: {env: 5, file: null, command: true}\n"
      "    quota: {max_cost: 1, max_tokens: 7}\n"
      "  - id: \"~\"\n"
      "    description: 1.50\n"
      "    secret: {vault: x}\n");
  // The error is streamed just when the assertion fails, so it is not read from a successful
  // result.
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  ASSERT_EQ(decoded->tokens.size(), 3u);
  const auto& first = decoded->tokens[0];
  EXPECT_EQ(first.id, "42");
  EXPECT_FALSE(first.description.has_value());
  // A `secret:` with nothing after it gives a reference without a source, whereas `secret: ~` is
  // rejected in the table above.
  EXPECT_EQ(first.secret, schema::SecretReference{});
  EXPECT_FALSE(first.quota.has_value());
  const auto& second = decoded->tokens[1];
  // In a required text field a bare tilde is the text "~", the same as the quoted one in the third
  // entry. In the optional `description` it means no value.
  EXPECT_EQ(second.id, "~");
  EXPECT_EQ(second.secret.env, "5");
  // For an optional field the bare word null also means no value, while `true` on the next field
  // becomes text.
  EXPECT_FALSE(second.secret.file.has_value());
  EXPECT_EQ(second.secret.command, "true");
  EXPECT_EQ(second.quota->max_cost, 1.0);
  EXPECT_EQ(second.quota->max_tokens, 7u);
  EXPECT_EQ(decoded->tokens[2].id, "~");
  // The trailing zero survives, so the text comes from the source spelling and not from a parsed
  // number.
  EXPECT_EQ(decoded->tokens[2].description, "1.50");
  // The key must be present but may be null: this decodes, while empty text fails with a missing
  // `tokens`.
  EXPECT_TRUE(decode_tokens_file("tokens:\n").has_value());
}

TEST(secrets_tokens_file, LoadWrapsFailures) {
  auto missing = load_tokens_file("/nonexistent/tokens.yaml");
  ASSERT_FALSE(missing.has_value());
  // A file that can't be read is reported with the same kind as invalid content, not with a
  // separate I/O kind.
  EXPECT_EQ(missing.error().kind(), error::library::ErrorKind::Validation);
  // rfind with position 0 tests for a prefix. What follows it is the reason for the read failure,
  // which is left unpinned.
  EXPECT_EQ(
      missing.error().message().rfind("Failed to read tokens file `/nonexistent/tokens.yaml`: ", 0),
      0u);
  EXPECT_EQ(missing.error().file_path(), "/nonexistent/tokens.yaml");
  // Nothing was parsed, so there is a file path but no line or column.
  EXPECT_EQ(missing.error().location(), std::nullopt);

  // The process id keeps test processes running at the same time from sharing the file.
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("plovrek-tokens-" + std::to_string(::getpid()) + ".yaml"))
                               .string();
  // The temporary stream is closed at the end of this statement, so the empty file exists before
  // it is loaded.
  std::ofstream(path) << "";
  auto empty = load_tokens_file(path);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(),
            "Failed to parse tokens file `" + path + "`: missing field `tokens`");
  std::filesystem::remove(path);
}

// ok.yaml with an auth section appended at line 22.
std::string with_auth(const std::string& auth) {
  // The expected positions of 22:1 depend on the length of ok.yaml. Adding or removing a line
  // there shifts them all.
  return testing::read_config_fixture("ok.yaml") + auth;
}

std::string fixture_path(const std::string& name) {
  // The same string goes into the config text and into the expected message, so the two agree
  // wherever the source directory is.
  return std::string(PLOVREK_SOURCE_DIR) + "/tests/fixtures/config/" + name;
}

// Gives each test a directory of its own for generated tokens files, and turns a list of entries
// into a full config that points at such a file.
class AuthPass : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates parallel runs and the test name separates tests within one run.
    dir_ = std::filesystem::temp_directory_path() /
           ("plovrek-auth-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // The removal is recursive, so tests need not delete the files they generate.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A tokens file holding `entries` after "tokens:"; the auth section naming it.
  std::string tokens_file(const std::string& entries) {
    // The counter gives t1.yaml, t2.yaml and so on, so calls within one test do not overwrite each
    // other. Entries must bring their own indentation, and empty entries leave `tokens:` null.
    const std::string path = (dir_ / ("t" + std::to_string(++count_) + ".yaml")).string();
    std::ofstream(path) << "tokens:\n" << entries;
    return with_auth("auth:\n  tokens_file: " + path + "\n");
  }
  std::filesystem::path dir_;
  int count_ = 0;
};

TEST_F(AuthPass, SectionChecks) {
  const std::string none =
      "22:1: Authentication is enabled but no tokens are configured. Provide tokens_file or inline "
      "tokens.";
  struct Row {
    std::string text;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {with_auth("auth: {}\n"), none},
      {with_auth("auth: {enabled: false}\n"), "valid"},
      {with_auth("auth: {enabled: false, tokens_file: /nonexistent/t.yaml}\n"), "valid"},
      {with_auth("auth: {enabled: false, tokens_file: '   '}\n"), "valid"},
      {with_auth("auth: {enabled: false, tokens: [{}]}\n"),
       "22:1: Authentication token[0] must specify env, file, vault, or command source"},
      {with_auth("auth: {tokens: [~]}\n"),
       "22:1: Authentication token[0] must specify env, file, vault, or command source"},
      {with_auth("auth: {tokens: [{env: A}]}\n"), "valid"},
      {with_auth("auth: {tokens_file: '   '}\n"), "22:1: auth.tokens_file path cannot be empty"},
      {with_auth("auth: {tokens_file: " + fixture_path("tokens-dup.yaml") + "}\n"),
       "22:1: Token entry[1]: Duplicate ID 'alice' in tokens file"},
      {with_auth("auth: {tokens_file: " + fixture_path("tokens-ok.yaml") + ", tokens: [{}]}\n"),
       "22:1: Authentication token[0] must specify env, file, vault, or command source"},
      {with_auth("auth: {tokens_file: " + fixture_path("tokens-noid.yaml") + "}\n"),
       "22:1: Failed to load tokens file '" + fixture_path("tokens-noid.yaml") +
           "': Validation error: Failed to parse tokens file `" + fixture_path("tokens-noid.yaml") +
           "`: tokens[0]: missing field `id` at line 2 column 5"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(testing::validation_outcome(row.text), row.expected) << row.text;
}

TEST_F(AuthPass, EntryChecks) {
  const std::string chars =
      "ID must contain only alphanumeric characters, hyphens, and underscores";
  struct Row {
    std::string entries;
    std::string expected;
  };
  // Naming a tokens file is enough even if it lists no entries. IDs may hold non-ASCII letters
  // such as é, and Ops and ops are distinct. They are not trimmed, so ' ops' fails on its
  // characters, yet an ID of blanks counts as empty. An entry with both an empty ID and no source
  // reports the ID. A duplicate is reported at the later entry, index 2 in the a, b, a row. The
  // cost 0.0000005 passes, being half a micro-USD and rounding up to one.
  const std::vector<Row> rows = {
      {"", "valid"},
      {"  - {id: svc_01, secret: {env: A}}\n  - {id: café-2, secret: {env: B}}\n  - {id: 42, "
       "secret: {env: C}}\n  - {id: Ops, secret: {env: D}}\n  - {id: ops, secret: {env: E}}\n",
       "valid"},
      {"  - {id: ops.team, secret: {env: A}}\n", "22:1: Token entry[0] (id: 'ops.team'): " + chars},
      {"  - {id: ' ops', secret: {env: A}}\n", "22:1: Token entry[0] (id: ' ops'): " + chars},
      {"  - {id: ~, secret: {env: A}}\n", "22:1: Token entry[0] (id: '~'): " + chars},
      {"  - {id: '  ', secret: {env: A}}\n", "22:1: Token entry[0]: ID cannot be empty"},
      {"  - id: ''\n    secret:\n", "22:1: Token entry[0]: ID cannot be empty"},
      {"  - {id: a, secret: {env: A}}\n  - {id: b, secret: {env: B}}\n  - {id: a, secret: {env: "
       "C}}\n",
       "22:1: Token entry[2]: Duplicate ID 'a' in tokens file"},
      {"  - id: a\n    secret:\n",
       "22:1: Token entry[0] (id: 'a'): must specify env, file, vault, or command source"},
      {"  - {id: a, secret: {env: A}, quota: {}}\n", "valid"},
      {"  - {id: a, secret: {env: A}, quota: {max_cost: 0.0000005}}\n", "valid"},
      {"  - {id: a, secret: {env: A}, quota: {max_cost: 1, max_tokens: 1, max_requests: 1}}\n",
       "valid"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(testing::validation_outcome(tokens_file(row.entries)), row.expected) << row.entries;
  }
  const std::string cost =
      "22:1: Token entry[0] (id: 'a'): quota.max_cost must be at least 0.000001 (one micro-USD); "
      "omit the field for unlimited";
  // The value 0.0000004 is 0.4 micro-USD and rounds down to zero, so it fails like zero itself.
  // Negative, not-a-number and infinite costs get the same message.
  for (const char* value : {"0.0000004", "0", "-1", ".nan", ".inf"}) {
    EXPECT_EQ(
        testing::validation_outcome(tokens_file(
            std::string("  - {id: a, secret: {env: A}, quota: {max_cost: ") + value + "}}\n")),
        cost)
        << value;
  }
  // Zero does not mean unlimited for the token or request limits. Leaving the field out does.
  EXPECT_EQ(
      testing::validation_outcome(
          tokens_file("  - {id: a, secret: {env: A}, quota: {max_tokens: 0}}\n")),
      "22:1: Token entry[0] (id: 'a'): quota.max_tokens must be greater than 0 (omit the field "
      "for unlimited)");
  EXPECT_EQ(testing::validation_outcome(
                tokens_file("  - {id: a, secret: {env: A}, quota: {max_requests: 0}}\n")),
            "22:1: Token entry[0] (id: 'a'): quota.max_requests must be greater than 0 (omit the "
            "field for unlimited)");
}

// Checks the whole chain from tokens file to config error, because text hidden by the decoder
// could still be added by a layer that wraps its message.
TEST_F(AuthPass, TokenTextNeverShows) {
  const std::string outcome = testing::validation_outcome(
      with_auth("auth: {tokens_file: " + fixture_path("tokens-literal.yaml") + "}\n"));
  // A search is enough here, since the full outcome also contains the wrapping text and the
  // fixture's path.
  EXPECT_NE(
      outcome.find("tokens[0].secret: invalid type: string, expected struct SecretReference at "
                   "line 4 column 13"),
      std::string::npos)
      << outcome;
  EXPECT_EQ(outcome.find("sk-live-77"), std::string::npos);
}

}  // namespace
}  // namespace plovrek::config::secrets
