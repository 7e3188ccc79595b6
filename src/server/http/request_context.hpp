#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "server/middleware/auth/authenticated_user.hpp"
#include "server/task_tracker.hpp"

namespace plovrek::server::http {

// Set when the client of a request has gone away. The handler's coroutine is also cancelled
// through Asio's per-operation cancellation; this flag is for work the handler hands elsewhere.
class RequestCancellation {
 public:
  void cancel() { cancelled_.store(true, std::memory_order_release); }
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> cancelled_{false};
};

// What the connection hands a handler beside the request.
struct RequestContext {
  // Set only by the authentication layer.
  std::optional<middleware::auth::AuthenticatedUser> user;
  std::shared_ptr<RequestCancellation> cancellation = std::make_shared<RequestCancellation>();
  // Tasks that outlive their request register here; shutdown waits for them before the final
  // usage flush.
  std::shared_ptr<TaskTracker> background_tasks;
};

}  // namespace plovrek::server::http
