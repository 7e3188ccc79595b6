/*
 * Turns a model name, which may be a local file, a local directory or a hub repository id, into
 * paths on disk, downloading what is absent. The file system is asked first; hub files land in one
 * folder per repository under the base directory. Downloads share one transfer routine that
 * streams the body to a partial file and renames it after the status and length checks, so a
 * download appears under its target name only once complete. A file already at the target counts
 * as done and is not compared with the hub's copy.
 */
#include "signals/embedding/model_files.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "models/http_client/protocols.hpp"
#include "models/http_client/transport_errors.hpp"
#include "utils/env.hpp"
#include "utils/log.hpp"
#include "utils/redact_url.hpp"

namespace plovrek::signals::embedding {

namespace fs = std::filesystem;

namespace {

inline const utils::log::Logger kModelFilesLog{"plovrek::signals::embedding::model_files"};

constexpr std::string_view kDefaultEndpoint = "https://huggingface.co";
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

// Links the last component of a local model directory to the repository fetched when that
// directory exists but lacks the files it needs.
struct Alias {
  std::string_view directory;
  std::string_view repo_id;
};
constexpr Alias kAliases[] = {
    {"zel-embedding-pro", "Qwen/Qwen3-Embedding-0.6B"},
    {"zel-domain-classifier", kDomainClassifierRepo},
    {"zel-embedding-light", "sentence-transformers/all-MiniLM-L12-v2"},
    {"zel-embedding-flash", "google/embeddinggemma-300m"},
};

SignalEvaluationError error(std::string message) {
  return SignalEvaluationError::inference(std::move(message));
}

// Error number 2, for example, reads "No such file or directory (os error 2)" on Linux.
std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::generic_category().message(error_number),
                     error_number);
}

// A check that fails, for instance for lack of permission, counts as "not there" instead of
// throwing.
bool entry_exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// Creates `dir` and its missing parents with mode 0755 whatever the umask.
FileResult<void> create_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  fs::path current;
  for (const auto& part : dir) {
    // Grows the path one component at a time: "/a/b" visits "/", "/a" and "/a/b".
    current /= part;
    // Directories that were there before keep their mode; the chmod below is for new ones.
    if (entry_exists(current)) continue;
    // EEXIST is accepted because another thread or process may create the directory between the
    // check and this call.
    if (::mkdir(current.c_str(), kDirMode) != 0 && errno != EEXIST) {
      return std::unexpected(
          error(fmt::format("failed to create model dir: {}", os_error_text(errno))));
    }
    ::chmod(current.c_str(), kDirMode);
  }
  return {};
}

// The first variable that isn't blank wins, so a blank HF_TOKEN falls through to the second name.
// The value is returned untrimmed.
std::optional<std::string> token() {
  for (const char* name : {"HF_TOKEN", "HUGGINGFACE_HUB_TOKEN"}) {
    auto value = utils::env::get(name);
    if (value && !blank(*value)) return value;
  }
  return std::nullopt;
}

// Trailing slashes are dropped because hub_file_url adds its own separator after the base.
std::string endpoint() {
  std::string base = utils::env::get("HF_ENDPOINT").value_or(std::string(kDefaultEndpoint));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// A token sent in clear to a host other than this machine is worth one warning.
void warn_if_plain_http(const std::string& url) {
  if (!url.starts_with("http://")) return;
  std::string host = url.substr(7, url.find_first_of("/:", 7) - 7);
  if (host.starts_with("127.") || host == "localhost" || host == "[::1]") return;
  // One flag for the whole process: only the first such host is logged, even if later downloads go
  // elsewhere.
  static std::once_flag once;
  std::call_once(once, [&] {
    kModelFilesLog.warn("model downloads use plain http to a host that is not this machine",
                        {{"host", host}});
  });
}

std::string_view status_phrase(long status) {
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"},
      {511, "Network Authentication Required"}};
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  // The table starts at 300, so a 2xx code lands here too, as does an unlisted one such as 418.
  return "<unknown status code>";
}

