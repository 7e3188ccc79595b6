#include "models/http_client/tls_context.hpp"

#include <openssl/ssl.h>

namespace plovrek::models::http_client {

std::unique_ptr<boost::asio::ssl::context> make_tls_context() {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  context->set_verify_mode(ssl::verify_peer);
  // OpenSSL's default file and folder, each replaced by SSL_CERT_FILE or SSL_CERT_DIR when set.
  // A missing one is no error here: verification then fails, and says why.
  boost::system::error_code ignored;
  context->set_default_verify_paths(ignored);
  return context;
}

}  // namespace plovrek::models::http_client
