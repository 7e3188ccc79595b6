/*
 * Checks how a model name or path turns into weight, tokenizer and config files, taken from a
 * local folder or fetched over HTTP. The fixture runs a local hub and points the endpoint at it
 * and the models directory at a temporary folder. A test registers answers with serve(), calls the
 * resolver or the downloader, then compares the files on disk, the recorded requests and the error
 * text. Downloads announce themselves on stderr, so each capture has to be closed before the next
 * one starts. The tests outside the fixture cover folder names, the home directory lookup and
 * local paths without a hub.
 */
#include "signals/embedding/model_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>

#include "tests/support/env_guard.hpp"
#include "tests/support/hub_server.hpp"
#include "tests/support/log_capture.hpp"

namespace plovrek::signals::embedding {
namespace {

namespace fs = std::filesystem;
using plovrek::testing::EnvGuard;
using plovrek::testing::HubServer;
using ::testing::HasSubstr;

// Owns a fresh directory and deletes it with all its contents on destruction. Keep it in place and
// pass its path around: a copy would name the same directory, and whichever died first would
// delete it under the other.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
    // writable string and not a literal.
    std::string pattern = (fs::temp_directory_path() / "plovrek-files-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates the parent folders first, because an ofstream does not make them and would silently
// write nothing. An existing file is truncated.
void touch(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Stream buffer iterators keep whitespace and newlines, which operator>> would skip. A missing
// file reads as an empty string, so comparing with non-empty text also proves that the file
// exists.
std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A hub, a base directory and a clean environment pointing at both.
class ModelFilesTest : public ::testing::Test {
 protected:
  ModelFilesTest() {
    env_.set("PLOVREK_ONNX_MODELS_DIR", base_.path().string());
    // The surplus slashes make the tests that keep this endpoint depend on trimming: left in, they
    // would end up in the request target, which would then not match the path registered by
    // serve().
    env_.set("HF_ENDPOINT", hub_.base_url() + "//");
    // A token from the developer's own shell would otherwise be sent along and change what the hub
    // sees.
    env_.unset("HF_TOKEN");
    env_.unset("HUGGINGFACE_HUB_TOKEN");
  }
  // Registers one file under the URL path the downloader asks for, so "org/cut" and "config.json"
  // become "/org/cut/resolve/main/config.json". A file that is not registered counts as missing on
  // the hub, which the fallback test relies on.
  void serve(const std::string& repo, const std::string& file, HubServer::Answer answer) {
    hub_.set("/" + repo + "/resolve/main/" + file, std::move(answer));
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : hub_.requests()) out.push_back(r.target);
    return out;
  }
  // A download in progress is written beside its target with the extension .partial, so an empty
  // list means nothing half-written stayed behind. Only the base directory is searched, so targets
  // have to lie below it for this check to mean anything.
  std::vector<fs::path> partials() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(base_.path())) {
      if (e.path().extension() == ".partial") out.push_back(e.path());
    }
    return out;
  }