// State shared between curl's body callback and transfer_hf_file. fd stays -1 until body data
// arrives with an accepted status, and write_errno stays 0 unless a local open or write failed.
struct Transfer {
  CURL* curl = nullptr;
  fs::path partial;
  int fd = -1;
  std::uint64_t written = 0;
  bool refused = false;  // status outside 200-299; body not stored
  int write_errno = 0;
};

// Curl calls this for each piece of the body. Returning fewer bytes than were offered makes it
// abort with CURLE_WRITE_ERROR, so `refused` and `write_errno` have to record the real cause.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The file is opened on the first body data, when the status is already known, so an error page
  // is never stored as a model file.
  if (t->fd < 0) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      t->refused = true;
      return 0;
    }
    t->fd = ::open(t->partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
    if (t->fd < 0) {
      t->write_errno = errno;
      return 0;
    }
    ::fchmod(t->fd, kFileMode);
  }
  std::size_t done = 0;
  // write() may take only part of the data: if 10000 of 16384 bytes go out, the next round starts
  // at offset 10000. An interrupted call is repeated.
  while (done < n) {
    const ssize_t w = ::write(t->fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      t->write_errno = errno;
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  // This total is later compared with the length the server announced.
  t->written += n;
  return n;
}

// Only puts paths together; callers must already have found or downloaded the config, tokenizer
// and weights.
FileResult<ModelAssets> bert_assets(const fs::path& folder, const fs::path& weights) {
  return ModelAssets{weights, folder / "tokenizer.json", folder / "config.json", ModelFormat::Bert};
}

std::unexpected<SignalEvaluationError> invalid_repo(std::string_view repo_id) {
  return std::unexpected(error(fmt::format(
      "model download failed: '{}' is neither an existing local path nor a valid repository id "
      "(owner/name)",
      repo_id)));
}

}  // namespace

// An explicitly configured directory takes precedence over the one below the user's home. The
// directory is created on each call if absent, so callers can write beneath the result.
FileResult<fs::path> model_base_dir() {
  fs::path base;
  if (auto configured = utils::env::get("PLOVREK_ONNX_MODELS_DIR")) {
    base = *configured;
  } else {
    std::optional<std::string> home;
    for (const char* name : {"HOME", "USERPROFILE"}) {
      auto value = utils::env::get(name);
      if (value && !blank(*value)) {
        home = value;
        break;
      }
    }
    if (!home) {
      // Last resort for systems that split the home path: "C:" and "\Users\x" are joined as plain
      // strings to "C:\Users\x".
      auto drive = utils::env::get("HOMEDRIVE");
      auto path = utils::env::get("HOMEPATH");
      if (drive && path && !blank(*drive) && !blank(*path)) home = *drive + *path;
    }
    if (!home) return std::unexpected(error("HOME is not set"));
    base = fs::path(*home) / ".plovrek" / "models";
  }
  if (auto created = create_dirs(base); !created) return std::unexpected(created.error());
  return base;
}

// "google/embeddinggemma-300m" becomes "models--google--embeddinggemma-300m". With every slash
// replaced, the id is a single folder name directly under the base directory.
std::string sanitize_repo_id(std::string_view repo_id) {
  std::string out = "models--";
  for (char c : repo_id) {
    if (c == '/') {
      out += "--";
    } else {
      out += c;
    }
  }
  return out;
}

