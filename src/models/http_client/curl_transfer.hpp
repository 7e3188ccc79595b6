#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>

#include "models/http_client/transfer.hpp"
#include "models/http_client/types.hpp"

// Exchanges carried by libcurl: a multi handle driven from Asio on its worker's one thread.
namespace plovrek::models::http_client::detail {

class Multi;

std::shared_ptr<Multi> make_multi(boost::asio::any_io_executor executor);
// Starts sending the request at once; on the handle's worker.
std::unique_ptr<Transfer> start_curl(const std::shared_ptr<Multi>& multi, HttpRequest request);

}  // namespace plovrek::models::http_client::detail
