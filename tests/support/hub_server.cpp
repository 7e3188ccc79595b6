/*
 * Serves canned HTTP/1.1 answers on a background thread that runs the io_context. The handler of
 * each accept does the whole exchange with blocking calls: it reads the request head, records the
 * request, looks up the answer by target, writes it, then arms the next accept. The mutex in State
 * guards the answers and the request list, which the caller's thread and the serving thread share.
 */
#include "tests/support/hub_server.hpp"

#include <algorithm>
#include <boost/asio.hpp>
#include <cctype>
#include <sstream>

namespace plovrek::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

struct HubServer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  mutable std::mutex mutex;
  std::map<std::string, Answer> answers;
  std::vector<Request> requests;
};

HubServer::HubServer() : state_(std::make_unique<State>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  // Port 0 lets the system choose, so the real port is known only after the bind.
  port_ = state_->acceptor.local_endpoint().port();
  // The first accept is queued before the thread starts; with no work pending, run() would return
  // at once.
  serve();
  thread_ = std::thread([this] { state_->io.run(); });
}

HubServer::~HubServer() {
  asio::post(state_->io, [this] {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
  });
  state_->io.stop();
  // The handlers use state_, so the thread has to finish before the members are destroyed.
  thread_.join();
}

std::string HubServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HubServer::set(const std::string& target, Answer answer) {
  std::lock_guard lock(state_->mutex);
  state_->answers[target] = std::move(answer);
}

std::vector<HubServer::Request> HubServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

void HubServer::serve() {
  state_->acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    boost::system::error_code io_error;
    asio::streambuf buffer;
    asio::read_until(socket, buffer, "\r\n\r\n", io_error);
    if (!io_error) {
      std::istream in(&buffer);
      std::string method, target, version, line;
      in >> method >> target >> version;
      std::getline(in, line);
      Request request{target, {}};
      // getline strips only the "\n", so the blank line that ends the head arrives as "\r".
      while (std::getline(in, line) && line != "\r" && !line.empty()) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // "Range: bytes=5-\r" is stored as name "range" with value "bytes=5-"; a repeated name
        // keeps its last value.
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        if (!value.empty() && value.back() == '\r') value.pop_back();
        request.headers[name] = value;
      }
      Answer answer{404, "not found", {}, std::nullopt};
      {
        std::lock_guard lock(state_->mutex);
        state_->requests.push_back(request);
        if (auto it = state_->answers.find(target); it != state_->answers.end())
          answer = it->second;
      }
      std::ostringstream out;
      out << "HTTP/1.1 " << answer.status << " Whatever\r\n";
      // With body "abc" and content_length 10, the client is told 10 bytes, gets 3 and then the
      // shutdown.
      out << "Content-Length: " << answer.content_length.value_or(answer.body.size()) << "\r\n";
      for (const auto& [name, value] : answer.headers) out << name << ": " << value << "\r\n";
      out << "Connection: close\r\n\r\n" << answer.body;
      asio::write(socket, asio::buffer(out.str()), io_error);
    }
    socket.shutdown(tcp::socket::shutdown_both, io_error);
    serve();
  });
}

}  // namespace plovrek::testing
