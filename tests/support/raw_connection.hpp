#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace plovrek::testing {

// A plain loopback TCP connection for bytes no HTTP client library would send.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection() { close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  bool send_all(std::string_view bytes);

  // Reads until `enough` holds over everything received, the peer closes or `limit` passes;
  // whether the peer closed.
  bool read(std::string& received, const std::function<bool(const std::string&)>& enough,
            std::chrono::milliseconds limit);

  // True once the server has closed the connection (end of stream or reset); bytes that arrive
  // first are dropped. Never blocks.
  bool closed_by_peer();

  // Ends the sending side only: the peer reads the end of the stream and may still answer.
  void shutdown_send();
  // Closes with a reset instead of an orderly shutdown.
  void abort();
  void close();

 private:
  int fd_;
  bool connected_ = false;
};

struct RawReply {
  unsigned status = 0;
  std::string head;
  std::string body;
  bool closed = false;  // the server closed the connection after the answer
};

// Sends `bytes` as they are and reads until the server closes (10 s at most).
RawReply raw_exchange(std::uint16_t port, const std::string& bytes);

}  // namespace plovrek::testing
