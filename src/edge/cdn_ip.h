// Records shared by both edge providers and the two ways of reaching one edge
// address: timing it (GetSpd) and connecting to it (GetConnByIp).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "core/conn.h"
#include "core/times.h"

namespace cdnIp {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One edge address.
struct IpInfo {
  explicit IpInfo(std::string ip) : Ip(std::move(ip)) {}
  // Dotted quad as read from a cache file or formed by probing; the key.
  const std::string Ip;
  // Unix seconds of the first timed-out attempt since the address last
  // accepted a connection; 0 while healthy.
  std::atomic<std::int64_t> Last{0};
};
using IpInfoPtr = std::shared_ptr<IpInfo>;

// One probe result: the slowest of the probe's connection times.
struct IpSpeedInfo {
  std::chrono::nanoseconds Rtt{0};
};

// Every duration of the edge code, with production values.
struct EdgeTimes {
  // A probe: five connections, each bounded, with pauses between them.
  std::chrono::nanoseconds ProbeTimeout = 2s;
  std::chrono::nanoseconds ProbePause = 10ms;
  // A connection handed out by GetConnByIp.
  std::chrono::nanoseconds ConnTimeout = 2s;
  // Cycles of one provider start at least this far apart.
  std::chrono::nanoseconds MinCycle = 60s;
  // After a timeout an address is skipped for the cooling period, and
  // retired by a failure once its first timeout is the retirement age old.
  std::chrono::seconds CloudflareCooling = 180s;
  std::chrono::seconds CloudflareRetire = 240s;
  std::chrono::seconds CloudfrontCooling = 30s;
  std::chrono::seconds CloudfrontRetire = 60s;
  // The start check of the cached best address: max(its RTT, floor) + extra.
  std::chrono::nanoseconds StartCheckFloor = 100ms;
  std::chrono::nanoseconds StartCheckExtra = 30ms;
};

using DialResult = std::pair<std::error_code, core::ConnPtr>;
// Connects to ip:port within the timeout.
using DialFn = std::function<asio::awaitable<DialResult>(std::string ip, std::string port,
                                                         std::chrono::nanoseconds timeout)>;

// Through the dialer: bound to the local source address, keep-alive off.
asio::awaitable<DialResult> DialEdge(std::string ip, std::string port,
                                     std::chrono::nanoseconds timeout);
// Plain TCP without a local binding.
asio::awaitable<DialResult> DialPlain(std::string ip, std::string port,
                                      std::chrono::nanoseconds timeout);

// Unix seconds of a wall clock.
inline std::int64_t UnixSeconds(const core::WallClock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch()).count();
}

// Five timed connections to port 443, pausing between them; the slowest time,
// or -1 ns as soon as one fails. Logs nothing.
asio::awaitable<std::chrono::nanoseconds> GetSpd(std::string ip, EdgeTimes times = {},
                                                 DialFn dial = DialEdge);

// A connection to the address. A timed-out attempt sets Last to now unless it
// is already set; a success clears it. Failures are logged.
asio::awaitable<DialResult> GetConnByIp(IpInfoPtr info, std::string port, EdgeTimes times = {},
                                        DialFn dial = DialEdge,
                                        core::WallClock clock = core::SystemNow);

}  // namespace cdnIp
