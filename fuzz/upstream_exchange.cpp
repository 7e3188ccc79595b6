// The worker's upstream HTTP/1.1 client (its answer reader and its pool of kept connections)
// over a scripted loopback upstream, for up to eight requests in a row on one pool.
//
// The input is a list of steps, one request each: two option bytes, a two-byte little-endian
// length and that many bytes, the step's piece. The first option byte:
//   bits 0-1  the answer, written at once after the request is read: 0 a well-formed answer
//             whose body is the request's marker, 1 the piece, 2 the piece and then the end of
//             the stream, 3 the well-formed answer twice
//   bits 2-3  what is written once the exchange has ended, while the connection idles: 0
//             nothing, 1 a 408 answer, 2 the piece, 3 the end of the stream
//   bit 4     a short head time-out ends an unfinished head (else the harness aborts it)
//   bit 5     the pool's watch of idle sockets runs before the next request
//   bit 6     GET without a body (else POST)
//   bit 7     the exchange is dropped once its head has come
// The second shapes the well-formed answer: bits 0-1 its framing (content-length, chunked,
// until the end of the stream, content-length with Connection: close), bit 2 an empty line
// before it, bit 3 an interim answer before it, bits 4-5 what follows it (nothing, an empty
// line, the piece, a 408 answer), bits 6-7 its status. With a raw answer its bit 0 makes every
// end of the stream the step writes a reset.
//
// The upstream writes for request k only bytes of step k, and only after it read request k;
// they are in the client's socket before the harness goes on (it waits for the kernel to have
// delivered them). Checked: no request arrives twice; a head or a body handed up for request k came
// after request k was read, so it carries no other request's marker and, for a well-formed answer,
// is that answer's; a connection that has bytes left over (the answer's parser left some, or they
// are unread in its socket), whose upstream ended it or whose exchange failed never carries another
// request.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "models/http_client/http_client.hpp"
#include "models/http_client/native_transfer.hpp"
#include "models/http_client/pool.hpp"
#include "models/http_client/transfer.hpp"
#include "models/http_client/url.hpp"

namespace {

namespace asio = boost::asio;
namespace http_client = plovrek::models::http_client;
using namespace std::chrono_literals;
using plovrek::fuzz::property_failed;

constexpr std::size_t kMaxSteps = 8;
// Only a bound: an exchange that waits for bytes that will not come is aborted by the harness
// as soon as everything written was read.
constexpr std::chrono::milliseconds kHeadTimeout = 5s;
constexpr std::chrono::milliseconds kShortHeadTimeout = 5ms;
// Bounds of waits for events that come at once unless something is broken.
constexpr auto kEventBound = 10s;

constexpr std::string_view kTimeoutAnswer =
    "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// What the upstream writes for one request.
struct ScriptedStep {
  std::string answer;
  bool close_after_answer = false;
  std::string idle;  // written once the client says the exchange ended
  bool close_while_idle = false;
  bool reset = false;  // the stream ends with a reset instead of its end
};

// What the upstream saw of one step's request.
struct Record {
  int arrivals = 0;
  std::uint64_t connection = 0;  // the upstream's number of the connection it came on last
  std::uint16_t client_port = 0;
  // A request is sent again only after a 408 on a kept connection: the connection it came on
  // first, which must not carry another request either.
  std::optional<std::uint64_t> resent_from;
  int answers = 0;  // written (and the stream ended after them, when scripted)
  bool resendable = false;
  bool finished = false;  // the client said the exchange had ended
  bool wrote_while_idle = false;
};

// A loopback upstream served by one thread for the life of the process. Each input begins a
// generation: its requests name their generation and step in their target, and the upstream
// answers each from its step of the script. Connections of earlier generations are closed
// when a generation begins.
class ScriptedUpstream {
 public:
  static ScriptedUpstream& instance() {
    // Never destroyed: its thread runs until the process exits.
    static ScriptedUpstream* upstream = new ScriptedUpstream;
    return *upstream;
  }

  std::uint16_t port() const { return port_; }

