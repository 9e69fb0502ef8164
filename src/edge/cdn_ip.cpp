/*
 * Dials edge addresses and times them. DialEdge goes through the dialer, while DialPlain opens a
 * socket directly; either can be passed as the DialFn of GetSpd and GetConnByIp. GetConnByIp
 * records timeouts and successes in the shared IpInfo's Last.
 */
#include "edge/cdn_ip.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "core/context.h"
#include "core/error.h"
#include "core/tcp_conn.h"
#include "dialer/dialer.h"
#include "util/log.h"

namespace cdnIp {

asio::awaitable<DialResult> DialEdge(std::string ip, std::string port,
                                     std::chrono::nanoseconds timeout) {
  boost::system::error_code pec;
  auto addr = asio::ip::make_address(ip, pec);
  // An unparseable address fails before any dial.
  if (pec) co_return DialResult{core::Errc::bad_address, nullptr};
  auto [ec, conn] = co_await dialer::DialTcpByIp(core::Context::Background(), addr, port, timeout);
  co_return DialResult{ec, conn};
}

asio::awaitable<DialResult> DialPlain(std::string ip, std::string port,
                                      std::chrono::nanoseconds timeout) {
  boost::system::error_code pec;
  auto addr = asio::ip::make_address(ip, pec);
  unsigned p = 0;
  // from_chars must consume the whole port, and the value must fit in 16 bits; "443x" or "70000"
  // yields bad_address.
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (pec || perr != std::errc() || end != port.data() + port.size() || p > 65535) {
    co_return DialResult{core::Errc::bad_address, nullptr};
  }
  asio::ip::tcp::endpoint to(addr, static_cast<std::uint16_t>(p));
  asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code bec;
  sock.open(to.protocol(), bec);
  if (bec) co_return DialResult{bec, nullptr};
  auto conn = core::TcpConn::MakeForConnect(std::move(sock));
  // The write deadline bounds the connect only and is cleared afterwards, so the returned
  // connection has no deadline.
  conn->SetWriteDeadline(core::SteadyClock::now() + timeout);
  if (auto ec = co_await conn->Connect(to)) {
    conn->Close();
    co_return DialResult{ec, nullptr};
  }
  conn->SetWriteDeadline(core::kNoDeadline);
  co_return DialResult{{}, conn};
}

asio::awaitable<std::chrono::nanoseconds> GetSpd(std::string ip, EdgeTimes times, DialFn dial) {
  std::chrono::nanoseconds slowest{0};
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; i < 5; ++i) {
    // There is no pause before the first probe, and a failed wait is ignored, so the next probe
    // runs anyway.
    if (i > 0) {
      pause.expires_after(times.ProbePause);
      boost::system::error_code ec;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    auto start = std::chrono::steady_clock::now();
    auto [ec, conn] = co_await dial(ip, "443", times.ProbeTimeout);
    auto took = std::chrono::steady_clock::now() - start;
    // One failure aborts the whole probe, so -1 ns is never mixed with measured times. Example:
    // probes of 12, 30, 15, 11 and 14 ms give 30 ms.
    if (ec || !conn) co_return std::chrono::nanoseconds(-1);
    conn->Close();
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::nanoseconds>(took));
  }
  co_return slowest;
}

asio::awaitable<DialResult> GetConnByIp(IpInfoPtr info, std::string port, EdgeTimes times,
                                        DialFn dial, core::WallClock clock) {
  auto [ec, conn] = co_await dial(info->Ip, port, times.ConnTimeout);
  // An error-free result without a connection counts as eof.
  if (!ec && !conn) ec = core::Errc::eof;
  if (ec) {
    util::WriteStrLog("GetConnByIp:", info->Ip, ec.message());
    if (core::IsTimeout(ec)) {
      std::int64_t healthy = 0;
      // compare_exchange with an expected value of 0 writes the time only while the address is
      // healthy, so Last keeps the time of the first timeout; non-timeout errors leave Last
      // unchanged.
      info->Last.compare_exchange_strong(healthy, UnixSeconds(clock));
    }
    co_return DialResult{ec, nullptr};
  }
  // Any success resets Last to 0.
  info->Last.exchange(0);
  co_return DialResult{{}, conn};
}

}  // namespace cdnIp