// Accepts exactly one slash with a non-empty name on each side: "owner/name" passes and "name"
// fails. In "a/b/c" the second slash falls into the second part, where the character test rejects
// it. Two dots in a row are refused anywhere, even in "a..b/c".
bool is_valid_repo_id(std::string_view repo_id) {
  const auto slash = repo_id.find('/');
  if (slash == std::string_view::npos || repo_id.find("..") != std::string_view::npos) return false;
  for (std::string_view part : {repo_id.substr(0, slash), repo_id.substr(slash + 1)}) {
    if (part.empty() || part == ".") return false;
    for (char c : part) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

// Replaces the last extension: "config.json" gives "config.partial", and a name without a dot gets
// ".partial" added. Staying in the target's directory keeps the final rename within one folder.
fs::path partial_path(const fs::path& target) {
  const std::string name = target.filename().string();
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name + "." : name.substr(0, dot + 1);
  return target.parent_path() / (stem + "partial");
}

std::string_view reason_phrase(long status) { return status_phrase(status); }

static std::string percent_encode(std::string_view part) {
  std::string out;
  // Unsigned, so that a byte above 127 formats as two hex digits rather than as a negative number.
  for (unsigned char c : part) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string hub_file_url(std::string_view repo_id, std::string_view file_name) {
  // The halves are encoded separately, since percent_encode would turn the separating slash into
  // %2F.
  const auto slash = repo_id.find('/');
  const std::string repo = slash == std::string_view::npos
                               ? percent_encode(repo_id)
                               : percent_encode(repo_id.substr(0, slash)) + "/" +
                                     percent_encode(repo_id.substr(slash + 1));
  return fmt::format("{}/{}/resolve/main/{}", endpoint(), repo, percent_encode(file_name));
}

std::string HubTransferError::downloader_message() const { return message; }

// Success means `target` exists, whether it was found or fetched. `message` is set for each
// failure; beyond that, Status fills url and status, Transport fills url and detail, and Local
// fills nothing, which is what HubClient::get relies on. Blocks until the transfer ends.
std::expected<void, HubTransferError> transfer_hf_file(std::string_view repo_id,
                                                       std::string_view file_name,
                                                       const fs::path& target) {
  using Kind = HubTransferError::Kind;
  const auto failure = [](Kind kind, std::string message, std::string url = {}, long status = 0,
                          std::string detail = {}) {
    return std::unexpected(
        HubTransferError{kind, std::move(url), status, std::move(detail), std::move(message)});
  };
  // Comes before the id check and any network work, so a file put there by hand is enough.
  if (entry_exists(target)) return {};
  if (!is_valid_repo_id(repo_id))
    return failure(Kind::Local, invalid_repo(repo_id).error().message());
  // Flushed first so that earlier log output appears ahead of the progress line.
  utils::log::flush();
  std::fputs(fmt::format("Downloading model asset {} from {}...\n", file_name, repo_id).c_str(),
             stderr);
  std::fflush(stderr);
  if (auto created = create_dirs(target.parent_path()); !created) {
    return failure(Kind::Local, created.error().message());
  }

  const std::string url = hub_file_url(repo_id, file_name);
  // Failures that carry a URL use this form; curl is given the full one.
  const std::string shown_url = utils::redact_url_userinfo(url);
  warn_if_plain_http(url);
  static std::once_flag curl_init;
  // Must run before the first handle is created, and the flag keeps concurrent downloads from
  // running it twice.
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  if (!models::http_client::has_http_scheme(url)) {
    const std::string detail = models::http_client::unsupported_scheme().text;
    return failure(Kind::Transport, "model download failed: " + detail, shown_url, 0, detail);
  }
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    return failure(Kind::Transport, "model download failed: cannot create a client", shown_url, 0,
                   "cannot create a client");
  }
  Transfer transfer;
  transfer.curl = curl.get();
  transfer.partial = partial_path(target);
  // Zeroed so that an empty first byte later means curl left no detail, in which case its generic
  // text for the code is used.
  std::array<char, CURL_ERROR_SIZE> error_text{};
  curl_slist* headers = nullptr;
  if (auto bearer = token()) {
    headers = curl_slist_append(headers, ("Authorization: Bearer " + *bearer).c_str());
  }
  // Curl keeps a pointer to the list instead of copying it, so the list has to live until the
  // transfer is over.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers, curl_slist_free_all);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  models::http_client::limit_to_http(curl.get());
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_text.data());
  // Keeps curl from using signals, which is needed when transfers run on several threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  if (auto file = utils::env::get("SSL_CERT_FILE")) {
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, file->c_str());
  }
  if (auto dir = utils::env::get("SSL_CERT_DIR")) {
    curl_easy_setopt(curl.get(), CURLOPT_CAPATH, dir->c_str());
  }
  const CURLcode code = curl_easy_perform(curl.get());
  // fd keeps its number after the close, so the later `fd < 0` test means "never opened", that is,
  // no body data came.
  if (transfer.fd >= 0) ::close(transfer.fd);

  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // Stays negative when the server names no length, and the size comparison is then skipped.
  curl_off_t announced = -1;
  curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  std::error_code ignored;
  const std::string curl_text = error_text[0] ? error_text.data() : curl_easy_strerror(code);

  // Has to come first: a refused body ends as CURLE_WRITE_ERROR and would otherwise be reported as
  // a disk problem. The second half covers an error status without a body, such as an empty 404,
  // where the callback had nothing to refuse.
  if (transfer.refused || (code == CURLE_OK && (status < 200 || status > 299))) {
    fs::remove(transfer.partial, ignored);
    return failure(
        Kind::Status,
        fmt::format("model download failed ({} {}): {} (set HF_TOKEN or HUGGINGFACE_HUB_TOKEN)",
                    status, reason_phrase(status), shown_url),
        shown_url, status);
  }
  // Catches a body cut short as reported by curl, and also a count that differs after a normal
  // end, such as 1000 bytes announced and 900 written.
  if (code == CURLE_PARTIAL_FILE || (code == CURLE_OK && announced >= 0 &&
                                     static_cast<std::uint64_t>(announced) != transfer.written)) {
    fs::remove(transfer.partial, ignored);
    std::string message = fmt::format("downloaded file size mismatch for {} (expected {}, got {})",
                                      file_name, announced, transfer.written);
    return failure(Kind::Transport, message, shown_url, 0, message);
  }
  // Tested before the general curl codes so that the message names the system error, such as a
  // full disk. The partial file stays, and the next attempt truncates it on opening.
  if (transfer.write_errno != 0) {
    return failure(Kind::Local, fmt::format("failed to write model file: {}",
                                            os_error_text(transfer.write_errno)));
  }
  if (code == CURLE_WRITE_ERROR || code == CURLE_RECV_ERROR) {
    return failure(Kind::Local, fmt::format("failed to write model file: {}", curl_text));
  }
  // What remains are failures such as name lookup, connection or TLS errors.
  if (code != CURLE_OK) {
    fs::remove(transfer.partial, ignored);
    return failure(Kind::Transport, fmt::format("model download failed: {}", curl_text), shown_url,
                   0, curl_text);
  }
  if (transfer.fd < 0) {
    // An empty 2xx body: still a (empty) file.
    const int fd =
        ::open(transfer.partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
    if (fd < 0) {
      return failure(Kind::Local,
                     fmt::format("failed to write model file: {}", os_error_text(errno)));
    }
    ::fchmod(fd, kFileMode);
    ::close(fd);
  }
  // Within one directory rename() swaps the name atomically, so a reader sees either no new file
  // or the whole one.
  if (::rename(transfer.partial.c_str(), target.c_str()) != 0) {
    return failure(Kind::Local,
                   fmt::format("failed to finalize model file: {}", os_error_text(errno)));
  }
  return {};
}

