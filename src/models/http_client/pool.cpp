#include "models/http_client/pool.hpp"

#include <algorithm>
#include <utility>

#include "models/http_client/tls_context.hpp"

namespace plovrek::models::http_client::detail {

WorkerPool::WorkerPool(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

std::unique_ptr<Connection> WorkerPool::take(const Origin& origin) {
  for (Idle& idle : idle_) {
    if (idle.origin != origin) continue;
    auto& connections = idle.connections;
    if (connections.empty()) return nullptr;
    const Clock::time_point now = Clock::now();
    const Clock::time_point oldest_kept = now - kMaxIdle;
    if (connections.back()->idle_since < oldest_kept) {
      connections.clear();
      return nullptr;
    }
    // The list is ordered by idle time: drop those idle too long from its front.
    const auto stale =
        std::find_if(connections.begin(), connections.end(),
                     [&](const auto& connection) { return connection->idle_since >= oldest_kept; });
    connections.erase(connections.begin(), stale);
    // The most recent first; one idle a while is looked at before it is used, and dropped when
    // its upstream spoke or closed meanwhile. Under load connections come back at once and are
    // taken without the look.
    const Clock::time_point looked_at_before = now - kQuietCheckAfter;
    while (!connections.empty()) {
      std::unique_ptr<Connection> connection = std::move(connections.back());
      connections.pop_back();
      if (connection->idle_since > looked_at_before || connection->quiet()) return connection;
    }
    return nullptr;
  }
  return nullptr;
}

void WorkerPool::give_back(std::unique_ptr<Connection> connection) {
  connection->reused = true;
  connection->idle_since = Clock::now();
  auto found = std::find_if(idle_.begin(), idle_.end(),
                            [&](const Idle& idle) { return idle.origin == connection->origin(); });
  if (found == idle_.end()) {
    found = idle_.insert(idle_.end(), Idle{connection->origin(), {}});
  }
  auto& connections = found->connections;
  if (connections.size() >= kMaxIdlePerOrigin) connections.erase(connections.begin());
  connections.push_back(std::move(connection));
}

const std::vector<boost::asio::ip::tcp::endpoint>* WorkerPool::resolved(const std::string& host,
                                                                        std::uint16_t port) {
  const Clock::time_point now = Clock::now();
  std::erase_if(resolutions_, [now](const Resolution& r) { return r.expiry <= now; });
  for (const Resolution& resolution : resolutions_) {
    if (resolution.port == port && resolution.host == host) return &resolution.endpoints;
  }
  return nullptr;
}

void WorkerPool::remember(const std::string& host, std::uint16_t port,
                          std::vector<boost::asio::ip::tcp::endpoint> endpoints) {
  std::erase_if(resolutions_,
                [&](const Resolution& r) { return r.port == port && r.host == host; });
  resolutions_.push_back(
      Resolution{host, port, Clock::now() + kResolutionLifetime, std::move(endpoints)});
}

boost::asio::ssl::context& WorkerPool::tls() {
  if (!tls_) tls_ = make_tls_context();
  return *tls_;
}

}  // namespace plovrek::models::http_client::detail