  // The constructor body reads base_ and hub_, which works because members are built before it
  // runs. Destruction goes in reverse: the hub goes first, then the folder, then the environment
  // guard.
  EnvGuard env_;
  TempDir base_;
  HubServer hub_;
};

TEST_F(ModelFilesTest, RepositoryLandsInItsFolderOnceAndIsReused) {
  serve("org/tiny-bert", "config.json", {200, "{\"c\":1}"});
  serve("org/tiny-bert", "tokenizer.json", {200, "{\"t\":1}"});
  serve("org/tiny-bert", "model.safetensors", {200, "weights"});
  ::testing::internal::CaptureStderr();
  auto assets = resolve_model_assets("org/tiny-bert");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(assets.has_value()) << assets.error().message();
  // The folder name is the repository id with "models--" in front and the slash turned into "--".
  const fs::path folder = base_.path() / "models--org--tiny-bert";
  EXPECT_EQ(*assets, (ModelAssets{folder / "model.safetensors", folder / "tokenizer.json",
                                  folder / "config.json", ModelFormat::Bert}));
  EXPECT_EQ(slurp(folder / "config.json"), "{\"c\":1}");
  EXPECT_EQ(slurp(folder / "model.safetensors"), "weights");
  EXPECT_EQ(err,
            "Downloading model asset config.json from org/tiny-bert...\n"
            "Downloading model asset tokenizer.json from org/tiny-bert...\n"
            "Downloading model asset model.safetensors from org/tiny-bert...\n");
  EXPECT_TRUE(partials().empty());
  // Trailing slashes of the endpoint are dropped.
  EXPECT_THAT(targets(), ::testing::ElementsAre("/org/tiny-bert/resolve/main/config.json",
                                                "/org/tiny-bert/resolve/main/tokenizer.json",
                                                "/org/tiny-bert/resolve/main/model.safetensors"));
  ::testing::internal::CaptureStderr();
  // The second call finds all three files in the folder, so it prints nothing and the hub's
  // request count stays at 3.
  auto again = resolve_model_assets("org/tiny-bert");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(hub_.requests().size(), 3u);
}

// model.safetensors is deliberately not registered. The downloader tries it first, takes the
// refusal as a reason to ask for pytorch_model.bin, and announces both attempts.
TEST_F(ModelFilesTest, MissingSafetensorsFallsBackToPytorch) {
  serve("org/old", "config.json", {200, "{}"});
  serve("org/old", "tokenizer.json", {200, "{}"});
  serve("org/old", "pytorch_model.bin", {200, "zip"});
  ::testing::internal::CaptureStderr();
  auto assets = download_hf_model_assets("org/old");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(assets.has_value()) << assets.error().message();
  EXPECT_EQ(assets->model_path.filename(), "pytorch_model.bin");
  EXPECT_THAT(err, HasSubstr("Downloading model asset model.safetensors from org/old...\n"
                             "Downloading model asset pytorch_model.bin from org/old...\n"));
  EXPECT_TRUE(partials().empty());
}

TEST_F(ModelFilesTest, BaaiRepositoriesFetchOnlyPytorchWeights) {
  serve("BAAI/x", "config.json", {200, "{}"});
  serve("BAAI/x", "tokenizer.json", {200, "{}"});
  serve("BAAI/x", "pytorch_model.bin", {200, "zip"});
  ::testing::internal::CaptureStderr();
  auto assets = download_hf_model_assets("BAAI/x");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(assets.has_value()) << assets.error().message();
  // The requests are checked and not just the result, because the ordinary fallback would end with
  // the same pytorch_model.bin after one wasted safetensors request.
  for (const auto& target : targets())
    EXPECT_THAT(target, ::testing::Not(HasSubstr("safetensors")));
}

TEST_F(ModelFilesTest, RefusalNamesTheStandardReasonPhrase) {
  serve("org/private", "config.json", {401, "nope"});
  ::testing::internal::CaptureStderr();
  auto assets = download_hf_model_assets("org/private");
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(assets.has_value());
  // The message joins the status, its reason phrase, the full URL and a hint naming both token
  // variables. The body sent by the server does not appear in it.
  EXPECT_EQ(assets.error().message(),
            "model download failed (401 Unauthorized): " + hub_.base_url() +
                "/org/private/resolve/main/config.json (set HF_TOKEN or HUGGINGFACE_HUB_TOKEN)");
  EXPECT_TRUE(partials().empty());
  // The body of a refusal must not be stored under the final name, since a later call would take
  // that file for the real config.
  EXPECT_FALSE(fs::exists(base_.path() / "models--org--private" / "config.json"));
}

TEST_F(ModelFilesTest, TokenReachesTheHubButNotTheRedirectTarget) {
  // A second server on its own port plays the file storage that the hub redirects to, so each
  // side's headers can be inspected separately.
  HubServer storage;
  storage.set("/blob", {200, "{}"});
  serve("org/x", "config.json",
        {302, "", {{"Location", storage.base_url() + "/blob"}}, std::nullopt});
  // A value of blanks counts as unset, so the lookup moves on to the second variable. The leading
  // space of that one is kept, hence the two spaces after "Bearer" in the expected header.
  env_.set("HF_TOKEN", "   ");
  env_.set("HUGGINGFACE_HUB_TOKEN", " secret-token");
  ::testing::internal::CaptureStderr();
  auto done = download_hf_file("org/x", "config.json", base_.path() / "d" / "config.json");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done.has_value()) << done.error().message();
  ASSERT_EQ(hub_.requests().size(), 1u);
  EXPECT_EQ(hub_.requests()[0].headers.at("authorization"), "Bearer  secret-token");
  ASSERT_EQ(storage.requests().size(), 1u);
  // The token belongs to the hub alone; following the redirect with the header still attached
  // would hand it to another server.
  EXPECT_FALSE(storage.requests()[0].headers.contains("authorization"));
  EXPECT_FALSE(hub_.requests()[0].headers.contains("accept-encoding"));
}

