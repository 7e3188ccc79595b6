#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>

#include "models/http_client/transfer.hpp"
#include "models/http_client/types.hpp"

// Exchanges carried by libcurl: a multi handle driven from Asio, on a strand of its executor
// (or, on a worker's executor, on that worker's one thread).
namespace plovrek::models::http_client::detail {

class Multi;

// `one_thread`: the executor is a worker's, run by a single thread, so no strand is needed.
std::shared_ptr<Multi> make_multi(boost::asio::any_io_executor executor, bool one_thread);
// Whether the handle is driven by the worker whose thread calls this.
bool runs_here(const Multi& multi);
// Exchanges started on the handle whose transfer object still lives.
std::size_t in_use(const Multi& multi);
// Starts sending the request at once.
std::unique_ptr<Transfer> start_curl(const std::shared_ptr<Multi>& multi, HttpRequest request);

}  // namespace plovrek::models::http_client::detail
