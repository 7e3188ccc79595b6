#pragma once

#include <boost/asio/awaitable.hpp>

#include "tui/app.hpp"

namespace plovrek::tui {

// Refreshes the figures from the dashboard's source: a registry read for a local source, one
// GET of /v1/usage for a remote one. A failed fetch keeps the last good figures, range, quota
// and baseline and shows its message in the header.
boost::asio::awaitable<void> refresh(TuiApp& app);

}  // namespace plovrek::tui
