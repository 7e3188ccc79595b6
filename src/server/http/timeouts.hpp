#pragma once

#include <chrono>

namespace plovrek::server::http {

// How long a client connection may hold server resources without progress, on both protocols.
// These are constants, not settings; tests shorten all of them at once with the environment
// variable PLOVREK_TEST_TIMEOUT_DIVISOR (every duration is divided by its value).
struct ClientTimeouts {
  // From accept to a complete request head (an HTTP/2 connection: to a complete preface). Also
  // covers a connection that never sends a byte.
  std::chrono::milliseconds head{60'000};
  // Between two reads of a request body.
  std::chrono::milliseconds body_read{60'000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds keep_alive_idle{75'000};
  // A write that makes no progress (a client that stops reading its answer or stream).
  std::chrono::milliseconds send{60'000};
  // An HTTP/2 stream with no frame received or sent.
  std::chrono::milliseconds http2_stream_idle{300'000};
  // From the shutdown signal until the streams still open are cut.
  std::chrono::milliseconds drain_deadline{30'000};
};

// The time-outs in force: the defaults above, divided by PLOVREK_TEST_TIMEOUT_DIVISOR when that
// is set to a whole number of at least 1. Read once.
const ClientTimeouts& client_timeouts();

}  // namespace plovrek::server::http
