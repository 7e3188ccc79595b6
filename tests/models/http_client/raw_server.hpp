#pragma once

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace plovrek::models::http_client::test {

// A loopback server, plain or TLS, whose connections are served by a scripted function, each
// on a thread of its own: for answers the mock upstream does not give (a silent close, interim
// answers, HTTP/1.0, TLS).
class RawServer {
 public:
  // One accepted connection. The function serving it may close it only by returning.
  class Peer {
   public:
    // The TLS handshake runs here, on the connection's own thread, so a slow client does not hold
    // up accepting. A failure is remembered, not thrown.
    Peer(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls)
        : socket_(std::move(socket)) {
      if (tls != nullptr) {
        tls_.emplace(socket_, *tls);
        boost::system::error_code ec;
        tls_->handshake(boost::asio::ssl::stream_base::server, ec);
        handshake_failed_ = static_cast<bool>(ec);
      }
    }

    // The next request, head and body; empty when the client closed or the handshake failed.
    std::string read_request() {
      if (handshake_failed_) return {};
      std::size_t head_end;
      while ((head_end = buffered_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return {};
      }
      head_end += 4;
      std::size_t length = 0;
      std::string lower = buffered_.substr(0, head_end);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        // 17 is the length of "\r\ncontent-length:"; stoul skips the space after it and stops at
        // the line's end. Without this header the request is taken to have no body.
        length = std::stoul(lower.substr(at + 17));
      }
      while (buffered_.size() < head_end + length) {
        if (!fill()) return {};
      }
      std::string request = buffered_.substr(0, head_end + length);
      // Bytes beyond this request stay buffered as the start of the next one.
      buffered_.erase(0, head_end + length);
      return request;
    }

    // Errors are dropped: a script may write to a client that has already gone.
    void write(std::string_view bytes) {
      boost::system::error_code ec;
      if (tls_) {
        boost::asio::write(*tls_, boost::asio::buffer(bytes), ec);
      } else {
        boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
      }
    }

    // Closing the socket through this would free its descriptor number while `open_` still lists
    // it, and the destructor could then shut down an unrelated one.
    boost::asio::ip::tcp::socket& socket() { return socket_; }

   private:
    bool fill() {
      char data[4096];
      boost::system::error_code ec;
      const std::size_t n = tls_ ? tls_->read_some(boost::asio::buffer(data), ec)
                                 : socket_.read_some(boost::asio::buffer(data), ec);
      buffered_.append(data, n);
      // Zero bytes means the end of the stream or an error; the callers treat both as closed.
      return n > 0;
    }

    boost::asio::ip::tcp::socket socket_;
    // Refers to `socket_`, so it must be declared after it and a Peer must stay where it was
    // built.
    std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
    bool handshake_failed_ = false;
    std::string buffered_;
  };

  // `serve` gets each connection and its number (from 0); the connection closes when it returns.
  explicit RawServer(std::function<void(Peer&, std::size_t)> serve,
                     boost::asio::ssl::context* tls = nullptr)
      : serve_(std::move(serve)), tls_(tls), acceptor_(io_) {
    using boost::asio::ip::tcp;
    // Port 0 lets the system choose a free port, which is read back after binding.
    const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accepting_ = std::thread([this] { accept_loop(); });
  }

  // The order matters: the flag is set before the wake-up connection, and joining the acceptor
  // ensures that no connection is added afterwards. The lock is released before the serving
  // threads are joined, since they need it to remove their descriptors. A script has to return
  // once its reads fail, or the last join would wait forever.
  ~RawServer() {
    stopping_ = true;
    // Wakes the blocked accept.
    boost::asio::ip::tcp::socket wake(io_);
    boost::system::error_code ec;
    wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    accepting_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& thread : serving_) thread.join();
  }

  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path, std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::size_t connections() const { return accepted_; }

 private:
  void accept_loop() {
    while (true) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (stopping_) return;
      if (ec) continue;
      const std::size_t number = accepted_++;
      {
        std::lock_guard lock(mutex_);
        // Listed before the serving thread starts, so its removal cannot come first.
        open_.push_back(socket.native_handle());
      }
      serving_.emplace_back([this, number, s = std::move(socket)]() mutable {
        // Read before the move, which leaves `s` without a descriptor.
        const int fd = s.native_handle();
        auto peer = std::make_unique<Peer>(std::move(s), tls_);
        serve_(*peer, number);
        {
          // Forgotten before its number is free again.
          std::lock_guard lock(mutex_);
          std::erase(open_, fd);
        }
        peer.reset();
      });
    }
  }

  std::function<void(Peer&, std::size_t)> serve_;
  // Not owned: the context must outlive the server. Null means plain TCP.
  boost::asio::ssl::context* tls_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::mutex mutex_;
  std::vector<int> open_;
  std::thread accepting_;
  std::vector<std::thread> serving_;
};

}  // namespace plovrek::models::http_client::test
