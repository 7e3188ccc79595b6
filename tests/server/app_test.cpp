/*
 * Tests how the server is assembled from its configuration: the judgment on failed evaluator
 * registrations, the lookup tables made from the declared models, the state that load_app builds,
 * and the routes and authentication layer that build_router puts over that state. The later tests
 * use the real chain, load_app on a fixture file and then build_router on the returned state, and
 * ask the router what it would do with a request without running a handler. The io_context objects
 * only lend an executor and are not run here. Environment variables are an input throughout, so
 * each test that sets them holds an EnvGuard.
 */
#include "server/app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "server/app_router.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/log_capture.hpp"

namespace plovrek::server::app {
namespace {

using signals::SignalEvaluationError;

// The expectations on loaded state below depend on this fixture, which declares the models "small"
// and "large".
const std::string kMinConfig = std::string(PLOVREK_SOURCE_DIR) + "/tests/fixtures/server/min.yaml";

// Case is ignored but nothing is trimmed: "TRUE" counts and " true" does not. Other common words
// for yes, such as "on", are not accepted.
TEST(AppBuilder, SkipModelDownloadOnlyForExactWords) {
  struct Case {
    // nullopt leaves the variable unset, which is a different input from setting it to an empty
    // string.
    std::optional<std::string> value;
    bool skip;
  };
  const std::vector<Case> cases = {{"TRUE", true}, {"Yes", true},    {"1", true},
                                   {"true", true}, {" true", false}, {"on", false},
                                   {"0", false},   {"", false},      {std::nullopt, false}};
  for (const auto& c : cases) {
    // The guard lives for one row, so that a value set for one case does not reach the next. The
    // last row sets nothing and would otherwise test the empty string a second time.
    plovrek::testing::EnvGuard env;
    if (c.value) env.set("PLOVREK_SKIP_MODEL_DOWNLOAD", *c.value);
    EXPECT_EQ(should_skip_model_download(), c.skip) << c.value.value_or("<unset>");
  }
}

// The message decides, not the kind of error: a timeout that says "Forbidden" is skipped, while an
// inference error with a bare "HTTP status 401" is not. The same status followed by "UNAUTHORIZED"
// is, so the word matters and the number alone does not.
TEST(AppBuilder, DownloadErrorsThatOnlySkipTheirKind) {
  struct Case {
    SignalEvaluationError error;
    bool skip;
  };
  const std::vector<Case> cases = {
      {SignalEvaluationError::inference("Model download failed: connection refused"), true},
      {SignalEvaluationError::inference("HTTP status 401 UNAUTHORIZED"), true},
      {SignalEvaluationError::timeout("Forbidden by the hub"), true},
      {SignalEvaluationError::inference("HTTP status 401"), false},
      {SignalEvaluationError::invalid_context("tokenizer missing"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_skip_on_model_download_error(c.error), c.skip) << c.error.to_string();
  }
}

// A failed registration has two ways out. A download error is logged and turned into a success, so
// startup goes on without those evaluators; any other error comes back with the evaluator group's
// name put in front of its text.
TEST(AppBuilder, JudgedRegistrationWarnsOrStops) {
  plovrek::testing::LogCapture logs;
  auto skipped = judge_model_signal_registration(
      "embedding", std::unexpected(SignalEvaluationError::inference("Unauthorized")));
  EXPECT_TRUE(skipped);
  EXPECT_TRUE(logs.contains(
      "Skipping embedding evaluators due to model download error: inference: Unauthorized"));
  auto stopped = judge_model_signal_registration(
      "domain", std::unexpected(SignalEvaluationError::inference("boom")));
  // This has to be an ASSERT, because calling error() on a result that holds a value is undefined
  // behaviour.
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "Failed to register domain evaluators: inference: boom");
}

// Sets the name and nothing else, so that whatever a test expects in a table comes from a field it
// filled in itself.
config::schema::ModelDefinition model(std::string name) {
  config::schema::ModelDefinition m;
  m.name = std::move(name);
  return m;
}

// Each table is filled on its own, and a model enters it only if it declares that value. Model "b"
// has metadata but no window, so it appears among the names and reasoning families but not among
// the context windows.
TEST(AppBuilder, ModelTablesHoldOnlyDeclaredValuesAndLaterModelsWin) {
  config::schema::Config config;
  auto a = model("a");
  a.metadata = config::schema::ModelMetadata{};
  a.metadata->context_window = 1000;
  a.pricing = config::schema::ModelPricing{};
  a.pricing->prompt_per_1m = 1.0;
  auto b = model("b");
  b.reasoning_family = config::schema::ReasoningFamilyConfig{"reasoning_effort", std::nullopt};
  b.metadata = config::schema::ModelMetadata{};  // metadata without a context window
  // The second "a" declares a price but no metadata. Its price of 2.0 replaces 1.0, while the
  // window of 1000 from the first "a" stays: later models win value by value, not as whole
  // entries.
  auto a_again = model("a");
  a_again.pricing = config::schema::ModelPricing{};
  a_again.pricing->prompt_per_1m = 2.0;
  config.models = {a, b, a_again};

  auto tables = build_model_tables(config);
  EXPECT_EQ(tables.names, (ModelNameSet{"a", "b"}));
  EXPECT_EQ(tables.context_windows, (ContextWindowTable{{"a", 1000}}));
  EXPECT_EQ(tables.reasoning_families.size(), 1u);
  EXPECT_EQ(tables.reasoning_families.count("b"), 1u);
  ASSERT_EQ(tables.pricing.size(), 1u);
  EXPECT_EQ(tables.pricing.at("a").prompt_per_1m, 2.0);
}

// The lambda keeps a reference to io, so the io_context must outlive the provider and whatever
// holds the executor. The tests declare io before the loaded app, which means it is destroyed
// after it.
ExecutorProvider executor_of(boost::asio::io_context& io) {
  return [&io](const config::schema::Config&)
             -> std::expected<boost::asio::any_io_executor, error::ErrorChain> {
    return io.get_executor();
  };
}

TEST(AppBuilder, BuildsTheStateInOrderAndIgnoresResetWithoutPersistence) {
  plovrek::testing::EnvGuard env;
  plovrek::testing::LogCapture logs;
  boost::asio::io_context io;
  // Asks for a reset although the fixture sets up no usage persistence. Loading must still
  // succeed, and the last check of the test makes sure that the log says nothing of a reset.
  auto built = load_app(kMinConfig, /*reset=*/true, executor_of(io));
  ASSERT_TRUE(built) << built.error().to_string();
  // These names refer into built, so built has to stay alive for the rest of the test.
  const auto& [state, auth] = *built;
  EXPECT_FALSE(auth);
  EXPECT_FALSE(state.usage_persistence);
  EXPECT_EQ(*state.model_names, (ModelNameSet{"small", "large"}));
  // "large" declares no context window, so it has no entry at all rather than one of zero.
  EXPECT_EQ(*state.context_windows, (ContextWindowTable{{"small", 8192}}));
  EXPECT_EQ(state.model_pricing->count("small"), 1u);
  EXPECT_EQ(state.model_pricing->count("large"), 0u);
  EXPECT_EQ(state.reasoning_families->count("large"), 1u);
  EXPECT_TRUE(state.decision_engine && state.evaluator_registry && state.model_caller &&
              state.tpot_cache && state.inference_semaphore && state.usage_store);

  std::vector<std::string> messages;
  for (const auto& e : logs.events()) messages.push_back(e.message);
  // Gives the index of the first message that contains the text, or -1 if there is none. The index
  // is made signed so that -1 can be compared with real positions.
  auto at = [&](std::string_view text) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  // Needed before the order check: a missing message gives -1, which is less than any real index,
  // so the comparison below would pass without it.
  EXPECT_GE(at("Semantic cache max entries set to 500"), 0);
  EXPECT_LT(at("Semantic cache max entries set to 500"), at("Inference concurrency limit set to"));
  EXPECT_EQ(at("serve --reset"), -1);
}

// A file that cannot be opened comes back as an error value, not an exception. The whole text is
// compared, including the system's number for a missing file.
TEST(AppBuilder, LoadErrorsKeepTheirFile) {
  boost::asio::io_context io;
  auto missing = load_app("/nonexistent/plovrek.yaml", false, executor_of(io));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
}

TEST(AppRouter, RouteTable) {
  plovrek::testing::EnvGuard env;
  boost::asio::io_context io;
  auto built = load_app(kMinConfig, false, executor_of(io));
  ASSERT_TRUE(built);
  auto router = build_router(built->state, std::nullopt);
  ASSERT_TRUE(router);
  struct Case {
    std::string method, path;
    unsigned status;  // 0: a route takes it
    std::string allow;
  };
  // A known path with the wrong method gets 405 and an Allow header naming the right one; an
  // unknown path gets 404. Paths must match exactly, so "/metrics/" is not "/metrics".
  const std::vector<Case> cases = {
      {"POST", "/v1/chat/completions", 0, ""},
      {"GET", "/v1/usage", 0, ""},
      {"GET", "/metrics", 0, ""},
      {"GET", "/v1/chat/completions", 405, "POST"},
      {"POST", "/metrics", 405, "GET"},
      {"DELETE", "/v1/usage", 405, "GET"},
      {"GET", "/nope", 404, ""},
      {"GET", "/metrics/", 404, ""},
  };
  for (const auto& c : cases) {
    // The lookup yields either a route or a finished response, and the row's status says which one
    // to expect.
    auto found = (*router)->find(c.method, c.path);
    if (c.status == 0) {
      EXPECT_TRUE(std::holds_alternative<const Route*>(found)) << c.method << " " << c.path;
      continue;
    }
    // Stops before std::get, which would throw if the lookup had returned a route.
    ASSERT_TRUE(std::holds_alternative<http::Response>(found)) << c.method << " " << c.path;
    const auto& response = std::get<http::Response>(found);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(std::get<std::string>(response.body), "");
    if (!c.allow.empty()) {
      EXPECT_EQ(response.header("allow"), c.allow);
    }
  }
  // Flattens the table to strings so that one comparison covers registration order, methods, paths
  // and the auth flag. "/metrics" is the one route outside authentication.
  std::vector<std::string> order;
  for (const auto& r : (*router)->routes())
    order.push_back(r.method + " " + r.path + (r.behind_auth ? " auth" : ""));
  EXPECT_EQ(order, (std::vector<std::string>{"POST /v1/chat/completions auth", "GET /v1/usage auth",
                                             "GET /metrics"}));
}

// What the installed layer makes of a chat request with and without the token.
std::string layer_kind(const Router& router) {
  // Only the head is offered, with no body. Getting a route back means the request was admitted; a
  // response means it was refused.
  auto admit = [&](std::optional<std::string> token, http::RequestContext& context) {
    http::Request head;
    head.method = "POST";
    head.path = "/v1/chat/completions";
    if (token) head.headers.push_back({"authorization", "Bearer " + *token});
    return std::holds_alternative<const Route*>(router.admit_head(head, context));
  };
  // The probe without a token must come first: with no layer installed the token would be admitted
  // too, and the result would wrongly read "inline". Each probe has its own context, so a user set
  // by one cannot show up in the other.
  http::RequestContext anonymous;
  if (admit(std::nullopt, anonymous)) return "none";
  http::RequestContext with_token;
  if (!admit("s3cret", with_token)) return "refuses s3cret";
  // Tokens from a file carry a user id into the context; inline tokens admit the request without
  // one.
  return with_token.user ? "user " + with_token.user->user_id : "inline";
}

TEST(AppRouter, AuthenticationLayerChoice) {
  plovrek::testing::EnvGuard env;
  boost::asio::io_context io;
  auto built = load_app(kMinConfig, false, executor_of(io));
  ASSERT_TRUE(built);

  // The process id in the name keeps test runs that go on at the same time out of each other's
  // files.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("plovrek-auth-choice-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = [&](const std::string& name, const std::string& text) {
    const std::string path = (dir / name).string();
    // The temporary stream closes at the end of this statement, so the text is written before the
    // path is returned.
    std::ofstream(path) << text;
    return path;
  };
  const std::string alice =
      file("alice.yaml", "tokens:\n  - id: alice\n    secret: {env: PLOVREK_T_ALICE}\n");
  const std::string none = file("none.yaml", "tokens: []\n");
  const std::string unset =
      file("unset.yaml", "tokens:\n  - id: alice\n    secret: {env: PLOVREK_T_UNSET}\n");
  const std::string empty =
      file("empty.yaml", "tokens:\n  - id: alice\n    secret: {env: PLOVREK_T_EMPTY}\n");
  // Both users name the same variable and so resolve to the same token, which could not tell alice
  // from bob.
  const std::string shared = file("shared.yaml",
                                  "tokens:\n  - {id: alice, secret: {env: PLOVREK_T_ALICE}}\n"
                                  "  - {id: bob, secret: {env: PLOVREK_T_ALICE}}\n");
  const std::string missing = (dir / "missing.yaml").string();
  // The YAML files hold only variable names, so the values must be in place before build_router
  // resolves them.
  env.set("PLOVREK_T_ALICE", "s3cret");
  env.set("PLOVREK_T_OTHER", "other");
  env.set("PLOVREK_T_EMPTY", "");