  void begin(std::uint64_t generation, std::vector<ScriptedStep> steps, asio::io_context* client) {
    {
      std::lock_guard lock(mutex_);
      generation_ = generation;
      steps_ = std::move(steps);
      records_.assign(steps_.size(), Record{});
      client_ = client;
    }
    command(Command{Command::Begin, 0});
  }

  // The client's io_context is going: no more wake-ups are posted to it.
  void end() {
    std::lock_guard lock(mutex_);
    client_ = nullptr;
  }

  // What the upstream wrote on one of its connections.
  struct Output {
    std::uint64_t written = 0;
    bool ended = false;  // a FIN or a reset
  };
  Output output_on(std::uint64_t connection) {
    std::lock_guard lock(mutex_);
    const auto found = outputs_.find(connection);
    return found == outputs_.end() ? Output{} : found->second;
  }

  Record record(std::size_t step) {
    std::lock_guard lock(mutex_);
    return records_[step];
  }

  int answers(std::size_t step) {
    std::lock_guard lock(mutex_);
    return records_[step].answers;
  }

  // Returns once every request that was written so far is read and answered.
  void sync() { command(Command{Command::Sync, 0}); }

  // The exchange of `step` ended: what the upstream saw of its request (which is read and
  // answered by now if it was written).
  Record finish(std::size_t step) {
    command(Command{Command::Finish, step});
    std::lock_guard lock(mutex_);
    return records_[step];
  }

  // Writes the idle bytes of `step` (and ends the stream, when scripted) on the connection its
  // request came on.
  Record write_idle(std::size_t step) {
    command(Command{Command::WriteIdle, step});
    std::lock_guard lock(mutex_);
    return records_[step];
  }

 private:
  struct Command {
    enum Kind { Begin, Finish, WriteIdle, Sync } kind;
    std::size_t step;
  };
  struct Peer {
    int fd;
    std::uint64_t number;
    std::uint16_t client_port;
    std::string input;
    int requests = 0;
    bool write_closed = false;
    bool gone = false;
  };

  ScriptedUpstream() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      property_failed("the scripted upstream cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) property_failed("no eventfd for the scripted upstream");
    std::thread([this] { serve(); }).detach();
  }

