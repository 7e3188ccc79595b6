#pragma once

#include <boost/asio/execution_context.hpp>

namespace plovrek::utils::async {

// The execution context of the run time's worker whose thread calls this, or null on any other
// thread. A worker is run by one thread, so work posted to it needs no strand.
const boost::asio::execution_context* current_worker();

}  // namespace plovrek::utils::async