TEST_F(ModelFilesTest, CutBodyIsASizeMismatchAndLeavesNothing) {
  // The last field is the length the server declares: it promises 100 bytes and sends 10. The
  // downloader has to compare the two, as the short body arrives with status 200.
  serve("org/cut", "config.json", {200, "0123456789", {}, 100});
  ::testing::internal::CaptureStderr();
  auto done = download_hf_file("org/cut", "config.json", base_.path() / "cut" / "config.json");
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(),
            "downloaded file size mismatch for config.json (expected 100, got 10)");
  EXPECT_TRUE(partials().empty());
  // A short file under the final name would be permanent, because an existing target is reused
  // without looking at its content.
  EXPECT_FALSE(fs::exists(base_.path() / "cut" / "config.json"));
}

TEST_F(ModelFilesTest, InvalidRepositoryIdsNeverReachTheHub) {
  // The list covers path climbing, too many or too few parts, parts made only of dots, characters
  // with a meaning in URLs, spaces, and an empty owner or name. An id goes into both a folder name
  // and a URL, so it is checked before either is built.
  for (const char* id : {"../etc/passwd", "a/b/c", "justname", "a/..", "a/.", "./b", "a/b?x=1",
                         "a/b#frag", "a%2f/b", "a/b c", "/b", "a/"}) {
    auto assets = resolve_model_assets(id);
    ASSERT_FALSE(assets.has_value()) << id;
    EXPECT_EQ(assets.error().message(),
              fmt::format("model download failed: '{}' is neither an existing local path nor a "
                          "valid repository id (owner/name)",
                          id));
  }
  // An empty request list shows that the rejection happens before any network traffic, not as a
  // result of it.
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_TRUE(is_valid_repo_id("sentence-transformers/all-MiniLM-L12-v2"));
  EXPECT_TRUE(is_valid_repo_id("Qwen/Qwen3-Embedding-0.6B"));
}

TEST_F(ModelFilesTest, EndpointProblemsFailAsDownloadFailures) {
  plovrek::testing::LogCapture logs;
  env_.set("HF_ENDPOINT", "");
  ::testing::internal::CaptureStderr();
  // An endpoint that is set but empty ends as an ordinary error value, and no plain http warning
  // is logged for it.
  auto empty = download_hf_file("org/e", "config.json", base_.path() / "e" / "config.json");
  ASSERT_FALSE(empty.has_value());
  EXPECT_THAT(empty.error().message(), ::testing::StartsWith("model download failed: "));
  EXPECT_FALSE(logs.contains("plain http"));
  // 0.0.0.0 reaches this machine, refused at once, but is not a loopback name: warned.
  env_.set("HF_ENDPOINT", "http://0.0.0.0:1");
  auto refused = download_hf_file("org/e", "config.json", base_.path() / "e" / "config.json");
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused.has_value());
  // Only the prefix is compared, as the rest depends on how the transfer failed. The colon right
  // after "failed" sets it apart from an HTTP refusal, which has the status in brackets there.
  EXPECT_THAT(refused.error().message(), ::testing::StartsWith("model download failed: "));
  EXPECT_TRUE(logs.contains("plain http"));
  EXPECT_TRUE(partials().empty());
}

