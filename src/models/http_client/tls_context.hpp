#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>

namespace plovrek::models::http_client {

// The TLS client settings of a worker's connections: TLS 1.2 or later, the peer verified
// against the system's trusted certificates (OpenSSL's default paths, which SSL_CERT_FILE and
// SSL_CERT_DIR replace, as curl takes them).
std::unique_ptr<boost::asio::ssl::context> make_tls_context();

}  // namespace plovrek::models::http_client
