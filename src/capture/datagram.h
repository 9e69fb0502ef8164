// Passing a datagram flow's datagrams straight to a socket: the flow hands
// each datagram over on the thread that receives it, with no task woken in
// between. Optional on both sides: a handler asks a flow whether it can
// forward (a cast to DatagramForwarding) and forwards only to a socket that
// can take datagrams from any thread without waiting.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <system_error>

namespace tun2socks {

class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  // Sends one datagram now, from any thread, never waiting. A full send
  // buffer drops the datagram, as a full link would, and says so with
  // errc::resource_unavailable_try_again or errc::no_buffer_space; any other
  // error means the socket can take no more.
  virtual std::error_code SendNow(std::span<const std::byte> datagram) = 0;
};

// True for the errors of SendNow that only dropped the one datagram.
inline bool OnlyDropped(const std::error_code& ec) {
  return ec == std::errc::resource_unavailable_try_again || ec == std::errc::no_buffer_space;
}

class DatagramForwarding {
 public:
  virtual ~DatagramForwarding() = default;
  // Sends the datagrams waiting to be read, then every later one as it
  // arrives, to `sink`, until the flow is closed (Errc::closed), no datagram
  // came for `idle` (Errc::timeout) or the sink failed (its error); then the
  // flow queues datagrams for Read again. Read is not used meanwhile. The
  // flow's writing direction is not touched.
  virtual boost::asio::awaitable<std::error_code> ForwardTo(
      std::shared_ptr<DatagramSink> sink, std::chrono::steady_clock::duration idle) = 0;
};

}  // namespace tun2socks
