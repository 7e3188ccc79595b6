// The usage command's refusals, run through the built executable without a terminal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "tests/cli/run_result.hpp"
#include "tests/support/env_guard.hpp"

namespace plovrek::cli {
namespace {

using plovrek::testing::RunResult;

// Runs the executable in a new session with no terminal and standard input from /dev/null.
RunResult run_detached(const std::string& args, const char* redirect = "2>&1") {
  // The arguments go through the shell, so a test must quote them itself, as the blank endpoint
  // below does. The -w option makes setsid wait and hand on the exit status of the program;
  // without it the status could be that of setsid alone.
  std::string cmd =
      "setsid -w " + std::string(PLOVREK_BINARY) + " " + args + " </dev/null " + redirect;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  // This is a wait status and not yet an exit code; WEXITSTATUS extracts the code.
  int status = ::pclose(pipe);
  return {WEXITSTATUS(status), out};
}

constexpr const char* kNoEndpoint =
    "Error (code: 1): Failed to execute usage command: Command execution failed: No server "
    "endpoint provided. Pass --endpoint <url> or set PLOVREK_ENDPOINT.\n";
constexpr const char* kNoToken =
    "Error (code: 1): Failed to execute usage command: Command execution failed: No token found. "
    "Set the PLOVREK_TOKEN environment variable (the token is never accepted on the command "
    "line).\n";

TEST(UsageCommand, RefusesWithoutEndpointOrToken) {
  testing::EnvGuard env;
  // Standard error is joined to the output and compared in full, so a single log line would break
  // the match.
  env.set("PLOVREK_LOG", "off");
  env.set("PLOVREK_TOKEN", "tok");
  EXPECT_EQ(run_detached("usage").output, kNoEndpoint);
  EXPECT_EQ(run_detached("usage").status, 1);

  // A usable endpoint in the environment proves that the blank option wins over it: the refusal
  // stays the same.
  env.set("PLOVREK_ENDPOINT", "http://127.0.0.1:1");
  auto blank = run_detached("usage --endpoint '  '");  // the environment is not consulted then
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.output, kNoEndpoint);

  env.set("PLOVREK_TOKEN", "  ");
  auto no_token = run_detached("usage");
  EXPECT_EQ(no_token.status, 1);
  EXPECT_EQ(no_token.output, kNoToken);
  EXPECT_EQ(run_detached("usage", "2>/dev/null").output, "");  // nothing on standard output

  // An unknown option ends with status 2, unlike the status 1 of a command that started and
  // failed.
  EXPECT_EQ(run_detached("usage --token x").status, 2);
}

TEST(UsageCommand, WithoutATerminalFailsBeforeAnyRequest) {
  // Non-blocking, so that the accept at the end returns at once when no connection is waiting.
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  socklen_t len = sizeof addr;
  // The port was left at 0 for the kernel to choose; this call reads back the chosen one for the
  // endpoint.
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  testing::EnvGuard env;
  env.set("PLOVREK_LOG", "off");
  env.set("PLOVREK_TOKEN", " tok-good ");
  auto r =
      run_detached("usage --endpoint http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output.rfind("Error (code: 1): Failed to execute usage command: ", 0), 0u)
      << r.output;
  // This sequence switches a terminal to its alternate screen, so the interface must not have
  // begun drawing.
  EXPECT_EQ(r.output.find("\x1b[?1049h"), std::string::npos);
  EXPECT_LT(::accept(server, nullptr, nullptr), 0);  // nobody connected
  ::close(server);
}

}  // namespace
}  // namespace plovrek::cli
