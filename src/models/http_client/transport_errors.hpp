#pragma once

#include <curl/curl.h>

#include <string_view>

#include "models/http_client/types.hpp"

// How an exchange fails below HTTP, each way named once with its words. The words are libcurl's
// for the same failure (the table marks the one exception), so that an answer, a log line or a
// test reads the same whichever transport carried the exchange: the native one words its
// failures with these, and curl's result codes are mapped to them.
namespace plovrek::models::http_client {

enum class TransportFailure {
  UnsupportedProtocol,
  CouldntResolveHost,
  CouldntConnect,
  SslConnectError,
  PeerFailedVerification,
  SendError,
  GotNothing,
  RecvError,
  WeirdServerReply,
  PartialFile,
  TimedOut,
};

// The failure's words ("Couldn't connect to server").
std::string_view words(TransportFailure failure);

// A transport error of the failure's words and what the transport saw: "<words>: <detail>".
HttpError transport_failure(TransportFailure failure, std::string_view detail);

// A curl transfer that ended with `code`: the words of the failure it names (curl's own for a
// code no failure here names), then the detail curl wrote into its error buffer unless that is
// empty or the same words.
HttpError curl_failure(CURLcode code, std::string_view error_buffer);

// The failure of a URL that has_http_scheme refuses.
HttpError unsupported_scheme();

}  // namespace plovrek::models::http_client
