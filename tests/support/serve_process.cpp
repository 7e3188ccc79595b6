/*
 * Runs the server binary as a child process for a test and talks to it over loopback HTTP. start()
 * picks a port, forks, and watches the log for the listening line; requests then go to port(), and
 * stop() or kill() ends and reaps the child. The log file is the channel for readiness and for the
 * reason of a failed start, and it is only appended to. `pid_` is above zero while there is a
 * child to signal, which the stopping methods rely on. The destructor kills what still runs and
 * then checks that the log is plain text.
 */
#include "tests/support/serve_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "utils/utf8.hpp"

namespace plovrek::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The kernel picks the port for an acceptor bound to 0. The acceptor closes on return, so nothing
// holds the port afterwards.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // After a bind to port 0 `address` still says 0; getsockname writes the port the kernel chose
  // into it.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot bind a refusing loopback port");
  }
  port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RefusingPort::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string read_text_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Call it from inside a running test: there is no current test info outside one. Removing the
// folder first clears what an earlier process with the same id left.
fs::path fresh_test_dir(std::string_view prefix) {
  const fs::path dir = fs::temp_directory_path() /
                       ("plovrek-" + std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // An exact comparison, so ask for "content-type", not "Content-Type": http_request stores the
    // names in lower case.
    if (n == name) return v;
  }
  return "";
}

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body,
                       std::vector<std::pair<std::string, std::string>> headers) {
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(20s);
    stream.connect({asio::ip::make_address("127.0.0.1"), port});
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    if (!body.empty()) req.set(bhttp::field::content_type, "application/json");
    // Set after the defaults, so a caller's header replaces one of the same name, and a name given
    // twice keeps its last value.
    for (const auto& [n, v] : headers) req.set(n, v);
    req.body() = body;
    // Derives content-length from the body, so it must follow the assignment of the body.
    req.prepare_payload();
    bhttp::write(stream, req);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buffer, res);
    HttpReply reply{res.result_int(), {}, res.body()};
    for (const auto& field : res) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reply.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    return reply;
  } catch (const std::exception&) {
    return {};
  }
}

std::string chat_body(const std::string& text, bool stream) {
  return nlohmann::json{
      {"model", "auto"}, {"stream", stream}, {"messages", {{{"role", "user"}, {"content", text}}}}}
      .dump();
}

double total_requests(const HttpReply& usage) {
  // Without exceptions, a body that is not JSON parses to a discarded value, which is no object
  // and so gives -1.
  const auto value = nlohmann::json::parse(usage.body, nullptr, false);
  if (!value.is_object() || !value.contains("usage")) return -1;
  return value["usage"].value("total_requests", -1.0);
}

HttpReply chat_request(std::uint16_t port, const std::string& text,
                       std::vector<std::pair<std::string, std::string>> headers) {
  // Leaves "stream" out altogether, where chat_body always writes it.
  nlohmann::json body = {{"model", "auto"}, {"messages", {{{"role", "user"}, {"content", text}}}}};
  return http_request(port, "POST", "/v1/chat/completions", body.dump(), std::move(headers));
}

ServeProcess::ServeProcess(std::string binary, fs::path config, fs::path log,
                           std::vector<std::pair<std::string, std::string>> env)
    : binary_(std::move(binary)),
      config_(std::move(config)),
      log_(std::move(log)),
      env_(std::move(env)) {}

namespace {

// Where a server log stops being text: the offset of its first NUL byte or ill-formed UTF-8
// sequence. A log line carries only what was written into it, as text.
std::optional<std::size_t> first_non_text_byte(std::string_view log) {
  for (std::size_t i = 0; i < log.size();) {
    // Tested on its own because a NUL byte is well-formed UTF-8 and would pass the check below.
    if (log[i] == '\0') return i;
    bool valid = false;
    const std::size_t length = utils::utf8_maximal_prefix(log, i, valid);
    if (!valid) return i;
    i += length;
  }
  return std::nullopt;
}

}  // namespace