  using config::schema::AuthConfig;
  using config::schema::SecretReference;
  auto section = [](bool enabled, std::optional<std::string> tokens_file,
                    std::vector<SecretReference> tokens) {
    AuthConfig auth;
    auth.enabled = enabled;
    auth.tokens_file = std::move(tokens_file);
    auth.tokens = std::move(tokens);
    return std::optional<AuthConfig>(std::move(auth));
  };
  const SecretReference t_alice{.env = "PLOVREK_T_ALICE"};
  const SecretReference t_other{.env = "PLOVREK_T_OTHER"};
  const std::string kInlineWarning =
      "Using inline tokens without user IDs. Consider migrating to tokens_file for user tracking.";

  struct Case {
    std::string name;
    std::optional<AuthConfig> auth;
    std::string outcome;            // the layer kind, or "error: " and the error's text
    std::vector<std::string> logs;  // "LEVEL message" of plovrek::server::app, in order
  };
  // The rows show the precedence. A disabled section ignores both sources, and a tokens file beats
  // inline tokens: that row's inline token is "other", so only the file can admit "s3cret" as
  // alice. Repeated inline tokens collapse to one, while two users sharing a token in a file are
  // an error. Indexes in messages start at 0, so bob is entry 1.
  const std::vector<Case> cases = {
      {"NoSection", std::nullopt, "none", {}},
      {"Disabled",
       section(false, alice, {t_alice}),
       "none",
       {"INFO Authentication is disabled in configuration"}},
      {"TokensFile",
       section(true, alice, {}),
       "user alice",
       {"INFO Loaded 1 user token(s) from " + alice}},
      {"TokensFileWinsOverInlineTokens",
       section(true, alice, {t_other}),
       "user alice",
       {"INFO Loaded 1 user token(s) from " + alice}},
      {"EmptyTokensFile",
       section(true, none, {}),
       "error: Authentication enabled but tokens file '" + none + "' contains no valid tokens",
       {"ERROR Authentication enabled but tokens file '" + none + "' contains no valid tokens"}},
      {"UnsetVariable",
       section(true, unset, {}),
       "error: Failed to load tokens file '" + unset +
           "': Validation error: Token entry[0] (user: alice): Environment variable "
           "`PLOVREK_T_UNSET` is not set",
       {"ERROR Failed to load tokens file '" + unset +
        "': Validation error: Token entry[0] (user: alice): Environment variable "
        "`PLOVREK_T_UNSET` is not set"}},
      {"EmptyFileToken",
       section(true, empty, {}),
       "error: Failed to load tokens file '" + empty +
           "': Validation error: Token entry[0] (user: alice): resolved token is empty",
       {"ERROR Failed to load tokens file '" + empty +
        "': Validation error: Token entry[0] (user: alice): resolved token is empty"}},
      {"SharedFileToken",
       section(true, shared, {}),
       "error: Failed to load tokens file '" + shared +
           "': Validation error: Token entry[1] (user: bob): token duplicates the token of "
           "user 'alice'",
       {"ERROR Failed to load tokens file '" + shared +
        "': Validation error: Token entry[1] (user: bob): token duplicates the token of user "
        "'alice'"}},
      {"InlineTokens",
       section(true, std::nullopt, {t_alice, t_other}),
       "inline",
       {"WARN " + kInlineWarning, "INFO Authentication enabled with 2 token(s)"}},
      {"InlineDuplicatesCollapse",
       section(true, std::nullopt, {t_alice, t_alice}),
       "inline",
       {"WARN " + kInlineWarning, "INFO Authentication enabled with 1 token(s)"}},
      {"EmptyInlineToken",
       section(true, std::nullopt, {t_alice, {.env = "PLOVREK_T_EMPTY"}}),
       "error: Failed to resolve authentication tokens: Validation error: Authentication "
       "token[1]: resolved token is empty",
       {"WARN " + kInlineWarning,
        "ERROR Failed to resolve authentication tokens: Validation error: Authentication "
        "token[1]: resolved token is empty"}},
      {"NeitherFileNorTokens",
       section(true, std::nullopt, {}),
       "error: Authentication enabled but neither tokens_file nor inline tokens configured",
       {}},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps the messages of earlier rows out of the exact comparison
    // below.
    plovrek::testing::LogCapture logs;
    auto router = build_router(built->state, c.auth);
    std::string outcome;
    if (router) {
      outcome = layer_kind(**router);
    } else {
      outcome = "error: " + router.error().to_string();
      // One plain message, so the renderer shows all of it.
      const auto links = router.error().links();
      ASSERT_EQ(links.size(), 1u) << c.name;
      EXPECT_EQ(links[0].error, nullptr) << c.name;
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
    std::vector<std::string> seen;
    // Only this module's messages are compared, but the check for the token's value covers every
    // captured message, whichever module wrote it.
    for (const auto& e : logs.events()) {
      if (e.target == "plovrek::server::app")
        seen.push_back(std::string(utils::log::level_name(e.level)) + " " + e.message);
      EXPECT_EQ(e.message.find("s3cret"), std::string::npos) << c.name;
    }
    EXPECT_EQ(seen, c.logs) << c.name;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace plovrek::server::app
