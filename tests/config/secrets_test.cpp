/*
 * Resolves access keys and authentication tokens from literals, environment variables, files and
 * shell commands, and checks the values and error messages. Resolvers return either a value or an
 * error, so tests look at has_value before relying on the result. Inline tokens become a set of
 * hashes, while a tokens file becomes a map from token hash to user ID. Commands run only when
 * PLOVREK_ALLOW_COMMAND_SECRETS holds an accepted value, so tests that use them set it first.
 * Error messages point to the entry at fault by model, index or user, without the token text.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "config/secrets/resolve.hpp"
#include "config/secrets/shell_command.hpp"
#include "tests/support/env_guard.hpp"

namespace plovrek::config::secrets {
namespace {

using schema::SecretReference;

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and test name keep directories apart, so tests running in parallel processes
    // don't overwrite or delete each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("plovrek-secrets-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the path is returned. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::filesystem::path dir_;
  testing::EnvGuard env_;
};

// Callers name one or two sources with designated initialisers and leave the others at their
// defaults.
schema::AccessKey reference(SecretReference r) { return schema::AccessKey{r}; }

// Environment values and literals keep their surrounding blanks, but file content is trimmed: the
// file holding "  sk-file-1\n" yields "sk-file-1".
TEST_F(SecretsTest, secrets_SourceOrderAndValues) {
  const std::string file = write("key", "  sk-file-1\n");
  env_.set("PLOVREK_TEST_KEY", " spaced ");
  // env first; an unset variable does not fall through to the file.
  auto missing =
      resolve_access_key(reference({.env = "PLOVREK_TEST_UNSET", .file = file}), "m", "c.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "model 'm': Environment variable `PLOVREK_TEST_UNSET` is not set");
  EXPECT_EQ(missing.error().file_path(), "c.yaml");
  EXPECT_EQ(missing.error().location(), std::nullopt);

  // Both sources are usable here, and the recorded source kind shows that the environment won.
  auto from_env =
      resolve_access_key(reference({.env = "PLOVREK_TEST_KEY", .file = file}), "m", std::nullopt);
  ASSERT_TRUE(from_env.has_value());
  EXPECT_EQ(from_env->value.expose(), " spaced ");  // an environment value is used as it is
  EXPECT_EQ(from_env->source.kind, SecretSourceKind::Environment);

  auto from_file = resolve_access_key(reference({.file = file}), "m", std::nullopt);
  EXPECT_EQ(from_file->value.expose(), "sk-file-1");
  EXPECT_EQ(from_file->source.detail, file);

  auto literal = resolve_access_key(schema::AccessKey{utils::Secret("  lit  ")}, "m", std::nullopt);
  EXPECT_EQ(literal->value.expose(), "  lit  ");
  EXPECT_EQ(literal->source.kind, SecretSourceKind::Literal);

  // A vault reference is recognised but refused with its own message, distinct from the one for a
  // reference that names no source.
  auto vault = resolve_access_key(reference({.vault = "kv/x"}), "m", std::nullopt);
  EXPECT_EQ(vault.error().message(), "model 'm': Vault reference `kv/x` is not supported yet");
  auto none = resolve_access_key(reference({}), "m", std::nullopt);
  EXPECT_EQ(none.error().message(),
            "model 'm': AccessKey reference must specify env, file, vault, or command");

  auto key_file = resolve_access_key(reference({.file = "/nonexistent/key"}), "m", std::nullopt);
  ASSERT_FALSE(key_file.has_value());
  EXPECT_EQ(key_file.error().kind(), error::library::ErrorKind::Io);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
  // rest of the text comes from the system and isn't compared.
  EXPECT_EQ(key_file.error().to_string().rfind("IO error: ", 0), 0u);

  // For a token the failed read is reported with the token's index in front, as there is no model
  // name to identify it.
  auto token_file =
      resolve_auth_tokens({SecretReference{.file = "/nonexistent/tok"}}, std::nullopt);
  ASSERT_FALSE(token_file.has_value());
  EXPECT_EQ(token_file.error().message().rfind(
                "Authentication token[0]: Failed to read file `/nonexistent/tok`: ", 0),
            0u);
}

TEST_F(SecretsTest, secrets_CommandSwitch) {
  const SecretReference command{.command = "printf tok"};
  // The switch is not a general truth test: "on" is refused just like "0" and the empty string,
  // while "TRUE" in capitals is accepted.
  for (const char* off : {"0", "false", "no", "", "on"}) {
    env_.set("PLOVREK_ALLOW_COMMAND_SECRETS", off);
    auto refused = resolve_access_key(reference(command), "m", std::nullopt);
    ASSERT_FALSE(refused.has_value()) << off;
    EXPECT_EQ(refused.error().message(), "model 'm': Command secrets are disabled") << off;
  }
  // An unset variable is a separate case from an empty one, and it also leaves commands disabled.
  env_.unset("PLOVREK_ALLOW_COMMAND_SECRETS");
  EXPECT_FALSE(resolve_access_key(reference(command), "m", std::nullopt).has_value());
  for (const char* on : {"1", "TRUE", "yes"}) {
    env_.set("PLOVREK_ALLOW_COMMAND_SECRETS", on);
    auto value = resolve_access_key(reference(command), "m", std::nullopt);
    ASSERT_TRUE(value.has_value()) << on;
    EXPECT_EQ(value->value.expose(), "tok");
    EXPECT_EQ(value->source.kind, SecretSourceKind::Command);
  }
}

TEST_F(SecretsTest, secrets_ShellCommandOutcomes) {
  // The message quotes the command line and adds nothing from the error output or the exit status.
  auto failing = run_shell_command("echo secret-in-stderr >&2; exit 1");
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().message(), "Command `echo secret-in-stderr >&2; exit 1` failed to run");
  EXPECT_FALSE(failing.error().file_path().has_value());

  // Blanks and newlines are trimmed from both ends of the output.
  EXPECT_EQ(run_shell_command("printf '  tok\\n\\n'")->expose(), "tok");
  // The octal escape makes the byte 0xFF, which isn't valid UTF-8 and is replaced by U+FFFD,
  // encoded as EF BF BD. The expected literal is split because a `b` right after `\xBD` would be
  // read as another hex digit.
  EXPECT_EQ(run_shell_command("printf 'a\\377b'")->expose(),
            "a\xEF\xBF\xBD"
            "b");
  // No output from a successful command is an empty string, not an error; refusing empty values is
  // left to token resolution.
  EXPECT_EQ(run_shell_command("true")->expose(), "");

  // The command starts a background child that would create this file after one second, then
  // sleeps five seconds in the foreground. With a 200 ms timeout the call has to give up long
  // before either finishes.
  const std::string marker = (dir_ / "child-ran").string();
  const auto start = std::chrono::steady_clock::now();
  auto slow = run_shell_command("(sleep 1; touch " + marker + ") & sleep 5",
                                std::chrono::milliseconds(200));
  EXPECT_FALSE(slow.has_value());
  // The limit of three seconds leaves room for a slow machine but is still below the five-second
  // sleep, so passing shows that the timeout took effect.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // With the timeout, at least 1.7 seconds have passed after this wait, beyond the child's
  // one-second sleep. A surviving child would have created the marker by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(std::filesystem::exists(marker));  // the child was killed with its group

  // The last argument limits the output, and 5000 bytes exceed the limit of 1000. The result is an
  // error and not a shortened value, since a cut-off secret would be wrong without anyone
  // noticing.
  auto big =
      run_shell_command("head -c 5000 /dev/zero | tr '\\0' x", std::chrono::seconds(10), 1000);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "Command `head -c 5000 /dev/zero | tr '\\0' x` failed to run");
}

// Two sources that yield the same token collapse into one hash. The file holds "tok-a\n", which
// matches the environment value only after trimming.
TEST_F(SecretsTest, secrets_InlineTokens) {
  env_.set("PLOVREK_TEST_A", "tok-a");
  env_.set("PLOVREK_TEST_EMPTY", "");
  const std::string same = write("same", "tok-a\n");
  auto hashes = resolve_auth_tokens({{.env = "PLOVREK_TEST_A"}, {.file = same}}, std::nullopt);
  ASSERT_TRUE(hashes.has_value());
  ASSERT_EQ(hashes->size(), 1u);
  EXPECT_EQ(*hashes->begin(), token_hash("tok-a"));
  // The hash is plain SHA-256 in lower-case hex, checked against the well-known digest of "abc".
  EXPECT_EQ(token_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // One empty token fails the whole call, although the first token is usable. Indexes count from
  // zero, so the second entry is token[1].
  auto empty =
      resolve_auth_tokens({{.env = "PLOVREK_TEST_A"}, {.env = "PLOVREK_TEST_EMPTY"}}, "c.yaml");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "Authentication token[1]: resolved token is empty");
  auto none = resolve_auth_tokens({{}}, std::nullopt);
  EXPECT_EQ(none.error().message(),
            "Authentication token[0]: must specify env, file, vault, or command source");
}

TEST_F(SecretsTest, secrets_TokensFile) {
  env_.set("PLOVREK_TEST_A", "tok-a");
  env_.set("PLOVREK_TEST_B", "tok-b");
  env_.set("PLOVREK_TEST_EMPTY", "");
  const std::string ok = write("ok.yaml",
                               "tokens:\n  - {id: alice, secret: {env: PLOVREK_TEST_A}}\n"
                               "  - {id: bob, secret: {env: PLOVREK_TEST_B}}\n");
  // The map is looked up by the hash of a token and gives the user ID.
  auto users = resolve_tokens_file(ok, std::nullopt);
  ASSERT_TRUE(users.has_value()) << users.error().message();
  EXPECT_EQ(users->at(token_hash("tok-a")), "alice");
  EXPECT_EQ(users->at(token_hash("tok-b")), "bob");

  // Two users may not share a token, because the hash must lead to a single user. The message
  // names the second entry and the user who already holds the token.
  const std::string shared = write("shared.yaml",
                                   "tokens:\n  - {id: alice, secret: {env: PLOVREK_TEST_A}}\n"
                                   "  - {id: bob, secret: {env: PLOVREK_TEST_A}}\n");
  auto dup_token = resolve_tokens_file(shared, std::nullopt);
  ASSERT_FALSE(dup_token.has_value());
  EXPECT_EQ(dup_token.error().message(),
            "Token entry[1] (user: bob): token duplicates the token of user 'alice'");

  // Here the tokens differ and the ID repeats, which is refused as well.
  const std::string dup_id = write("dup.yaml",
                                   "tokens:\n  - {id: a, secret: {env: PLOVREK_TEST_A}}\n"
                                   "  - {id: a, secret: {env: PLOVREK_TEST_B}}\n");
  EXPECT_EQ(resolve_tokens_file(dup_id, std::nullopt).error().message(),
            "Duplicate user ID 'a' in tokens file `" + dup_id + "`");

  const std::string empty =
      write("empty.yaml", "tokens:\n  - {id: a, secret: {env: PLOVREK_TEST_EMPTY}}\n");
  EXPECT_EQ(resolve_tokens_file(empty, std::nullopt).error().message(),
            "Token entry[0] (user: a): resolved token is empty");

  // An empty file is treated as a mapping without keys, so the complaint is about the missing
  // `tokens` field.
  const std::string blank = write("blank.yaml", "");
  EXPECT_EQ(resolve_tokens_file(blank, std::nullopt).error().message(),
            "Failed to parse tokens file `" + blank + "`: missing field `tokens`");
  // A second document is an error even when each document would be valid alone.
  const std::string two = write("two.yaml", "tokens: []\n---\ntokens: []\n");
  EXPECT_EQ(resolve_tokens_file(two, std::nullopt).error().message(),
            "Failed to parse tokens file `" + two +
                "`: deserializing from YAML containing more than one document is not supported");
}

// Blank files and blank command output become empty through trimming. An environment value isn't
// trimmed, so that case uses a truly empty variable. Commands must be enabled, or the command case
// would fail earlier with a different message.
TEST_F(SecretsTest, secrets_EmptyTokensAreRefusedFromEverySource) {
  env_.set("PLOVREK_TEST_EMPTY", "");
  env_.set("PLOVREK_ALLOW_COMMAND_SECRETS", "1");
  const std::string blank_file = write("blank-token", " \n\t\n");
  // The first string serves as both file name and failure label. In the command entry, YAML single
  // quotes keep `\n` as two characters, and the shell's printf turns them into a newline.
  const std::vector<std::pair<std::string, std::string>> sources = {
      {"env", "{env: PLOVREK_TEST_EMPTY}"},
      {"file", "{file: '" + blank_file + "'}"},
      {"command", "{command: 'printf \"  \\n\"'}"},
  };
  for (const auto& [name, yaml] : sources) {
    const std::string tokens =
        write(name + ".yaml", "tokens:\n  - {id: carol, secret: " + yaml + "}\n");
    auto users = resolve_tokens_file(tokens, std::nullopt);
    ASSERT_FALSE(users.has_value()) << name;
    EXPECT_EQ(users.error().message(), "Token entry[0] (user: carol): resolved token is empty")
        << name;
  }
  const std::vector<SecretReference> inline_refs = {
      {.env = "PLOVREK_TEST_EMPTY"}, {.file = blank_file}, {.command = "printf ' \\n'"}};
  for (const auto& ref : inline_refs) {
    auto hashes = resolve_auth_tokens({ref}, std::nullopt);
    ASSERT_FALSE(hashes.has_value());
    EXPECT_EQ(hashes.error().message(), "Authentication token[0]: resolved token is empty");
  }
}

// Covers three ways a token could leak: the duplicate-token message, the decode error for a
// literal written where a reference is expected, and direct formatting of a resolved secret.
TEST_F(SecretsTest, secrets_NoSecretTextInMessages) {
  env_.set("PLOVREK_TEST_A", "sk-live-999");
  const std::string shared = write("shared.yaml",
                                   "tokens:\n  - {id: alice, secret: {env: PLOVREK_TEST_A}}\n"
                                   "  - {id: bob, secret: {env: PLOVREK_TEST_A}}\n");
  const std::string message = resolve_tokens_file(shared, std::nullopt).error().message();
  EXPECT_EQ(message.find("sk-live-999"), std::string::npos);
  const std::string literal = write("literal.yaml", "tokens:\n  - {id: a, secret: sk-live-999}\n");
  EXPECT_EQ(resolve_tokens_file(literal, std::nullopt).error().message().find("sk-live"),
            std::string::npos);
  auto resolved =
      resolve_access_key(schema::AccessKey{utils::Secret("sk-live-999")}, "m", std::nullopt);
  // Formatting prints a placeholder; reading the real text takes an explicit expose() call.
  EXPECT_EQ(fmt::format("{}", resolved->value), "[redacted]");
}

}  // namespace
}  // namespace plovrek::config::secrets