ServeProcess::~ServeProcess() {
  // The child must be dead before the log is read, or it could still be writing to it.
  kill();
  const std::string text = read_text_file(log_);
  if (const auto at = first_non_text_byte(text)) {
    // Finds the line that holds the bad byte: in "ab\ncd" followed by a NUL, the byte is at 5 and
    // the newline at 2, so the line starts at 3 and "cd" is shown. At most 200 bytes are quoted.
    const std::size_t from = text.rfind('\n', *at);
    const std::size_t line_start = from == std::string::npos ? 0 : from + 1;
    ADD_FAILURE() << "server log " << log_ << " holds a NUL byte or ill-formed UTF-8 at offset "
                  << *at << ", in the line starting: "
                  << utils::to_valid_utf8(
                         text.substr(line_start, std::min<std::size_t>(200, *at - line_start)));
  }
}

bool ServeProcess::start() {
  // A port found free may be taken by another test's socket before the server binds it (tests
  // that open thousands of client connections use the same ephemeral range): try another.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The log still holds earlier attempts, so only text past this size tells why the present one
    // failed.
    const auto log_size = read_text_file(log_).size();
    if (start_once()) return true;
    // Only a taken port is worth another try. Any other exit, or a server that never became ready,
    // ends the attempts at once.
    if (exit_status_ != 1 ||
        read_text_file(log_).find("is already in use", log_size) == std::string::npos) {
      return false;
    }
  }
  return false;
}

bool ServeProcess::start_once() {
  exit_status_ = -1;
  port_ = free_port();
  const std::string port = std::to_string(port_);
  // Everything the child needs is built before the fork: between fork and exec the child of a
  // threaded process may only make async-signal-safe calls (an allocation there can wait forever
  // on a lock another thread held at the fork).
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    // An inherited variable that `env_` also names is left out, so the child does not see two
    // entries for it.
    const bool replaced = std::ranges::any_of(env_, [&](const auto& e) { return e.first == name; });
    if (!replaced) environment.emplace_back(text);
  }
  for (const auto& [name, value] : env_) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers lead into the strings of `environment`, which must not grow or change from here
  // until the exec.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string binary = binary_;
  const std::string config = config_.string();
  const char* argv[] = {binary.c_str(), "serve",  "--quiet",    "--config",
                        config.c_str(), "--port", port.c_str(), nullptr};
  const std::string log = log_.string();
  const rlimit descriptors{descriptor_limit_, descriptor_limit_};
  cpu_set_t processors;
  CPU_ZERO(&processors);
  if (one_processor_ && ::sched_getaffinity(0, sizeof(processors), &processors) == 0) {
    // Takes the first processor the caller may use: with 4 and 5 allowed it is 4. Processor 0 may
    // be barred to this process.
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &processors)) ++first;
    CPU_ZERO(&processors);
    CPU_SET(first, &processors);
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    if (descriptor_limit_ != 0) ::setrlimit(RLIMIT_NOFILE, &descriptors);
    if (one_processor_) ::sched_setaffinity(0, sizeof(processors), &processors);
    // O_APPEND puts each write at the current end, so the child overwrites neither earlier runs
    // nor text that others add to the log.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 2);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execve(binary.c_str(), const_cast<char* const*>(argv), envp.data());
    ::_exit(127);
  }
  const std::string ready = "Starting HTTP server on 127.0.0.1:" + port;
  for (int i = 0; i < 600; ++i) {
    if (read_text_file(log_).find(ready) != std::string::npos) return true;
    int status = 0;
    // This reaps the child, so `pid_` is cleared: the kernel may give the number to another
    // process. A failed execve shows up here as status 127.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  // Not ready after 600 waits of 50 ms. The child still runs and `pid_` is kept, so that stop() or
  // kill() can end it.
  return false;
}

int ServeProcess::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 1200; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(50ms);
  }
  // The child outlived 1200 waits of 50 ms, so gdb can still attach to it. `pid_` stays set, and
  // the destructor kills the process later.
  const std::string dump = "gdb -p " + std::to_string(pid_) +
                           " -batch -ex 'thread apply all bt 40' >> '" + log_.string() + "' 2>&1";
  if (std::system(dump.c_str()) != 0) std::ofstream(log_, std::ios::app) << "(no stack dump)\n";
  return -1;
}

void ServeProcess::kill() {
  // The guard matters: kill() with -1 would signal every process the user may signal. SIGKILL
  // cannot be caught, so the blocking wait below does end.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

bool ServeProcess::running() const {
  int status = 0;
  // waitpid gives 0 only while the child lives. Once it has exited, the call collects its status,
  // and this and later calls return false.
  return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
}

}  // namespace plovrek::testing
