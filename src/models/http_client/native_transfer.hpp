#pragma once

#include <memory>

#include "models/http_client/pool.hpp"
#include "models/http_client/transfer.hpp"
#include "models/http_client/types.hpp"
#include "models/http_client/url.hpp"

namespace plovrek::models::http_client::detail {

// An HTTP/1.1 exchange carried wholly on one worker over a connection of its pool: awaited
// socket operations on the worker's executor, the reader driving every read. Must be read on
// the worker it was started on.
std::unique_ptr<Transfer> start_native(std::shared_ptr<WorkerPool> pool, HttpRequest request,
                                       ParsedUrl url);

}  // namespace plovrek::models::http_client::detail
