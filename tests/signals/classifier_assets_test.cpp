/*
 * Exercises the lookup that turns a model reference, either a local path or a hub repository id,
 * into a folder holding config, tokenizer and weights. The fixture points the environment at its
 * own base folder and a test hub server; tests register answers with serve or serve_model, call a
 * resolver, then check the folder, the error text or the requests the server saw. A path with no
 * registered answer comes back as 404, which is how a missing remote file is played.
 */
#include "signals/classifier_assets.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/env_guard.hpp"
#include "tests/support/hub_server.hpp"

namespace plovrek::signals {
namespace {

namespace fs = std::filesystem;
using plovrek::testing::EnvGuard;
using plovrek::testing::HubServer;

HubServer::Answer answer(int status, std::string body) {
  HubServer::Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

void touch(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class ClassifierAssetsTest : public ::testing::Test {
 protected:
  ClassifierAssetsTest()
      : root_(fs::temp_directory_path() /
              ("plovrek-assets-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    // A folder left behind by an earlier process with the same id could look like an already
    // downloaded model, so it is cleared first.
    fs::remove_all(root_);
    fs::create_directories(root_ / "base");
    env_.set("PLOVREK_ONNX_MODELS_DIR", (root_ / "base").string());
    // The endpoint ends in a slash while url() joins with a single one, so the exact error texts
    // below also show that the slash is not doubled.
    env_.set("HF_ENDPOINT", hub_.base_url() + "/");
    // Tokens from the developer's shell must not end up in the requests.
    env_.unset("HF_TOKEN");
    env_.unset("HUGGINGFACE_HUB_TOKEN");
    ::testing::internal::CaptureStderr();  // download progress lines
  }
  // Captured stderr has to be collected here, because gtest allows one stderr capture at a time
  // and the next test starts its own. The error_code overload keeps a failed removal from throwing
  // out of the destructor.
  ~ClassifierAssetsTest() override {
    ::testing::internal::GetCapturedStderr();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  void serve(const std::string& repo, const std::string& file, HubServer::Answer answer) {
    hub_.set("/" + repo + "/resolve/main/" + file, std::move(answer));
  }
  // A false flag leaves that weight file unregistered, so a request for it gets a 404.
  void serve_model(const std::string& repo, bool safetensors, bool bin) {
    serve(repo, "config.json", answer(200, "{}"));
    serve(repo, "tokenizer.json", answer(200, "{}"));
    if (safetensors) serve(repo, "model.safetensors", answer(200, "st"));
    if (bin) serve(repo, "pytorch_model.bin", answer(200, "bin"));
  }
  std::string url(const std::string& repo, const std::string& file) const {
    return hub_.base_url() + "/" + repo + "/resolve/main/" + file;
  }

  EnvGuard env_;
  fs::path root_;
  HubServer hub_;
};

TEST_F(ClassifierAssetsTest, LocalPaths) {
  const fs::path dir = root_ / "local";
  touch(dir / "config.json");
  touch(dir / "tokenizer.json");
  touch(dir / "pytorch_model.bin");
  EXPECT_EQ(resolve_classifier_assets(dir.string()).value(), dir);
  // Naming a weight file resolves to the folder around it.
  EXPECT_EQ(resolve_fact_check_classifier_assets((dir / "pytorch_model.bin").string()).value(),
            dir);
  fs::remove(dir / "pytorch_model.bin");
  auto no_weights = resolve_user_feedback_classifier_assets(dir.string());
  ASSERT_FALSE(no_weights.has_value());
  EXPECT_EQ(no_weights.error().to_string(),
            fmt::format("inference: user feedback classifier model directory '{}' missing "
                        "model.safetensors or pytorch_model.bin",
                        dir.string()));
  // The weights are already gone, yet the tokenizer is what gets reported, so it is checked before
  // them.
  fs::remove(dir / "tokenizer.json");
  auto no_tokenizer = resolve_classifier_assets(dir.string());
  ASSERT_FALSE(no_tokenizer.has_value());
  EXPECT_EQ(no_tokenizer.error().message(),
            fmt::format("classifier model directory '{}' missing tokenizer.json", dir.string()));
  EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(ClassifierAssetsTest, HubRepositoryWithOnlyTheCheckpointIsFetchedOnce) {
  serve_model("acme/tiny-domain", false, true);
  auto dir = resolve_classifier_assets("acme/tiny-domain");
  ASSERT_TRUE(dir.has_value()) << dir.error().to_string();
  EXPECT_EQ(*dir, root_ / "base" / "models--acme--tiny-domain");
  EXPECT_TRUE(fs::exists(*dir / "pytorch_model.bin"));
  EXPECT_EQ((fs::status(*dir / "config.json").permissions() & fs::perms::all), fs::perms(0644));
  const auto requests = hub_.requests().size();
  EXPECT_EQ(requests, 4u);  // config, tokenizer, the refused safetensors, the checkpoint
  // The second call finds the files in place and sends nothing.
  EXPECT_EQ(resolve_classifier_assets("acme/tiny-domain").value(), *dir);
  EXPECT_EQ(hub_.requests().size(), requests);
}

TEST_F(ClassifierAssetsTest, HubFailures) {
  // With both weight files missing, the error names the checkpoint, since it is tried after the
  // safetensors file.
  serve_model("acme/no-weights", false, false);
  auto no_weights = resolve_classifier_assets("acme/no-weights");
  ASSERT_FALSE(no_weights.has_value());
  EXPECT_EQ(no_weights.error().message(),
            fmt::format("failed to download model weights: hub request failed: {}: 404 Not Found",
                        url("acme/no-weights", "pytorch_model.bin")));

  serve("acme/no-config", "tokenizer.json", answer(200, "{}"));
  auto no_config = resolve_classifier_assets("acme/no-config");
  ASSERT_FALSE(no_config.has_value());
  EXPECT_TRUE(no_config.error().message().starts_with(
      "failed to download config.json: hub request failed: "));

  serve("acme/private", "config.json", answer(401, "no"));
  auto refused = resolve_classifier_assets("acme/private");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            fmt::format("failed to download config.json: hub request failed: {}: 401 Unauthorized",
                        url("acme/private", "config.json")));

  const auto before = hub_.requests().size();
  // None of these passes as a local path or an owner/name id: a parent step, three segments, no
  // owner, and a character that is not accepted. They fail before a request goes out.
  for (const char* id : {"../etc", "a/b/c", "no-such-local-dir", "a/b?x"}) {
    auto invalid = resolve_fact_check_classifier_assets(std::string_view(id));
    ASSERT_FALSE(invalid.has_value());
    EXPECT_NE(invalid.error().message().find(fmt::format("'{}'", id)), std::string::npos)
        << invalid.error().message();
  }
  EXPECT_EQ(hub_.requests().size(), before);

  // Nothing is expected to listen on port 1, so the connection itself fails; only the start of the
  // message is compared.
  env_.set("HF_ENDPOINT", "http://127.0.0.1:1");
  auto down = resolve_classifier_assets("acme/down");
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().message().starts_with(
      "failed to download config.json: hub request failed: http://127.0.0.1:1/acme/down/"))
      << down.error().message();
}

TEST_F(ClassifierAssetsTest, UserFeedbackAliasAndDefaults) {
  serve_model("plovrek/feedback-detector", true, false);
  // This path has too many segments for a repository id; its last part selects the known
  // repository.
  auto aliased = resolve_user_feedback_classifier_assets("some/where/feedback-detector");
  ASSERT_TRUE(aliased.has_value()) << aliased.error().to_string();
  EXPECT_EQ(*aliased, root_ / "base" / "models--plovrek--feedback-detector");
  ASSERT_FALSE(hub_.requests().empty());
  EXPECT_EQ(hub_.requests()[0].target, "/plovrek/feedback-detector/resolve/main/config.json");

  serve_model("plovrek/fact-check-classifier", true, false);
  auto fact_check = resolve_fact_check_classifier_assets(std::nullopt);
  ASSERT_TRUE(fact_check.has_value()) << fact_check.error().to_string();
  EXPECT_EQ(*fact_check, root_ / "base" / "models--plovrek--fact-check-classifier");
}

TEST_F(ClassifierAssetsTest, TokenIsNotSentAfterARedirectToAnotherHost) {
  HubServer storage;
  storage.set("/blob", answer(200, "{}"));
  serve_model("acme/redirected", true, false);
  // This goes after serve_model, which registers a plain 200 for the same path that the redirect
  // has to replace.
  serve("acme/redirected", "config.json",
        {302,
         "",
         {{"Location", "http://localhost:" + std::to_string(storage.port()) + "/blob"}},
         std::nullopt});
  env_.set("HF_TOKEN", "secret-token");
  auto dir = resolve_classifier_assets("acme/redirected");
  ASSERT_TRUE(dir.has_value()) << dir.error().to_string();
  ASSERT_FALSE(hub_.requests().empty());
  EXPECT_EQ(hub_.requests()[0].headers.at("authorization"), "Bearer secret-token");
  // Only the config was redirected, so one request arrives here, and it must come without the
  // token the hub received.
  ASSERT_EQ(storage.requests().size(), 1u);
  EXPECT_FALSE(storage.requests()[0].headers.contains("authorization"));
}

}  // namespace
}  // namespace plovrek::signals
