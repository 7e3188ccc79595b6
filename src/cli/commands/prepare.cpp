/*
 * Writes a starter configuration file without replacing an existing one. default_inputs gathers
 * the paths, clock and process id; write_starter_config then reads the template, creates the
 * parent directory if needed, writes the text to a temporary file beside the target and renames it
 * into place. The final name therefore appears only once the full text has been written. Failures
 * pass through config_error, which names the path at fault and adds the output path as context.
 */
#include "cli/commands/prepare.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/commands/commands.hpp"
#include "cli/starter_template.hpp"
#include "utils/env.hpp"

namespace plovrek::cli::commands {

namespace prepare {

namespace {

namespace fs = std::filesystem;

std::string os_text(int errnum) { return error::IoError::from_errno(errnum).text; }

// The configuration error every failure of prepare becomes, located at 1:1 of the named path.
error::ErrorChain config_error(std::string message, const std::string& path,
                               const std::string& output_path) {
  return error::ErrorChain(error::Error::config(std::move(message), path, error::Location{1, 1}))
      .context(fmt::format("Failed to generate configuration at '{}'", output_path));
}

// Only a template that does not exist falls back to the built-in one; a file that exists but
// cannot be opened is an error.
std::expected<std::string, error::ErrorChain> read_template(const PrepareInputs& in) {
  std::ifstream file(in.template_path, std::ios::binary);
  if (!file) {
    int err = errno;
    if (err == ENOENT) return std::string(builtin_starter_template());
    return std::unexpected(
        config_error(fmt::format("Failed to read configuration template '{}': {}", in.template_path,
                                 os_text(err)),
                     in.template_path, in.output_path));
  }
  std::ostringstream text;
  text << file.rdbuf();
  // Stream state carries no errno, so a read failure is reported as EIO.
  if (file.bad()) {
    return std::unexpected(
        config_error(fmt::format("Failed to read configuration template '{}': {}", in.template_path,
                                 os_text(EIO)),
                     in.template_path, in.output_path));
  }
  return text.str();
}

// Digits come out lowest first, hence the reversed copy at the end.
std::string u128_decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string digits;
  while (v > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return std::string(digits.rbegin(), digits.rend());
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero return sets no errno, yet callers read errno after false.
      if (n == 0) errno = EIO;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Moves `from` onto `to` only if `to` does not exist. Some file systems refuse the no-replace
// flag; a hard link is equally atomic there.
int rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL and ENOSYS lead to the hard link; any other error, EEXIST included, is the final
  // answer.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

// The time sits above the 32-bit process id, up to 96 bits in all, hence the 128-bit type. With
// now_ns 1, pid 2 and base config.yaml the name is `.config.yaml.tmp-4294967298`.
std::string temporary_name(const std::string& base, std::uint64_t now_ns, std::uint32_t pid) {
  unsigned __int128 n = (static_cast<unsigned __int128>(now_ns) << 32) | pid;
  return "." + base + ".tmp-" + u128_decimal(n);
}

PrepareInputs default_inputs() {
  PrepareInputs in;
  in.output_path = utils::env::get("PLOVREK_PREPARE_OUTPUT").value_or("config.yaml");
  in.template_path = (fs::path(PLOVREK_SOURCE_DIR) / kTemplateRelativePath).string();
  // A function, not a value, so each retry of the temporary name reads the clock again; a time
  // before 1970 gives 0.
  in.now_ns = [] {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ns);
  };
  in.pid = static_cast<std::uint32_t>(::getpid());
  return in;
}

error::CliResult write_starter_config(const PrepareInputs& in) {
  const std::string& out = in.output_path;
  auto text = read_template(in);
  if (!text) return std::unexpected(std::move(text.error()));

  fs::path output(out);
  fs::path parent = output.parent_path();
  struct stat st {};
  if (!parent.empty() && ::stat(parent.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return std::unexpected(
          config_error(fmt::format("Failed to create directory '{}': {}", parent.string(),
                                   error::IoError::from(ec).text),
                       parent.string(), out));
    }
  }

  // Gives the common case a clear message before a temporary file is made. A file that appears
  // later, or a dangling symbolic link that stat cannot follow, is caught by the rename below.
  if (::stat(out.c_str(), &st) == 0) {
    return std::unexpected(
        config_error(fmt::format("Configuration file '{}' already exists", out), out, out));
  }

  // The temporary file shares the target's directory, since a rename or hard link cannot cross
  // file systems. The fallback base name affects only the temporary file.
  fs::path dir = parent.empty() ? fs::path(".") : parent;
  std::string base = output.filename().string();
  if (base.empty() || !utils::env::is_valid_utf8(base)) base = "config.yaml";
  auto write_failure = [&](int err) {
    return std::unexpected(config_error(
        fmt::format("Failed to write {} '{}': {}", "configuration file", out, os_text(err)), out,
        out));
  };

  std::string tmp;
  int fd = -1;
  // O_EXCL refuses a name already taken. Just that case is retried, and a fourth failure is
  // returned.
  for (int attempt = 0; attempt < 4; ++attempt) {
    tmp = (dir / temporary_name(base, in.now_ns(), in.pid)).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    if (errno != EEXIST || attempt == 3) return write_failure(errno);
  }

  // The data is synced to disk before the file gets its final name.
  if (!write_all(fd, *text) || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return write_failure(err);
  }
  if (int err = rename_no_replace(tmp, out); err != 0) {
    ::close(fd);
    if (err == EEXIST) {
      ::unlink(tmp.c_str());
      return std::unexpected(
          config_error(fmt::format("Configuration file '{}' already exists", out), out, out));
    }
    return write_failure(err);
  }
  ::close(fd);
  std::string done = fmt::format("Generated configuration file at {}\n", out);
  std::fwrite(done.data(), 1, done.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace prepare

error::CliResult handle_prepare() {
  return prepare::write_starter_config(prepare::default_inputs());
}

}  // namespace plovrek::cli::commands
