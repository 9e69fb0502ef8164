// The two relay loops between a local connection and its upstream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "core/conn.h"

namespace util {

struct RelayTimes {
  // A direction ends after this long without data.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(3600);
  // Local2Remote waits this long between closing the remote and the local
  // side, so the other direction can deliver what is still in flight.
  std::chrono::steady_clock::duration closeWait = std::chrono::seconds(1);
};

// Copies local → remote until a read fails or a write fails; then closes the
// remote side, waits, and closes the local side.
boost::asio::awaitable<void> Local2Remote(core::ConnPtr local, core::ConnPtr remote,
                                          RelayTimes times = {});
// Copies remote → local; then closes the remote side and the local side.
boost::asio::awaitable<void> Remote2Local(core::ConnPtr local, core::ConnPtr remote,
                                          RelayTimes times = {});

}  // namespace util
