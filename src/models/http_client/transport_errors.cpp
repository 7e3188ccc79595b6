#include "models/http_client/transport_errors.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "utils/white_space.hpp"

namespace plovrek::models::http_client {

namespace {

struct Row {
  TransportFailure failure;
  std::optional<CURLcode> curl;  // the code curl ends a transfer with for the same failure
  std::string_view words;
};

// In the order of TransportFailure.
constexpr std::array kRows{
    Row{TransportFailure::UnsupportedProtocol, CURLE_UNSUPPORTED_PROTOCOL, "Unsupported protocol"},
    Row{TransportFailure::CouldntResolveHost, CURLE_COULDNT_RESOLVE_HOST,
        "Couldn't resolve host name"},
    Row{TransportFailure::CouldntConnect, CURLE_COULDNT_CONNECT, "Couldn't connect to server"},
    Row{TransportFailure::SslConnectError, CURLE_SSL_CONNECT_ERROR, "SSL connect error"},
    Row{TransportFailure::PeerFailedVerification, CURLE_PEER_FAILED_VERIFICATION,
        "SSL peer certificate or SSH remote key was not OK"},
    // The native transport's words, not curl's ("Failed sending data to the peer"): no code maps
    // here, so a curl transfer that fails to send keeps curl's own words.
    Row{TransportFailure::SendError, std::nullopt, "Failure when sending data to the peer"},
    Row{TransportFailure::GotNothing, CURLE_GOT_NOTHING,
        "Server returned nothing (no headers, no data)"},
    Row{TransportFailure::RecvError, CURLE_RECV_ERROR, "Failure when receiving data from the peer"},
    Row{TransportFailure::WeirdServerReply, CURLE_WEIRD_SERVER_REPLY, "Weird server reply"},
    Row{TransportFailure::PartialFile, CURLE_PARTIAL_FILE, "Transferred a partial file"},
    Row{TransportFailure::TimedOut, CURLE_OPERATION_TIMEDOUT, "Timeout was reached"},
};

constexpr bool in_order() {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (static_cast<std::size_t>(kRows[i].failure) != i) return false;
  }
  return true;
}
static_assert(in_order(), "kRows follows the order of TransportFailure");

// The words of the failure `code` names, else curl's own.
std::string_view curl_words(CURLcode code) {
  for (const Row& row : kRows) {
    if (row.curl == code) return row.words;
  }
  return curl_easy_strerror(code);
}

}  // namespace

std::string_view words(TransportFailure failure) {
  return kRows[static_cast<std::size_t>(failure)].words;
}

HttpError transport_failure(TransportFailure failure, std::string_view detail) {
  std::string text(words(failure));
  text.append(": ").append(detail);
  return {HttpError::Kind::Transport, std::move(text)};
}

HttpError curl_failure(CURLcode code, std::string_view error_buffer) {
  std::string text(curl_words(code));
  const std::string_view detail = utils::trim_line(error_buffer);
  if (!detail.empty() && detail != text) text.append(": ").append(detail);
  return {HttpError::Kind::Transport, std::move(text)};
}

HttpError unsupported_scheme() {
  return transport_failure(TransportFailure::UnsupportedProtocol,
                           "only http:// and https:// URLs are allowed");
}

}  // namespace plovrek::models::http_client
