/*
 * Runs a configured command through `sh` and turns what it prints into a secret. The child writes
 * to a pipe, a poll loop collects the bytes under a deadline and a size limit, and the exit status
 * then decides between the trimmed text and an error. The environment switch is separate: running
 * a command does not consult it, so the caller has to ask first.
 */
#include "config/secrets/shell_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "utils/env.hpp"
#include "utils/white_space.hpp"

extern char** environ;

namespace plovrek::config::secrets {
namespace {

// Invalid sequences become U+FFFD.
std::string lossy_utf8(const std::string& bytes) {
  std::string out;
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const int32_t length = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves `i` past one sequence and makes `c` negative if it is malformed. The bytes 41
    // FF 42 become "A", U+FFFD, "B".
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

error::Error failed_to_run(std::string_view command) {
  return error::Error::validation("Command `" + std::string(command) + "` failed to run");
}

}  // namespace

bool command_secrets_allowed() {
  auto value = utils::env::get("PLOVREK_ALLOW_COMMAND_SECRETS");
  if (!value) return false;
  std::string v = *value;
  // Only case is folded: "YES" passes, while " true" with a space does not.
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return v == "1" || v == "true" || v == "yes";
}

error::Result<utils::Secret> run_shell_command(std::string_view command,
                                               std::chrono::milliseconds time_limit,
                                               std::size_t output_limit) {
  int fds[2];
  // Close-on-exec keeps the write end out of unrelated children, which would otherwise delay end
  // of output. The dup2 below gives this child a stdout without that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(error::Error::io(error::IoError::from_errno(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group whose id is its own pid, which the kill
  // below relies on.
  posix_spawnattr_setpgroup(&attributes, 0);

  const std::string text(command);
  char sh[] = "sh";
  char dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(text.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "sh", &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(fds[1]);
  // posix_spawnp returns the error number, so errno is not read here.
  if (spawned != 0) {
    ::close(fds[0]);
    return std::unexpected(error::Error::io(error::IoError::from_errno(spawned)));
  }

  std::string output;
  bool killed = false;
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  while (true) {
    // Recomputed on each pass, so interrupted calls and small reads do not extend the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      killed = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      killed = ready == 0;
      if (ready < 0) killed = true;
      break;
    }
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of output needs every write end closed, which is why the parent closes its own after
    // spawning. A background process that keeps stdout open holds the loop until the deadline.
    if (n <= 0) break;  // end of output
    output.append(buffer, static_cast<std::size_t>(n));
    // Exactly `output_limit` bytes are still accepted.
    if (output.size() > output_limit) {
      killed = true;
      break;
    }
  }
  ::close(fds[0]);
  // Comes before waitpid: until the child is reaped its pid cannot be reused, so the signal cannot
  // hit another group.
  if (killed) ::kill(-pid, SIGKILL);  // the whole group: sh and whatever it started
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(failed_to_run(command));
  }
  return utils::Secret(std::string(utils::trim_white_space(lossy_utf8(output))));
}

}  // namespace plovrek::config::secrets