// Same transfer for callers that need only the message: kind, URL and status are dropped.
FileResult<void> download_hf_file(std::string_view repo_id, std::string_view file_name,
                                  const fs::path& target) {
  auto done = transfer_hf_file(repo_id, file_name, target);
  if (!done) return std::unexpected(error(done.error().downloader_message()));
  return {};
}

FileResult<ModelAssets> download_hf_model_assets(std::string_view repo_id) {
  if (!is_valid_repo_id(repo_id)) return invalid_repo(repo_id);
  auto base = model_base_dir();
  if (!base) return std::unexpected(base.error());
  const fs::path folder = *base / sanitize_repo_id(repo_id);
  // The small files come first, so an unknown repository or a missing token fails before the large
  // weights are requested.
  for (const char* file : {"config.json", "tokenizer.json"}) {
    if (auto done = download_hf_file(repo_id, file, folder / file); !done) {
      return std::unexpected(done.error());
    }
  }
  // Repositories of this owner go straight to pytorch_model.bin, without a try for safetensors.
  if (repo_id.size() >= 5 && repo_id.starts_with("BAAI/")) {
    if (auto done = download_hf_file(repo_id, "pytorch_model.bin", folder / "pytorch_model.bin");
        !done) {
      return std::unexpected(done.error());
    }
    return bert_assets(folder, folder / "pytorch_model.bin");
  }
  // A failure of any kind leads on to the .bin file, and if that fails too, its error is the one
  // reported.
  if (download_hf_file(repo_id, "model.safetensors", folder / "model.safetensors")) {
    return bert_assets(folder, folder / "model.safetensors");
  }
  if (auto done = download_hf_file(repo_id, "pytorch_model.bin", folder / "pytorch_model.bin");
      !done) {
    return std::unexpected(done.error());
  }
  return bert_assets(folder, folder / "pytorch_model.bin");
}