TEST_F(ModelFilesTest, OnlyHttpIsEverSpoken) {
  // A port nobody listens on: a transfer that tried FTP there would fail to connect instead.
  std::uint16_t closed_port = 0;
  {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, which
    // leaves a port number with no listener behind it.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = acceptor.local_endpoint().port();
  }
  const std::string ftp = "ftp://127.0.0.1:" + std::to_string(closed_port);
  ::testing::internal::CaptureStderr();
  // The third endpoint has no scheme at all. It has to be refused like the other two, not
  // completed with a guessed scheme.
  for (const std::string& endpoint :
       {ftp, std::string("file:///etc"), "127.0.0.1:" + std::to_string(closed_port)}) {
    env_.set("HF_ENDPOINT", endpoint);
    auto done = download_hf_file("org/p", "config.json", base_.path() / "p" / "config.json");
    ASSERT_FALSE(done.has_value()) << endpoint;
    EXPECT_EQ(done.error().message(),
              "model download failed: Unsupported protocol: only http:// and https:// URLs are "
              "allowed")
        << endpoint;
  }
  // A redirect is held to the same rule.
  env_.set("HF_ENDPOINT", hub_.base_url());
  serve("org/r", "config.json", {302, "", {{"Location", ftp + "/blob"}}, std::nullopt});
  auto redirected = download_hf_file("org/r", "config.json", base_.path() / "r" / "config.json");
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(redirected.has_value());
  // The first hop is valid http, so here the refusal comes from libcurl while it follows the
  // redirect. That is why the wording differs from the endpoint check above.
  EXPECT_EQ(redirected.error().message(),
            "model download failed: Protocol \"ftp\" not supported or disabled in libcurl");
  // The single request is the one answered with the redirect; the three rejected endpoints added
  // none.
  EXPECT_EQ(hub_.requests().size(), 1u);
  EXPECT_TRUE(partials().empty());
}

TEST_F(ModelFilesTest, IncompleteAliasDirectoryDownloadsItsRepository) {
  const std::string repo = "sentence-transformers/all-MiniLM-L12-v2";
  serve(repo, "config.json", {200, "{}"});
  serve(repo, "tokenizer.json", {200, "{}"});
  serve(repo, "model.safetensors", {200, "w"});
  TempDir elsewhere;
  const fs::path alias = elsewhere.path() / "zel-embedding-light";
  // With only config.json present the directory is incomplete, so its last path component is
  // looked up as an alias and the matching repository is downloaded.
  touch(alias / "config.json");
  ::testing::internal::CaptureStderr();
  auto assets = resolve_model_assets(alias.string());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(assets.has_value()) << assets.error().message();
  EXPECT_EQ(assets->model_path, base_.path() / "models--sentence-transformers--all-MiniLM-L12-v2" /
                                    "model.safetensors");
  // The download goes to the models directory; the incomplete folder given by the caller is left
  // as it was.
  EXPECT_FALSE(fs::exists(alias / "model.safetensors"));
  // Aliases apply to existing directories only; the bare name is not a valid repository id.
  EXPECT_THAT(resolve_model_assets("zel-embedding-light").error().message(),
              HasSubstr("is neither an existing local path nor a valid repository id"));
}

