#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace plovrek::testing {

// A loopback HTTP/1.1 file server standing in for the model hub. Serves canned answers
// by path, records every request, one connection at a time, "Connection: close".
class HubServer {
 public:
  struct Answer {
    int status = 200;
    std::string body{};
    std::vector<std::pair<std::string, std::string>> headers{};
    // Announced Content-Length when it should differ from the body (a cut body).
    std::optional<std::size_t> content_length{};
  };
  struct Request {
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
  };

  HubServer();  // binds 127.0.0.1:0 and starts serving
  ~HubServer();
  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:PORT"

  // Answer for a request target such as "/org/x/resolve/main/config.json"; other targets get 404.
  void set(const std::string& target, Answer answer);
  std::vector<Request> requests() const;

 private:
  void serve();

  struct State;
  std::unique_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace plovrek::testing