  // Hands a command to the upstream's thread and waits until it has run.
  void command(Command c) {
    std::unique_lock lock(mutex_);
    commands_.push_back(c);
    const std::uint64_t mine = ++commands_sent_;
    const std::uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) != sizeof one) property_failed("eventfd write failed");
    if (!changed_.wait_for(lock, kEventBound, [&] { return commands_done_ >= mine; })) {
      property_failed("the scripted upstream did not run a command");
    }
  }

  void serve() {
    std::vector<pollfd> polled;
    while (true) {
      polled.clear();
      polled.push_back({wake_, POLLIN, 0});
      polled.push_back({listener_, POLLIN, 0});
      for (const Peer& peer : peers_) {
        if (!peer.gone) polled.push_back({peer.fd, POLLIN, 0});
      }
      if (::poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR) {
        property_failed("poll failed in the scripted upstream");
      }
      // New connections, then every request that came, then the commands: a command the client
      // gave after writing a request must find that request read.
      accept_all();
      for (Peer& peer : peers_) {
        if (!peer.gone) read_from(peer);
      }
      std::erase_if(peers_, [](const Peer& peer) {
        if (peer.gone && peer.fd >= 0) ::close(peer.fd);
        return peer.gone;
      });
      std::uint64_t count = 0;
      if (::read(wake_, &count, sizeof count) > 0) run_commands();
    }
  }

  void accept_all() {
    while (true) {
      sockaddr_in client{};
      socklen_t length = sizeof client;
      const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&client), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      // Room for a whole step's bytes, so that one write never waits for the client to read.
      const int room = 1 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
      // Without it, idle bytes written while the answer before them is not acknowledged yet
      // would wait for the next request to bring the acknowledgement, and come after it.
      const int at_once = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &at_once, sizeof at_once);
      peers_.push_back(Peer{fd, next_peer_++, ntohs(client.sin_port), {}});
    }
  }

  void read_from(Peer& peer) {
    char bytes[16 * 1024];
    while (true) {
      const ssize_t n = ::recv(peer.fd, bytes, sizeof bytes, 0);
      if (n > 0) {
        peer.input.append(bytes, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) peer.gone = true;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    while (peer.fd >= 0) {
      std::optional<std::string> target = take_request(peer.input);
      if (!target) break;
      answer(peer, *target);
    }
  }

  // The target of the first whole request in `input`, which loses it.
  static std::optional<std::string> take_request(std::string& input) {
    const std::size_t head_end = input.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::nullopt;
    std::string head = input.substr(0, head_end + 2);
    for (char& c : head) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    std::size_t length = 0;
    if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoul(head.substr(at + 17));
    }
    if (input.size() < head_end + 4 + length) return std::nullopt;
    const std::size_t space = input.find(' ');
    const std::size_t second = input.find(' ', space + 1);
    std::string target = input.substr(space + 1, second - space - 1);
    input.erase(0, head_end + 4 + length);
    return target;
  }

  // The number of bytes written.
  static std::size_t write_all(int fd, std::string_view bytes) {
    const std::size_t total = bytes.size();
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd writable{fd, POLLOUT, 0};
        if (::poll(&writable, 1, 1000) > 0) continue;
      }
      break;  // the client closed its end, or will not read
    }
    return total - bytes.size();
  }

  // Ends what the upstream writes on `peer`: a FIN, reading on until the client closes (so that
  // no reset follows), or a reset at once.
  static void end_stream(Peer& peer, bool reset) {
    peer.write_closed = true;
    if (!reset) {
      ::shutdown(peer.fd, SHUT_WR);
      return;
    }
    const linger abortive{1, 0};
    ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(peer.fd);
    peer.fd = -1;
    peer.gone = true;
  }

  void answer(Peer& peer, const std::string& target) {
    unsigned long long generation = 0;
    std::size_t step = 0;
    if (std::sscanf(target.c_str(), "/g%llx/s%zu", &generation, &step) != 2) {
      property_failed("the upstream got a request nobody scripted");
    }
    std::unique_lock lock(mutex_);
    // Loopback may deliver a request late, when the kernel defers its work: after its exchange
    // ended by the time-out that closed the socket it was written on, even after its input.
    // Such a request is not answered; a copy of a request is still one.
    if (generation < generation_) return;
    if (generation > generation_ || step >= steps_.size()) {
      property_failed("the upstream got a request of another input");
    }
    Record& record = records_[step];
    ++peer.requests;
    if (++record.arrivals > 1) {
      if (record.arrivals > 2 || !record.resendable || peer.requests > 1) {
        property_failed("a request arrived twice");
      }
      record.resent_from = record.connection;
    }
    if (record.finished) return;
    // Only the answer on a kept connection may send the request again, and only a 408.
    record.resendable = peer.requests > 1 && steps_[step].answer.find(" 408") != std::string::npos;
    record.connection = peer.number;
    record.client_port = peer.client_port;
    const std::string bytes = steps_[step].answer;
    const bool close_after = steps_[step].close_after_answer;
    const bool reset = steps_[step].reset;
    lock.unlock();
    std::size_t written = 0;
    bool ended = false;
    if (!peer.write_closed) {
      written = write_all(peer.fd, bytes);
      if (close_after) {
        end_stream(peer, reset);
        ended = true;
      }
    }
    lock.lock();
    if (generation_ != generation) return;  // the next input began meanwhile
    Output& output = outputs_[peer.number];
    output.written += written;
    output.ended = output.ended || ended;
    ++records_[step].answers;
    // Wakes the client's io_context, which may wait for nothing but this answer.
    if (client_ != nullptr) asio::post(*client_, [] {});
  }

  void run_commands() {
    std::unique_lock lock(mutex_);
    while (!commands_.empty()) {
      const Command c = commands_.front();
      commands_.erase(commands_.begin());
      if (c.kind == Command::Begin) {
        for (const Peer& peer : peers_) {
          if (peer.fd >= 0) ::close(peer.fd);
        }
        peers_.clear();
        outputs_.clear();
      } else if (c.kind == Command::Finish) {
        records_[c.step].finished = true;
      } else if (c.kind == Command::WriteIdle) {
        Record& record = records_[c.step];
        const ScriptedStep& scripted = steps_[c.step];
        for (Peer& peer : peers_) {
          if (record.arrivals == 0 || peer.number != record.connection || peer.write_closed) {
            continue;
          }
          if (!scripted.idle.empty()) {
            outputs_[peer.number].written += write_all(peer.fd, scripted.idle);
            record.wrote_while_idle = true;
          }
          if (scripted.close_while_idle) {
            end_stream(peer, scripted.reset);
            outputs_[peer.number].ended = true;
            record.wrote_while_idle = true;
          }
        }
      }
      // A sync only needs the requests read, which they are before commands run.
      ++commands_done_;
    }
    changed_.notify_all();
  }

  int listener_ = -1;
  int wake_ = -1;
  std::uint16_t port_ = 0;
  // The upstream's thread only.
  std::vector<Peer> peers_;
  std::uint64_t next_peer_ = 1;
  // Shared with the client's thread.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Command> commands_;
  std::uint64_t commands_sent_ = 0;
  std::uint64_t commands_done_ = 0;
  std::uint64_t generation_ = 0;
  std::vector<ScriptedStep> steps_;
  std::vector<Record> records_;
  std::map<std::uint64_t, Output> outputs_;  // by connection
  asio::io_context* client_ = nullptr;
};

