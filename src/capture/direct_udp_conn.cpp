/*
 * Implements DirectUdpConn. Dial opens, optionally binds and connects a UDP socket and enlarges
 * its buffers, and the constructor records both endpoints. Read first hands out datagrams already
 * read ahead, then tries a non-blocking receive, and only when none is waiting waits for the
 * socket to become readable. Write waits on an asynchronous send. Both directions share one mutex
 * with Close and SendNow. Each direction keeps a deadline timer whose expiry cancels the operation
 * in flight, and the waiting coroutine turns that into Errc::timeout or Errc::closed.
 */
#include "capture/direct_udp_conn.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.h"

namespace tun2socks {
namespace {

// The completion token yields the error code as a value instead of throwing, so a cancelled wait
// can be inspected and retried.
const auto kToken = asio::as_tuple(asio::use_awaitable);

}  // namespace

std::pair<std::error_code, std::shared_ptr<DirectUdpConn>> DirectUdpConn::Dial(
    const asio::any_io_executor& ex, const asio::ip::udp::endpoint& to,
    const std::optional<asio::ip::address>& bind) {
  asio::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(to.protocol(), ec);
  // Port 0 lets the system choose the source port; only the source address is fixed.
  if (!ec && bind) sock.bind({*bind, 0}, ec);
  // Connecting filters incoming datagrams to those from `to` and lets send and recv run without an
  // address.
  if (!ec) sock.connect(to, ec);
  if (ec) return {ec, nullptr};
  // Best effort: the privileged form passes the system's limit, the plain
  // one is capped by it.
  const int fd = sock.native_handle();
  for (auto [force, plain] :
       {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    // Only when the forced option is refused is the plain one set; its result is ignored.
    if (::setsockopt(fd, SOL_SOCKET, force, &kSocketBuffer, sizeof kSocketBuffer) != 0)
      ::setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
  }
  return {{}, std::make_shared<DirectUdpConn>(std::move(sock))};
}

DirectUdpConn::DirectUdpConn(asio::ip::udp::socket socket)
    : sock_(std::move(socket)), rd_(sock_.get_executor()), wr_(sock_.get_executor()) {
  boost::system::error_code ec;
  // An endpoint that cannot be read keeps its default value.
  if (auto ep = sock_.local_endpoint(ec); !ec) local_ = core::ToEndpoint(ep);
  if (auto ep = sock_.remote_endpoint(ec); !ec) remote_ = core::ToEndpoint(ep);
}

// As in TcpConn: a deadline moved later leaves the timer at the earlier time
// and the handler re-arms it, so moving the deadline before every read does
// not touch the timer queue.
void DirectUdpConn::armLocked(Direction& d) {
  // A direction without deadline gets no timer; a deadline cleared while the timer runs is caught
  // in onTimer.
  if (closed_ || d.deadline == core::kNoDeadline) return;
  // Example: armed for 10 s and the deadline moved to 12 s, the timer stays, and at 10 s onTimer
  // finds it not expired and re-arms for 12 s. Moved to 8 s, the timer is re-armed at once.
  if (d.armed && d.armedAt <= d.deadline) return;
  d.armed = true;
  d.armedAt = d.deadline;
  d.timer.expires_at(d.deadline);
  // The handler holds only a weak pointer, so a waiting timer does not keep the connection alive;
  // dp is used only after lock() proves the connection still exists.
  std::weak_ptr<DirectUdpConn> weak = weak_from_this();
  Direction* dp = &d;
  d.timer.async_wait([weak, dp](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (auto self = weak.lock()) self->onTimer(*dp);
  });
}

void DirectUdpConn::onTimer(Direction& d) {
  std::lock_guard lock(mu_);
  // Cleared first so that armLocked below sets the timer anew instead of returning early.
  d.armed = false;
  if (closed_ || d.deadline == core::kNoDeadline) return;
  if (!core::Expired(d.deadline)) {
    armLocked(d);
    return;
  }
  // socket.cancel aborts both directions' operations. The expired side then reports Errc::timeout,
  // while the other finds its own deadline not passed and simply waits again.
  if (d.pending) {
    boost::system::error_code ignored;
    sock_.cancel(ignored);
  }
}

std::error_code DirectUdpConn::abortReasonLocked(const Direction& d) const {
  if (closed_) return core::Errc::closed;
  if (core::Expired(d.deadline)) return core::Errc::timeout;
  return {};
}

ssize_t DirectUdpConn::receiveLocked(asio::mutable_buffer buf) {
  const int fd = sock_.native_handle();
  if (ahead_.empty()) return ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
  // One message header per datagram: the caller's buffer first, then each read-ahead buffer.
  std::array<mmsghdr, kReadAhead + 1> msgs{};
  std::array<iovec, kReadAhead + 1> iov{};
  iov[0] = {buf.data(), buf.size()};
  for (std::size_t i = 0; i < ahead_.size(); ++i) iov[i + 1] = {ahead_[i].data(), ahead_[i].size()};
  const std::size_t count = ahead_.size() + 1;
  for (std::size_t i = 0; i < count; ++i) {
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int got = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  if (got <= 0) return -1;
  aheadNext_ = 0;
  // Example: got 4 means the caller's datagram plus three waiting in ahead_[0..2].
  aheadCount_ = static_cast<std::size_t>(got) - 1;
  for (std::size_t i = 0; i < aheadCount_; ++i) aheadLen_[i] = msgs[i + 1].msg_len;
  // A datagram longer than the caller's buffer is cut to it, as recv does.
  return static_cast<ssize_t>(std::min<std::size_t>(msgs[0].msg_len, buf.size()));
}

asio::awaitable<core::IoResult> DirectUdpConn::Read(asio::mutable_buffer buf) {
  // Set once this call has waited, which breaks the run of reads that found data waiting.
  bool waited = false;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (auto why = abortReasonLocked(rd_)) co_return core::IoResult{why, 0};
      // Datagrams read ahead are served first, in order, each cut to the caller's buffer.
      if (aheadNext_ < aheadCount_) {
        const std::size_t i = aheadNext_++;
        const std::size_t n = std::min(aheadLen_[i], buf.size());
        std::memcpy(buf.data(), ahead_[i].data(), n);
        co_return core::IoResult{{}, n};
      }
      ssize_t n = receiveLocked(buf);
      if (n >= 0) {
        // Reads that find data waiting, several in a row: read ahead.
        streak_ = waited ? 0 : streak_ + 1;
        if (streak_ >= 2 && ahead_.empty()) {
          for (std::size_t i = 0; i < kReadAhead; ++i)
            ahead_.push_back(util::PacketPool().Borrow());
        }
        co_return core::IoResult{{}, static_cast<std::size_t>(n)};
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        co_return core::IoResult{std::error_code(errno, std::system_category()), 0};
      }
      // EINTR keeps the read-ahead buffers and, like EAGAIN, falls through to waiting for
      // readability.
      if (errno != EINTR) {
        // Idle: the read-ahead buffers go back until the next burst.
        ahead_.clear();
        streak_ = 0;
      }
    }
    waited = true;
    // Pending is set, the timer armed and the wait started in one locked step, so onTimer never
    // misses a wait it should cancel.
    auto init = [this](auto handler) {
      std::lock_guard lock(mu_);
      rd_.pending = true;
      armLocked(rd_);
      sock_.async_wait(asio::socket_base::wait_read, std::move(handler));
    };
    auto [ec] = co_await asio::async_initiate<decltype(kToken), void(boost::system::error_code)>(
        init, kToken);
    std::lock_guard lock(mu_);
    rd_.pending = false;
    // A cancel from this direction's deadline or from Close ends the read; one caused by the other
    // direction's deadline just waits again.
    if (ec == asio::error::operation_aborted) {
      if (auto why = abortReasonLocked(rd_)) co_return core::IoResult{why, 0};
      continue;
    }
    // Errors that follow Close are reported as Errc::closed.
    if (ec)
      co_return core::IoResult{closed_ ? std::error_code(core::Errc::closed) : std::error_code(ec),
                               0};
  }
}

asio::awaitable<core::IoResult> DirectUdpConn::Write(asio::const_buffer buf) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (auto why = abortReasonLocked(wr_)) co_return core::IoResult{why, 0};
    }
    // The whole datagram goes in one async_send, which a deadline cancels the same way as a read.
    auto init = [this, buf](auto handler) {
      std::lock_guard lock(mu_);
      wr_.pending = true;
      armLocked(wr_);
      sock_.async_send(buf, std::move(handler));
    };
    auto [ec, n] = co_await asio::async_initiate<decltype(kToken), void(boost::system::error_code,
                                                                        std::size_t)>(init, kToken);
    std::lock_guard lock(mu_);
    wr_.pending = false;
    if (ec == asio::error::operation_aborted) {
      if (auto why = abortReasonLocked(wr_)) co_return core::IoResult{why, 0};
      continue;
    }
    if (ec)
      co_return core::IoResult{closed_ ? std::error_code(core::Errc::closed) : std::error_code(ec),
                               0};
    co_return core::IoResult{{}, n};
  }
}

