#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "models/http_client/http_client.hpp"
#include "tests/models/http_client/harness.hpp"
#include "tests/models/http_client/raw_server.hpp"
#include "tests/models/http_client/test_certificate.hpp"

namespace plovrek::models::http_client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Harness;
using test::RawServer;
using test::Road;

// The trusted certificates are exactly those of one file while it lives.
class TrustedFile {
 public:
  explicit TrustedFile(const std::string& pem)
      : path_(fs::temp_directory_path() /
              ("plovrek-trusted-" + std::to_string(::getpid()) + "-" +
               std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".pem")) {
    std::ofstream(path_) << pem;
    ::setenv("SSL_CERT_FILE", path_.c_str(), 1);
  }
  ~TrustedFile() {
    ::unsetenv("SSL_CERT_FILE");
    fs::remove(path_);
  }
  TrustedFile(const TrustedFile&) = delete;
  TrustedFile& operator=(const TrustedFile&) = delete;

 private:
  fs::path path_;
};

class TlsTest : public ::testing::TestWithParam<Road> {};

INSTANTIATE_TEST_SUITE_P(Roads, TlsTest, ::testing::Values(Road::Curl, Road::Worker),
                         test::road_name);

TEST_P(TlsTest, PeerAndHostNameAreVerified) {
  struct Case {
    const char* name;
    const char* alt_names;  // of the server's certificate
    bool trusted;           // the server's certificate is the trusted one
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      {"address", "IP:127.0.0.1", true, "127.0.0.1", true},
      {"name", "DNS:localhost,IP:127.0.0.1", true, "localhost", true},
      {"untrusted", "IP:127.0.0.1", false, "127.0.0.1", false},
      {"other host", "DNS:elsewhere.test", true, "127.0.0.1", false},
  };
  const test::TestCertificate stranger = test::make_certificate("IP:127.0.0.1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TestCertificate certificate = test::make_certificate(c.alt_names);
    asio::ssl::context server_tls(asio::ssl::context::tls_server);
    server_tls.use_certificate(asio::buffer(certificate.certificate), asio::ssl::context::pem);
    server_tls.use_private_key(asio::buffer(certificate.key), asio::ssl::context::pem);
    RawServer server(
        [](RawServer::Peer& peer, std::size_t) {
          while (!peer.read_request().empty()) {
            peer.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
          }
        },
        &server_tls);
    TrustedFile trusted(c.trusted ? certificate.certificate : stranger.certificate);
    Harness harness(GetParam());
    const std::string url =
        std::string("https://") + c.host + ":" + std::to_string(server.port()) + "/v1";
    auto result = harness.run([&]() -> asio::awaitable<std::expected<std::string, HttpError>> {
      HttpRequest request;
      request.url = url;
      auto exchange = harness.client().start(std::move(request));
      auto head = co_await exchange.read_head(5s);
      if (!head) co_return std::unexpected(head.error());
      co_return co_await exchange.read_all();
    });
    if (c.ok) {
      ASSERT_TRUE(result.has_value()) << result.error().text;
      EXPECT_EQ(*result, "ok");
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, HttpError::Kind::Transport);
      EXPECT_TRUE(result.error().text.starts_with("SSL peer certificate")) << result.error().text;
    }
  }
}

}  // namespace
}  // namespace plovrek::models::http_client