// One step of the input.
struct Step {
  std::uint8_t options = 0;
  std::uint8_t shape = 0;
  std::string_view piece;

  unsigned answer_kind() const { return options & 3; }
  unsigned idle_kind() const { return (options >> 2) & 3; }
  bool short_timeout() const { return (options & 0x10) != 0; }
  bool watch_idle() const { return (options & 0x20) != 0; }
  bool get() const { return (options & 0x40) != 0; }
  bool drop_after_head() const { return (options & 0x80) != 0; }
  bool well_formed() const { return answer_kind() == 0 || answer_kind() == 3; }
};

std::vector<Step> split(const std::uint8_t* data, std::size_t size) {
  std::vector<Step> steps;
  std::size_t at = 0;
  do {
    Step step;
    if (at < size) step.options = data[at++];
    if (at < size) step.shape = data[at++];
    std::size_t length = 0;
    if (at < size) length = data[at++];
    if (at < size) length |= std::size_t{data[at++]} << 8;
    length = std::min(length, size - at);
    step.piece = plovrek::fuzz::as_text(data + at, length);
    at += length;
    steps.push_back(step);
  } while (at < size && steps.size() < kMaxSteps);
  return steps;
}

// Marks a body as the answer to one request of one input. An input may carry text it saw
// compared (libFuzzer learns it), but never the generation that runs, which only grows.
const std::string& nonce() {
  static const std::string text = [] {
    std::random_device random;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%08x%08x", random(), random());
    return std::string(hex);
  }();
  return text;
}

// What the markers of one generation begin with.
std::string marker_prefix(std::uint64_t generation) {
  char text[24];
  std::snprintf(text, sizeof text, "%016llx:", static_cast<unsigned long long>(generation));
  return "#plovrek-marker:" + nonce() + ":" + text;
}

std::string marker(std::uint64_t generation, std::size_t step) {
  return marker_prefix(generation) + std::to_string(step) + "#";
}

// The marker of another request of this input than `step` in `bytes`.
bool carries_other_marker(std::string_view bytes, std::uint64_t generation, std::size_t step) {
  const std::string prefix = marker_prefix(generation);
  for (std::size_t at = bytes.find(prefix); at != std::string_view::npos;
       at = bytes.find(prefix, at + 1)) {
    std::size_t end = at + prefix.size();
    std::size_t number = 0;
    while (end < bytes.size() && end < at + prefix.size() + 3 && bytes[end] >= '0' &&
           bytes[end] <= '9') {
      number = number * 10 + static_cast<std::size_t>(bytes[end++] - '0');
    }
    if (end > at + prefix.size() && end < bytes.size() && bytes[end] == '#' && number != step) {
      return true;
    }
  }
  return false;
}

