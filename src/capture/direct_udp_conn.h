// A connected UDP socket as a connection, for the direct datagram flows of
// TUN mode: one datagram per Read and Write, with deadlines. The socket has
// large buffers (where the system allows), and a flow that keeps datagrams
// waiting reads them several at a time (recvmmsg) into buffers it holds only
// while the burst lasts. As a datagram sink it takes a forwarding flow's
// datagrams from the device's reader, never waiting.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "capture/datagram.h"
#include "core/conn.h"
#include "util/bytes_pool.h"

namespace tun2socks {

namespace asio = boost::asio;

class DirectUdpConn final : public core::Conn,
                            public DatagramSink,
                            public std::enable_shared_from_this<DirectUdpConn> {
 public:
  // Opens a socket of the destination's family, binds it to `bind` (a system
  // port) when given, and connects it, so only datagrams from `to` are read.
  static std::pair<std::error_code, std::shared_ptr<DirectUdpConn>> Dial(
      const asio::any_io_executor& ex, const asio::ip::udp::endpoint& to,
      const std::optional<asio::ip::address>& bind);

  // Read returns one datagram, cut to the buffer. Write sends the buffer as
  // one datagram.
  asio::awaitable<core::IoResult> Read(asio::mutable_buffer buf) override;
  asio::awaitable<core::IoResult> Write(asio::const_buffer buf) override;
  void Close() override;
  std::error_code SendNow(std::span<const std::byte> datagram) override;
  core::Endpoint LocalAddr() const override;
  core::Endpoint RemoteAddr() const override;
  void SetReadDeadline(core::Deadline t) override;
  void SetWriteDeadline(core::Deadline t) override;

  explicit DirectUdpConn(asio::ip::udp::socket socket);

  // Datagrams read ahead at most, besides the one for the caller.
  static constexpr std::size_t kReadAhead = 7;
  // Socket buffer size asked for, each direction.
  static constexpr int kSocketBuffer = 4 << 20;

 private:
  struct Direction {
    explicit Direction(const asio::any_io_executor& ex) : timer(ex) {}
    core::Deadline deadline = core::kNoDeadline;
    bool pending = false;
    bool armed = false;
    core::Deadline armedAt = core::kNoDeadline;
    asio::steady_timer timer;
  };
  void armLocked(Direction& d);
  void onTimer(Direction& d);
  std::error_code abortReasonLocked(const Direction& d) const;
  // One datagram into buf (cut to it) without waiting, and while the flow is
  // busy the next ones into ahead_; -1 with errno when none is there.
  ssize_t receiveLocked(asio::mutable_buffer buf);

  mutable std::mutex mu_;
  asio::ip::udp::socket sock_;
  Direction rd_;
  Direction wr_;
  bool closed_ = false;
  // Read-ahead: datagrams aheadNext_ .. aheadCount_-1 of ahead_ wait for
  // Read. Buffers are taken after reads in a row that found data waiting and
  // given back when a read has to wait.
  std::vector<util::bytesPool::Lease> ahead_;
  std::array<std::size_t, kReadAhead> aheadLen_{};
  std::size_t aheadNext_ = 0;
  std::size_t aheadCount_ = 0;
  int streak_ = 0;
  core::Endpoint local_;
  core::Endpoint remote_;
};

}  // namespace tun2socks
