// The relay of a local connection and its upstream in both directions, its
// two loops, and the zero-copy relay of two plain TCP connections.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/conn.h"
#include "core/tcp_conn.h"

namespace util {

// Bytes a relay moved, per direction. Each counter is written only by the
// direction that owns it (relaxed adds, one per read); anyone may read them.
struct RelayCounters {
  std::atomic<std::uint64_t> up{0};    // local → remote
  std::atomic<std::uint64_t> down{0};  // remote → local
};

struct RelayTimes {
  // A direction ends after this long without data.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(3600);
  // Local2Remote waits this long between closing the remote and the local
  // side, so the other direction can deliver what is still in flight.
  std::chrono::steady_clock::duration closeWait = std::chrono::seconds(1);
  // Where the relay counts what it moves; null counts nothing. Must outlive
  // the relay.
  RelayCounters* counters = nullptr;
};

// Copies local → remote until a read fails or a write fails; then closes the
// remote side, waits, and closes the local side. When the local side ended
// its stream cleanly, the remote side is first only shut for writing (where
// it can be), so that everything sent reaches the far end before the close.
boost::asio::awaitable<void> Local2Remote(core::ConnPtr local, core::ConnPtr remote,
                                          RelayTimes times = {});
// Copies remote → local; then closes the remote side and the local side.
boost::asio::awaitable<void> Remote2Local(core::ConnPtr local, core::ConnPtr remote,
                                          RelayTimes times = {});

// Both directions between two plain TCP connections, with splice(2) through a
// pipe per direction: the bytes never enter user space. Takes the
// connections over until it ends (nothing else may use them meanwhile). Runs
// remote → local in a second task on the caller's strand and local → remote
// in the caller's, with the deadlines and close order of the relay pair; when
// the local side ends its stream cleanly, the remote side is shut for writing
// and the pair ends when the remote side ends.
boost::asio::awaitable<void> RelayTcp(std::shared_ptr<core::TcpConn> local,
                                      std::shared_ptr<core::TcpConn> remote, RelayTimes times = {});

// Both directions between a local connection and its upstream, until both
// have ended: with RelayTcp when both are carried by plain kernel TCP sockets
// (Conn::NativeSocket), else with the two loops above, remote → local in a
// second task. Either way with the same deadlines and close order.
boost::asio::awaitable<void> Relay(core::ConnPtr local, core::ConnPtr remote,
                                   RelayTimes times = {});

}  // namespace util