constexpr unsigned kStatuses[] = {200, 400, 500, 503};

// The well-formed answer of a step and the body the client should hand up for it.
struct WellFormed {
  std::string bytes;
  std::string body;
  unsigned status = 0;
  bool until_close = false;
  bool bytes_after = false;  // bytes follow the answer that are not its body
};

WellFormed well_formed(const Step& step, std::uint64_t generation, std::size_t number) {
  WellFormed made;
  const std::string body = marker(generation, number);
  made.status = kStatuses[step.shape >> 6];
  std::string answer;
  if (step.shape & 4) answer += "\r\n";
  if (step.shape & 8) {
    answer += (step.shape & 0x40) ? "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                                  : "HTTP/1.1 100 Continue\r\n\r\n";
  }
  answer += "HTTP/1.1 " + std::to_string(made.status) + " Scripted\r\n";
  std::size_t body_at = 0;
  switch (step.shape & 3) {
    case 0:
      answer += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      answer += body;
      break;
    case 1: {
      const std::size_t half = body.size() / 2;
      answer += "Transfer-Encoding: chunked\r\n\r\n";
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", half);
      answer += size + body.substr(0, half) + "\r\n";
      std::snprintf(size, sizeof size, "%zx;ext=1\r\n", body.size() - half);
      answer += size + body.substr(half) + "\r\n0\r\n\r\n";
      break;
    }
    case 2:
      answer += "\r\n";
      body_at = answer.size();
      answer += body;
      made.until_close = true;
      break;
    case 3:
      answer += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      answer += body;
      break;
  }
  made.bytes = answer;
  // The same answer again: a duplicate that no request asked for.
  if (step.answer_kind() == 3) made.bytes += answer;
  switch ((step.shape >> 4) & 3) {
    case 1:
      made.bytes += "\r\n";
      break;
    case 2:
      made.bytes += step.piece;
      break;
    case 3:
      made.bytes += kTimeoutAnswer;
      break;
  }
  // Without a length the body is everything up to the end of the stream.
  made.body = made.until_close ? made.bytes.substr(body_at) : body;
  made.bytes_after = !made.until_close && made.bytes.size() > answer.size();
  return made;
}

// The client's end of a connection, found among the process's sockets by its ports; -1 when it
// is closed. Descriptors are handed out lowest first, so a long run of unused numbers ends the
// search.
int client_socket(std::uint16_t client_port, std::uint16_t upstream_port) {
  int unused = 0;
  for (int fd = 0; fd < 65536 && unused < 256; ++fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      if (errno == EBADF) ++unused;
      continue;
    }
    unused = 0;
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != client_port) continue;
    sockaddr_in peer{};
    length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        ntohs(peer.sin_port) != upstream_port) {
      continue;
    }
    return fd;
  }
  return -1;
}

// Bytes that arrived on the client's end of a connection and were not read; nothing when that
// end is closed.
std::optional<int> unread_at_client(std::uint16_t client_port, std::uint16_t upstream_port) {
  const int fd = client_socket(client_port, upstream_port);
  int unread = 0;
  if (fd < 0 || ::ioctl(fd, FIONREAD, &unread) != 0) return std::nullopt;
  return unread;
}

// The kernel's tcp_info, which goes on past glibc's copy of it: Linux only appends to it, and
// counts the bytes received since 4.1.
struct TcpInfo {
  tcp_info known;
  std::uint64_t pacing_rate;
  std::uint64_t max_pacing_rate;
  std::uint64_t bytes_acked;
  std::uint64_t bytes_received;
};

// Whether the client's end of a connection has received all the upstream wrote on it, and the
// end of the stream when the upstream ended it; also when that end is closed, or the kernel
// does not say.
bool delivered(ScriptedUpstream& upstream, const Record& record) {
  const int fd = client_socket(record.client_port, upstream.port());
  if (fd < 0) return true;
  TcpInfo info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || length < sizeof info) {
    return true;
  }
  const ScriptedUpstream::Output sent = upstream.output_on(record.connection);
  const bool open = info.known.tcpi_state == TCP_ESTABLISHED;
  return info.bytes_received >= sent.written && (!sent.ended || !open);
}