TEST_F(ModelFilesTest, ExistingTargetIsReusedWithoutARequest) {
  const fs::path target = base_.path() / "r" / "config.json";
  // The file is empty on purpose: existence alone decides about reuse, not size or content. This
  // holds up only because unfinished downloads never get the final name.
  touch(target, "");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(download_hf_file("org/r", "config.json", target).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(ModelFilesTest, CreatedFoldersAndFilesIgnoreTheUmask) {
  serve("org/m", "config.json", {200, "{}"});
  // Under this umask default creation would give 0664 for files and 0775 for folders, so the 0644
  // and 0755 expected below must have been set explicitly. The umask belongs to the whole process
  // and is restored before the first assertion can leave the test.
  const mode_t old = ::umask(002);
  ::testing::internal::CaptureStderr();
  auto path = resolve_hf_asset("org/m", "config.json");
  ::testing::internal::GetCapturedStderr();
  ::umask(old);
  ASSERT_TRUE(path.has_value()) << path.error().message();
  struct stat info {};
  ASSERT_EQ(::stat(path->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(path->parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
}

TEST(ModelFilesNames, SanitizedFoldersAndPartialNames) {
  EXPECT_EQ(sanitize_repo_id("Qwen/Qwen3-Embedding-0.6B"), "models--Qwen--Qwen3-Embedding-0.6B");
  // The last extension is replaced by .partial; a name without one gets it appended.
  EXPECT_EQ(partial_path("/a/model.safetensors"), fs::path("/a/model.partial"));
  EXPECT_EQ(partial_path("/a/pytorch_model.bin"), fs::path("/a/pytorch_model.partial"));
  EXPECT_EQ(partial_path("/a/README"), fs::path("/a/README.partial"));
}

TEST(ModelFilesBaseDir, HomeVariablesInOrder) {
  TempDir home;
  const std::string h = home.path().string();
  // One environment and its expected outcome: vars lists what is set, and the others of the four
  // home variables stay unset.
  struct Case {
    std::vector<std::pair<const char*, std::string>> vars;
    std::optional<std::string> base;  // none: "HOME is not set"
  };
  // A blank HOME falls through to USERPROFILE. HOMEDRIVE and HOMEPATH are joined as plain text, so
  // h and "/c" give h + "/c", and either one alone is not enough.
  const Case cases[] = {
      {{{"HOME", h + "/a"}}, h + "/a/.plovrek/models"},
      {{{"HOME", "   "}, {"USERPROFILE", h + "/b"}}, h + "/b/.plovrek/models"},
      {{{"HOMEDRIVE", h}, {"HOMEPATH", "/c"}}, h + "/c/.plovrek/models"},
      {{{"HOMEDRIVE", h}}, std::nullopt},
      {{{"HOMEPATH", "/c"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new guard per row, with all four names cleared first, keeps the real HOME and the values
    // of earlier rows out of the result.
    EnvGuard env;
    for (const char* name : {"HOME", "USERPROFILE", "HOMEDRIVE", "HOMEPATH"}) env.unset(name);
    for (const auto& [name, value] : c.vars) env.set(name, value);
    auto base = model_base_dir();
    if (c.base) {
      ASSERT_TRUE(base.has_value()) << base.error().message();
      EXPECT_EQ(*base, fs::path(*c.base));
      // The lookup also creates the directory, which did not exist under the fresh temporary home.
      EXPECT_TRUE(fs::is_directory(*base));
    } else {
      ASSERT_FALSE(base.has_value());
      EXPECT_EQ(base.error().message(), "HOME is not set");
    }
  }
}

TEST(ModelFilesLocal, DirectoriesAndFiles) {
  EnvGuard env;
  TempDir dir;
  const fs::path full = dir.path() / "full";
  for (const char* f :
       {"config.json", "tokenizer.json", "model.safetensors", "pytorch_model.bin"}) {
    touch(full / f);
  }
  auto assets = resolve_model_assets(full.string());
  ASSERT_TRUE(assets.has_value());
  // With both weight files present, the safetensors one wins.
  EXPECT_EQ(assets->model_path, full / "model.safetensors");
  EXPECT_EQ(assets->format, ModelFormat::Bert);

  // This folder lacks only the weights. Its name is no alias, so the result is an error and not a
  // download.
  const fs::path half = dir.path() / "half";
  touch(half / "config.json");
  touch(half / "tokenizer.json");
  EXPECT_EQ(resolve_model_assets(half.string()).error().message(),
            fmt::format("embedding model directory '{}' missing config/tokenizer/weights",
                        half.string()));

  touch(full / "model.onnx");
  auto onnx = resolve_model_assets((full / "model.onnx").string());
  ASSERT_TRUE(onnx.has_value());
  EXPECT_EQ(onnx->format, ModelFormat::Onnx);
  // An ONNX file stands alone: the tokenizer.json beside it is not picked up.
  EXPECT_FALSE(onnx->tokenizer_path.has_value());

  // Naming a weight file selects exactly that file, even with model.safetensors next to it; config
  // and tokenizer come from the same folder.
  auto weights = resolve_model_assets((full / "pytorch_model.bin").string());
  ASSERT_TRUE(weights.has_value());
  EXPECT_EQ(weights->model_path, full / "pytorch_model.bin");
  EXPECT_EQ(weights->config_path, full / "config.json");

  // The extension is compared with its case, so .ONNX is handled as an ordinary weight file and
  // fails for lack of its companions.
  touch(dir.path() / "lonely" / "model.ONNX");
  EXPECT_EQ(resolve_model_assets((dir.path() / "lonely" / "model.ONNX").string()).error().message(),
            fmt::format("embedding model file '{}' missing config.json or tokenizer.json",
                        (dir.path() / "lonely" / "model.ONNX").string()));
}

}  // namespace
}  // namespace plovrek::signals::embedding