std::error_code DirectUdpConn::SendNow(std::span<const std::byte> datagram) {
  // Under the lock: Close must not free the descriptor (for another socket to
  // take its number) while a send is on its way.
  std::lock_guard lock(mu_);
  if (closed_) return core::Errc::closed;
  if (::send(sock_.native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT) >= 0) return {};
  // EWOULDBLOCK is mapped to the portable code that OnlyDropped checks; other errno values go back
  // as system codes.
  if (errno == EWOULDBLOCK) return std::make_error_code(std::errc::resource_unavailable_try_again);
  return {errno, std::system_category()};
}

void DirectUdpConn::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  // The read-ahead leases are given up at once rather than on the next idle read.
  ahead_.clear();
  aheadNext_ = aheadCount_ = 0;
  boost::system::error_code ignored;
  // Cancelling the timers and closing the socket make any pending wait or send complete, and the
  // coroutine then reports Errc::closed.
  rd_.timer.cancel();
  wr_.timer.cancel();
  sock_.close(ignored);
}

core::Endpoint DirectUdpConn::LocalAddr() const {
  std::lock_guard lock(mu_);
  return local_;
}

core::Endpoint DirectUdpConn::RemoteAddr() const {
  std::lock_guard lock(mu_);
  return remote_;
}

void DirectUdpConn::SetReadDeadline(core::Deadline t) {
  std::lock_guard lock(mu_);
  rd_.deadline = t;
  // A new deadline also applies to an operation already waiting: armLocked re-arms when it is
  // earlier than the armed time.
  armLocked(rd_);
}

void DirectUdpConn::SetWriteDeadline(core::Deadline t) {
  std::lock_guard lock(mu_);
  wr_.deadline = t;
  armLocked(wr_);
}

}  // namespace tun2socks