// Loopback delivers a write at once, unless the kernel defers its work, as on a loaded machine.
void wait_delivered(ScriptedUpstream& upstream, const Record& record) {
  if (record.arrivals == 0) return;
  const auto bound = std::chrono::steady_clock::now() + kEventBound;
  while (!delivered(upstream, record)) {
    if (std::chrono::steady_clock::now() > bound) {
      property_failed("loopback did not deliver what the upstream wrote");
    }
    std::this_thread::yield();
  }
}

// How one exchange ended.
struct Outcome {
  bool head_done = false;  // read_head returned
  std::optional<unsigned> status;
  std::optional<std::string> body;  // read to its end
  bool dropped = false;
  bool left_bytes_behind = false;
  std::optional<http_client::HttpError> error;
};

asio::awaitable<void> run_exchange(http_client::HttpExchange exchange,
                                   std::chrono::milliseconds timeout, bool drop_after_head,
                                   Outcome& outcome) {
  auto head = co_await exchange.read_head(timeout);
  outcome.head_done = true;
  if (!head) {
    outcome.error = head.error();
    co_return;
  }
  outcome.status = head->status;
  if (drop_after_head) {
    outcome.dropped = true;
    outcome.left_bytes_behind = exchange.left_bytes_behind();
    co_return;
  }
  auto body = co_await exchange.read_all();
  if (!body) {
    outcome.error = body.error();
    co_return;
  }
  outcome.body = std::move(*body);
  outcome.left_bytes_behind = exchange.left_bytes_behind();
}

