#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace plovrek::testing {

// A free loopback port at the time of the call.
std::uint16_t free_port();

// A loopback port that refuses connections while the object lives: bound and never listening, so
// that no other test's server can take it meanwhile (a port merely found free can be).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

std::string read_text_file(const std::filesystem::path& path);

// An empty folder `plovrek-PREFIX-PID-TEST` under the temporary directory, named after the running
// test, so parallel test processes never share one.
std::filesystem::path fresh_test_dir(std::string_view prefix);

struct HttpReply {
  unsigned status = 0;  // 0: no answer (connection failed or timed out)
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::string body;

  // The first value of a header, or "" when absent.
  std::string header(std::string_view name) const;
};

// One HTTP/1.1 request to 127.0.0.1:port on its own connection, 20 s at most.
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body = "",
                       std::vector<std::pair<std::string, std::string>> headers = {});

// A JSON chat request body with one user message, model "auto" and "stream" as given.
std::string chat_body(const std::string& text, bool stream = false);

// A JSON chat request with one user message and model "auto".
HttpReply chat_request(std::uint16_t port, const std::string& text,
                       std::vector<std::pair<std::string, std::string>> headers = {});

// usage.total_requests of a /v1/usage answer; -1 when it holds none.
double total_requests(const HttpReply& usage);

// `BINARY serve --quiet --config CONFIG --port P` in a child process, its stderr appended to
// `log`; stopped with SIGTERM. `env` is added to the child's environment.
class ServeProcess {
 public:
  ServeProcess(std::string binary, std::filesystem::path config, std::filesystem::path log,
               std::vector<std::pair<std::string, std::string>> env = {});
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  // The child's RLIMIT_NOFILE, soft and hard (so that the server cannot raise it), from the next
  // start on.
  void limit_descriptors(std::uint64_t limit) { descriptor_limit_ = limit; }
  // Runs the child on one processor of the caller's (so with one worker), from the next start on.
  void use_one_processor() { one_processor_ = true; }
  // Starts the server and waits up to 30 s for its listening line; false when it exited first.
  bool start();
  // The exit status of a server that exited during start(); -1 when it did not, or died by a
  // signal.
  int exit_status() const { return exit_status_; }
  // SIGTERM and the exit status; -1 for a death by signal or no exit within 60 s. A server that
  // does not exit gets its threads' stacks written into its log, to show where it hangs.
  int stop();
  // SIGKILL and wait.
  void kill();
  bool running() const;
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  std::string log() const { return read_text_file(log_); }

 private:
  bool start_once();

  std::string binary_;
  std::filesystem::path config_;
  std::filesystem::path log_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::uint64_t descriptor_limit_ = 0;  // 0: inherited
  bool one_processor_ = false;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  int exit_status_ = -1;
};

}  // namespace plovrek::testing