// An existing path is resolved locally, anything else is taken as a repository id. An alias name
// such as "zel-embedding-light" therefore works only while a directory of that name exists;
// without one it has no slash and is rejected as an id.
FileResult<ModelAssets> resolve_model_assets(std::string_view model) {
  const fs::path path{std::string(model)};
  if (!entry_exists(path)) return download_hf_model_assets(model);
  std::error_code ignored;
  if (fs::is_directory(path, ignored)) {
    const bool companions =
        entry_exists(path / "config.json") && entry_exists(path / "tokenizer.json");
    // Safetensors is preferred when both weight files are present, and neither counts without
    // config and tokenizer.
    for (const char* weights : {"model.safetensors", "pytorch_model.bin"}) {
      if (companions && entry_exists(path / weights)) return bert_assets(path, path / weights);
    }
    // With a trailing slash, as in "models/zel-embedding-light/", filename() is empty and the name
    // comes from the parent path.
    const std::string last =
        path.filename().empty() ? path.parent_path().filename().string() : path.filename().string();
    for (const Alias& alias : kAliases) {
      if (alias.directory == last) return download_hf_model_assets(alias.repo_id);
    }
    return std::unexpected(error(
        fmt::format("embedding model directory '{}' missing config/tokenizer/weights", model)));
  }
  // ONNX is recognised by this exact, case-sensitive extension and needs no companion files.
  if (path.extension() == ".onnx")
    return ModelAssets{path, std::nullopt, std::nullopt, ModelFormat::Onnx};
  // A bare file name has the empty parent: its companions are looked up in the
  // working directory.
  const fs::path parent = path.parent_path();
  if (path.filename().empty()) {
    return std::unexpected(error("embedding model path has no parent directory"));
  }
  if (entry_exists(parent / "config.json") && entry_exists(parent / "tokenizer.json")) {
    // The weight file's own name and extension are not checked here.
    return bert_assets(parent, path);
  }
  return std::unexpected(
      error(fmt::format("embedding model file '{}' missing config.json or tokenizer.json", model)));
}

FileResult<fs::path> resolve_hf_asset(std::string_view repo_id, std::string_view file_name) {
  // Checked before the base directory is created, so a bad id leaves nothing on disk.
  if (!is_valid_repo_id(repo_id)) return invalid_repo(repo_id);
  auto base = model_base_dir();
  if (!base) return std::unexpected(base.error());
  const fs::path target = *base / sanitize_repo_id(repo_id) / std::string(file_name);
  if (auto done = download_hf_file(repo_id, file_name, target); !done)
    return std::unexpected(done.error());
  return target;
}

}  // namespace plovrek::signals::embedding