// Runs the client's io_context until the exchange ends. Once the upstream has answered and what
// it wrote is in the client's socket, an io_context with nothing left to run means that the
// exchange waits for bytes that will not come: it is aborted (or, when asked, its head time-out
// ends it).
void drive(asio::io_context& io, ScriptedUpstream& upstream, std::size_t step,
           http_client::detail::Transfer* transfer, const bool& done, const Outcome& outcome,
           bool short_timeout) {
  const auto bound = std::chrono::steady_clock::now() + kEventBound;
  while (!done) {
    if (std::chrono::steady_clock::now() > bound) property_failed("an exchange did not end");
    io.restart();
    const int answers = upstream.answers(step);
    if (answers == 0) {
      io.run_one_for(50ms);  // woken by the socket, a timer or the upstream's post
      continue;
    }
    while (!done && io.poll() > 0) {
    }
    if (done) break;
    if (short_timeout && !outcome.head_done) {
      io.run_one_for(50ms);
      continue;
    }
    // The request sent again on a new connection (after a 408) may be on its way, and so may
    // the answer's bytes.
    upstream.sync();
    if (upstream.answers(step) != answers) continue;
    if (const Record record = upstream.record(step); !delivered(upstream, record)) {
      wait_delivered(upstream, record);
      continue;
    }
    transfer->abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::uint64_t generation = 0;
  ++generation;
  ScriptedUpstream& upstream = ScriptedUpstream::instance();
  const std::vector<Step> steps = split(data, size);

  std::vector<ScriptedStep> script;
  std::vector<WellFormed> expected;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const Step& step = steps[k];
    ScriptedStep scripted;
    expected.push_back(well_formed(step, generation, k));
    if (step.well_formed()) {
      scripted.answer = expected.back().bytes;
      scripted.close_after_answer = expected.back().until_close;
    } else {
      scripted.answer = std::string(step.piece);
      scripted.close_after_answer = step.answer_kind() == 2;
    }
    switch (step.idle_kind()) {
      case 1:
        scripted.idle = std::string(kTimeoutAnswer);
        break;
      case 2:
        scripted.idle = std::string(step.piece);
        break;
      case 3:
        scripted.close_while_idle = true;
        break;
    }
    scripted.reset = !step.well_formed() && (step.shape & 1) != 0;
    script.push_back(std::move(scripted));
  }

  {
    asio::io_context io;
    upstream.begin(generation, script, &io);
    auto pool = http_client::detail::WorkerPool::create(io.get_executor());
    // Connections that must not carry another request, by the upstream's numbers.
    std::set<std::uint64_t> spoilt;
    char base[64];
    std::snprintf(base, sizeof base, "http://127.0.0.1:%u/g%llx/s",
                  static_cast<unsigned>(upstream.port()),
                  static_cast<unsigned long long>(generation));

    for (std::size_t k = 0; k < steps.size(); ++k) {
      const Step& step = steps[k];
      http_client::HttpRequest request;
      request.url = base + std::to_string(k);
      if (step.get()) {
        request.method = "GET";
      } else {
        request.body = "{\"step\":" + std::to_string(k) + "}";
      }
      std::optional<http_client::ParsedUrl> url = http_client::parse_url(request.url);
      if (!url) property_failed("the scripted upstream's URL does not parse");
      auto transfer = http_client::detail::start_native(pool, std::move(request), *url);
      http_client::detail::Transfer* running = transfer.get();

      Outcome outcome;
      bool done = false;
      asio::co_spawn(io,
                     run_exchange(http_client::HttpExchange(std::move(transfer)),
                                  step.short_timeout() ? kShortHeadTimeout : kHeadTimeout,
                                  step.drop_after_head(), outcome),
                     [&done](std::exception_ptr error) {
                       if (error) property_failed("an exchange threw");
                       done = true;
                     });
      drive(io, upstream, k, running, done, outcome, step.short_timeout());

      Record record = upstream.finish(k);
      wait_delivered(upstream, record);
      // What the client left unread of the answer, before any idle bytes come.
      const std::optional<int> unread = record.arrivals > 0
                                            ? unread_at_client(record.client_port, upstream.port())
                                            : std::nullopt;
      const bool left_over = outcome.left_bytes_behind || (unread && *unread > 0);
      if (!script[k].idle.empty() || script[k].close_while_idle) {
        record = upstream.write_idle(k);
        wait_delivered(upstream, record);
      }
      if (step.watch_idle()) {
        io.restart();
        while (io.poll() > 0) {
        }
      }

      // Whatever was handed up came after this request was read, from this step's bytes.
      if (outcome.status) {
        if (record.arrivals == 0) {
          property_failed("an answer was handed up for a request the upstream never read");
        }
        if (step.well_formed() && *outcome.status != expected[k].status) {
          property_failed("a well-formed answer's status was not its own");
        }
        // The whole answer came in one write, so it was read to its end with the head.
        if (step.well_formed() && expected[k].bytes_after && !left_over &&
            (outcome.body || outcome.dropped)) {
          property_failed("bytes after a well-formed answer were neither marked nor left unread");
        }
      }
      if (outcome.body) {
        if (carries_other_marker(*outcome.body, generation, k)) {
          property_failed("a body carries the marker of another request");
        }
        if (step.well_formed() && *outcome.body != expected[k].body) {
          property_failed("a well-formed answer's body was not its own");
        }
      }
      // The request's connections must have been clean.
      if (record.arrivals > 0 && (spoilt.contains(record.connection) ||
                                  (record.resent_from && spoilt.contains(*record.resent_from)))) {
        property_failed("a connection with bytes left over, ended or failed carried a request");
      }
      // A well-formed answer came whole in one write on a clean connection: it is read, unless
      // the short time-out came first or the machine refused the connection.
      const bool refused = outcome.error && outcome.error->text.starts_with("Couldn't connect");
      if (step.well_formed() && !step.short_timeout() && !refused && !outcome.body &&
          !outcome.dropped) {
        property_failed("a well-formed answer was not handed up");
      }
      if (record.arrivals == 0) continue;

      // What this exchange leaves spoilt.
      if (record.resent_from) spoilt.insert(*record.resent_from);
      const bool ended_well = outcome.body.has_value() || outcome.dropped;
      if (!ended_well || left_over || script[k].close_after_answer || record.wrote_while_idle) {
        spoilt.insert(record.connection);
      }
    }

    pool.reset();
    io.restart();
    while (io.poll() > 0) {
    }
    upstream.end();
  }
  return 0;
}
