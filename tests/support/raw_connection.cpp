/*
 * Drives a loopback TCP socket by hand, so a test controls the exact bytes and the way the
 * connection ends. The constructor connects at once and only records whether that worked, so check
 * connected() before sending. raw_exchange shows the usual order: connect, send everything, read
 * until the peer closes, then split the reply.
 */
#include "tests/support/raw_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace plovrek::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

RawConnection::RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ =
      fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool RawConnection::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConnection::read(std::string& received,
                         const std::function<bool(const std::string&)>& enough,
                         std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  char buffer[16384];
  while (!enough(received)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above ends the
    // loop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // A receive error such as a reset counts as closed, just like the end of the stream.
    if (n <= 0) return true;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return false;
}

bool RawConnection::closed_by_peer() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

void RawConnection::shutdown_send() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawConnection::abort() {
  // Lingering for zero seconds makes close() drop unsent data and send a reset.
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close();
}

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

RawReply raw_exchange(std::uint16_t port, const std::string& bytes) {
  RawConnection connection(port);
  RawReply reply;
  if (!connection.connected() || !connection.send_all(bytes)) return reply;
  std::string received;
  // The predicate never holds, so only the peer's close or the time limit ends the read.
  reply.closed = connection.read(
      received, [](const std::string&) { return false; }, 10s);
  const auto head_end = received.find("\r\n\r\n");
  reply.head = received.substr(0, head_end);
  if (head_end != std::string::npos) reply.body = received.substr(head_end + 4);
  // "HTTP/1.1 " takes 9 characters, so the status code is at offsets 9 to 11 and needs 12 bytes in
  // all.
  if (received.starts_with("HTTP/1.1 ") && received.size() >= 12) {
    reply.status = static_cast<unsigned>(std::stoul(received.substr(9, 3)));
  }
  return reply;
}

}  // namespace plovrek::testing
