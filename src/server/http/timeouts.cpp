/*
 * Works out the client time-outs on the first call of client_timeouts() and returns that same
 * object from then on, so changing the environment later has no effect.
 */
#include "server/http/timeouts.hpp"

#include <algorithm>

#include "utils/env.hpp"

namespace plovrek::server::http {

namespace {

ClientTimeouts resolve() {
  ClientTimeouts timeouts;
  auto text = utils::env::get("PLOVREK_TEST_TIMEOUT_DIVISOR");
  if (!text) return timeouts;
  auto divisor = utils::env::parse_u64_trimmed(*text);
  if (!divisor || *divisor < 1) return timeouts;
  const auto scale = [d = static_cast<std::chrono::milliseconds::rep>(*divisor)](
                         std::chrono::milliseconds& value) {
    // Integer division can reach zero, as 60000 / 100000 does; the floor turns that into 1 ms.
    value = std::max(std::chrono::milliseconds(1), value / d);
  };
  scale(timeouts.head);
  scale(timeouts.body_read);
  scale(timeouts.keep_alive_idle);
  scale(timeouts.send);
  scale(timeouts.http2_stream_idle);
  scale(timeouts.drain_deadline);
  return timeouts;
}

}  // namespace

const ClientTimeouts& client_timeouts() {
  static const ClientTimeouts timeouts = resolve();
  return timeouts;
}

}  // namespace plovrek::server::http
