#include "models/http_client/pool.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <mutex>
#include <string>
#include <utility>

#include "models/http_client/tls_context.hpp"
#include "utils/log.hpp"

namespace plovrek::models::http_client::detail {

namespace {

inline const utils::log::Logger kLog{"plovrek::models::http_client"};

// Closes the idle connections of the pools on an io_context when the context shuts down, and
// ends their timers. A pool may outlive its worker (held, through the route's state, by a
// connection that the run time's end destroys later), and what it holds must not reach the
// worker's reactor once that is gone; closed sockets and no timer do not.
class IdleShutdown : public boost::asio::execution_context::service {
 public:
  using key_type = IdleShutdown;
  static inline boost::asio::execution_context::id id;

  explicit IdleShutdown(boost::asio::execution_context& context) : service(context) {}

  void add(std::weak_ptr<WorkerPool> pool) {
    std::lock_guard lock(mutex_);
    std::erase_if(pools_, [](const auto& known) { return known.expired(); });
    pools_.push_back(std::move(pool));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<WorkerPool>> pools;
    {
      std::lock_guard lock(mutex_);
      pools.swap(pools_);
    }
    for (const auto& weak : pools) {
      if (auto pool = weak.lock()) pool->shut_down();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<WorkerPool>> pools_;
};

}  // namespace

bool OriginDistrust::add(const Origin& origin, Clock::time_point until) {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  std::erase_if(entries_, [&](const auto& entry) { return entry.second <= now; });
  bool added = true;
  for (auto& [known, known_until] : entries_) {
    if (known == origin) {
      known_until = until;
      added = false;
    }
  }
  if (added) entries_.emplace_back(origin, until);
  count_.store(entries_.size(), std::memory_order_relaxed);
  return added;
}

bool OriginDistrust::contains(const Origin& origin, Clock::time_point now) const {
  if (count_.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard lock(mutex_);
  for (const auto& [known, until] : entries_) {
    if (known == origin) return now < until;
  }
  return false;
}

std::shared_ptr<WorkerPool> WorkerPool::create(boost::asio::any_io_executor executor,
                                               utils::DescriptorBudget& budget,
                                               std::shared_ptr<OriginDistrust> distrust,
                                               Clock::duration max_idle) {
  if (!distrust) distrust = std::make_shared<OriginDistrust>();
  std::shared_ptr<WorkerPool> pool(
      new WorkerPool(std::move(executor), budget, std::move(distrust), max_idle));
  // The budget ran out elsewhere: idle sockets are the first to give back. Called on the thread
  // that ran short; the closing runs on this pool's worker.
  auto& context = boost::asio::query(pool->executor_, boost::asio::execution::context);
  boost::asio::use_service<IdleShutdown>(context).add(pool);
  pool->reclaimer_ = budget.add_reclaimer([weak = std::weak_ptr<WorkerPool>(pool)] {
    if (auto alive = weak.lock()) {
      boost::asio::post(alive->executor_, [weak] {
        if (auto pool = weak.lock()) pool->close_idle();
      });
    }
  });
  return pool;
}

WorkerPool::WorkerPool(boost::asio::any_io_executor executor, utils::DescriptorBudget& budget,
                       std::shared_ptr<OriginDistrust> distrust, Clock::duration max_idle)
    : executor_(std::move(executor)),
      budget_(budget),
      distrust_(std::move(distrust)),
      max_idle_(max_idle) {
  reaper_.emplace(executor_);
}

WorkerPool::~WorkerPool() { budget_.remove_reclaimer(reclaimer_); }

WorkerPool::Idle& WorkerPool::idle_for(const Origin& origin) {
  auto found = std::find_if(idle_.begin(), idle_.end(),
                            [&](const Idle& idle) { return idle.origin == origin; });
  if (found == idle_.end()) found = idle_.insert(idle_.end(), Idle{origin, {}});
  return *found;
}

std::unique_ptr<Connection> WorkerPool::take(const Origin& origin) {
  for (Idle& idle : idle_) {
    if (idle.origin != origin) continue;
    auto& connections = idle.connections;
    const Clock::time_point now = Clock::now();
    if (distrust_->contains(origin, now)) {
      connections.clear();
      return nullptr;
    }
    const Clock::time_point oldest_kept = now - max_idle_;
    // The most recent first. Every one is looked at before it is used: bytes or an end of
    // stream that came while it idled would otherwise be read as the next answer.
    while (!connections.empty()) {
      std::unique_ptr<Connection> connection = std::move(connections.back());
      connections.pop_back();
      if (connection->idle_since < oldest_kept) {
        connections.clear();  // older ones idled longer still
        return nullptr;
      }
      switch (connection->look_while_idle()) {
        case Connection::Idle::Quiet: {
          boost::system::error_code ignored;
          connection->socket().cancel(ignored);  // the wait armed while it idled
          connection->idle_lease.release();      // the request's own lease covers it now
          connection->idle_stay = 0;
          return connection;
        }
        case Connection::Idle::Stray:
          distrust(origin);
          return nullptr;
        case Connection::Idle::Closed:
        case Connection::Idle::TimeoutAnswer:
          break;  // closed with the unique_ptr
      }
    }
    return nullptr;
  }
  return nullptr;
}

void WorkerPool::give_back(std::unique_ptr<Connection> connection) {
  const Clock::time_point now = Clock::now();
  Idle& idle = idle_for(connection->origin());
  if (!reaper_ || budget_.low() || distrust_->contains(connection->origin(), now)) return;
  connection->idle_lease = budget_.try_acquire();
  if (!connection->idle_lease) return;
  connection->reused = true;
  connection->idle_since = now;
  connection->idle_stay = next_stay_++;
  auto& connections = idle.connections;
  if (connections.size() >= kMaxIdlePerOrigin) connections.erase(connections.begin());
  watch(*connection);
  connections.push_back(std::move(connection));
  if (!reap_at_) schedule_reap();
}

void WorkerPool::distrust(const Origin& origin) {
  if (distrust_->add(origin, Clock::now() + kDistrust)) {
    kLog.warn(
        "Upstream wrote bytes that no request asked for; its connections are not reused "
        "for a while",
        {{"host", origin.host},
         {"port", std::to_string(origin.port)},
         {"seconds",
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kDistrust).count())}});
  }
  idle_for(origin).connections.clear();
}

void WorkerPool::close_idle() {
  for (Idle& idle : idle_) idle.connections.clear();
}

void WorkerPool::shut_down() {
  close_idle();
  reaper_.reset();
  reap_at_.reset();
}

std::size_t WorkerPool::idle_count() const {
  std::size_t count = 0;
  for (const Idle& idle : idle_) count += idle.connections.size();
  return count;
}

void WorkerPool::watch(Connection& connection) {
  connection.socket().async_wait(
      boost::asio::ip::tcp::socket::wait_read,
      [weak = weak_from_this(), connection = &connection,
       stay = connection.idle_stay](const boost::system::error_code& ec) {
        if (ec) return;  // cancelled: taken, closed or the pool is gone
        if (auto pool = weak.lock()) pool->on_readable(connection, stay);
      });
}

// Only a connection still idling in its stay is judged: the pointer alone may name a connection
// that was taken since, or a new one at the same address.
void WorkerPool::on_readable(Connection* connection, std::uint64_t stay) {
  for (Idle& idle : idle_) {
    auto& connections = idle.connections;
    const auto found = std::find_if(connections.begin(), connections.end(), [&](const auto& c) {
      return c.get() == connection && c->idle_stay == stay;
    });
    if (found == connections.end()) continue;
    const Connection::Idle seen = (*found)->look_while_idle();
    if (seen == Connection::Idle::Quiet) {
      watch(**found);  // woken without data to read (TLS bytes already taken, a spurious wake)
      return;
    }
    connections.erase(found);
    if (seen == Connection::Idle::Stray) distrust(idle.origin);
    return;
  }
}

void WorkerPool::schedule_reap() {
  std::optional<Clock::time_point> oldest;
  for (const Idle& idle : idle_) {
    if (idle.connections.empty()) continue;
    const Clock::time_point since = idle.connections.front()->idle_since;
    if (!oldest || since < *oldest) oldest = since;
  }
  reap_at_.reset();
  if (!oldest) return;
  if (!reaper_) return;
  reap_at_ = *oldest + max_idle_;
  reaper_->expires_at(*reap_at_);
  reaper_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto pool = weak.lock()) pool->reap();
  });
}

void WorkerPool::reap() {
  const Clock::time_point oldest_kept = Clock::now() - max_idle_;
  for (Idle& idle : idle_) {
    auto& connections = idle.connections;
    // Ordered by idle time: those idle too long are at the front.
    const auto stale = std::find_if(connections.begin(), connections.end(),
                                    [&](const auto& c) { return c->idle_since >= oldest_kept; });
    connections.erase(connections.begin(), stale);
  }
  schedule_reap();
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
