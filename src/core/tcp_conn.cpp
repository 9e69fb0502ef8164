#include "core/tcp_conn.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "core/error.h"

namespace core {
namespace {

const auto kToken = asio::as_tuple(asio::use_awaitable);

// A read or write is first tried at once; only when the socket is not ready
// does the operation wait in the reactor. This saves a round through the
// scheduler for every step of a short exchange. After this many operations
// in a row that did not wait, one goes through the reactor, so that a busy
// connection lets the thread's other tasks run.
constexpr unsigned kImmediateRun = 16;

}  // namespace

std::shared_ptr<TcpConn> TcpConn::Make(asio::ip::tcp::socket socket) {
  return std::make_shared<TcpConn>(std::move(socket));
}

std::shared_ptr<TcpConn> TcpConn::MakeForConnect(asio::ip::tcp::socket socket) {
  return std::make_shared<TcpConn>(std::move(socket), false);
}

std::shared_ptr<TcpConn> TcpConn::MakeAccepted(asio::ip::tcp::socket socket,
                                               const asio::ip::tcp::endpoint& peer) {
  auto c = std::make_shared<TcpConn>(std::move(socket), false);
  c->remote_ = ToEndpoint(peer);
  c->localUnread_ = true;
  return c;
}

TcpConn::TcpConn(asio::ip::tcp::socket socket, bool connected)
    : sock_(std::move(socket)), rd_(sock_.get_executor()), wr_(sock_.get_executor()) {
  boost::system::error_code ec;
  // Reads and writes tried at once must not block.
  if (sock_.is_open()) sock_.non_blocking(true, ec);
  if (!connected) return;
  if (auto ep = sock_.local_endpoint(ec); !ec) local_ = ToEndpoint(ep);
  if (auto ep = sock_.remote_endpoint(ec); !ec) remote_ = ToEndpoint(ep);
}

TcpConn::~TcpConn() = default;

// The timer of a direction is armed lazily: a deadline moved later leaves the
// timer at the earlier time, and the handler re-arms it. So a relay that moves
// its deadline forward before every read does not touch the timer queue.
void TcpConn::armLocked(Direction& d) {
  if (closed_ || d.deadline == kNoDeadline) return;
  if (d.armed && d.armedAt <= d.deadline) return;
  d.armed = true;
  d.armedAt = d.deadline;
  d.timer.expires_at(d.deadline);
  std::weak_ptr<TcpConn> weak = weak_from_this();
  Direction* dp = &d;
  d.timer.async_wait([weak, dp](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (auto self = weak.lock()) self->onTimer(*dp);
  });
}

void TcpConn::onTimer(Direction& d) {
  std::lock_guard lock(mu_);
  d.armed = false;
  if (closed_ || d.deadline == kNoDeadline) return;
  if (!Expired(d.deadline)) {
    armLocked(d);
    return;
  }
  // Cancels both directions; the other one sees no reason and restarts.
  if (d.pending) {
    boost::system::error_code ignored;
    sock_.cancel(ignored);
  }
}

std::error_code TcpConn::abortReasonLocked(const Direction& d) const {
  if (closed_) return Errc::closed;
  if (Expired(d.deadline)) return Errc::timeout;
  return {};
}

// The connect is started on the non-blocking socket and looked at before
// waiting: a handshake with a local peer is complete by the time connect
// returns, and needs no turn through the reactor. Connects that end at once
// (an unreachable network fails in the call) let the thread's other tasks
// run now and then, as reads and writes do: a task dialling many addresses
// must not hold the loop.
asio::awaitable<std::error_code> TcpConn::Connect(const asio::ip::tcp::endpoint& to) {
  thread_local unsigned tImmediateConnects = 0;
  auto sysError = [](int e) {
    return std::error_code(boost::system::error_code(e, asio::error::get_system_category()));
  };
  // The local address waits until asked for (most connections never are).
  auto readAddresses = [this, &to] {
    localUnread_ = true;
    remote_ = ToEndpoint(to);
  };
  std::error_code result;
  bool started = false, waited = false;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (auto why = abortReasonLocked(wr_)) {
        result = why;
        break;
      }
      const int fd = sock_.native_handle();
      if (!started) {
        started = true;
        if (::connect(fd, to.data(), static_cast<socklen_t>(to.size())) == 0) {
          readAddresses();
          break;
        }
        if (errno != EINPROGRESS && errno != EINTR) {
          result = sysError(errno);
          break;
        }
      }
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) {
          result = sysError(err);
        } else {
          readAddresses();
        }
        break;
      }
    }
    waited = true;
    if (auto why = co_await waitReady(wr_, asio::socket_base::wait_write)) co_return why;
  }
  if (!waited && ++tImmediateConnects % kImmediateRun == 0) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  co_return result;
}

asio::awaitable<std::error_code> TcpConn::waitReady(Direction& d,
                                                    asio::socket_base::wait_type what) {
  auto init = [this, &d, what](auto handler) {
    std::lock_guard lock(mu_);
    d.pending = true;
    armLocked(d);
    sock_.async_wait(what, std::move(handler));
  };
  auto [ec] = co_await asio::async_initiate<decltype(kToken), void(boost::system::error_code)>(
      init, kToken);
  std::lock_guard lock(mu_);
  d.pending = false;
  if (ec == asio::error::operation_aborted) co_return abortReasonLocked(d);
  if (ec) co_return closed_ ? std::error_code(Errc::closed) : std::error_code(ec);
  co_return std::error_code{};
}

asio::awaitable<IoResult> TcpConn::Read(asio::mutable_buffer buf) {
  for (;;) {
    bool notReady = false;
    {
      std::lock_guard lock(mu_);
      if (auto why = abortReasonLocked(rd_)) co_return IoResult{why, 0};
      if (buf.size() > 0 && ++rd_.immediate < kImmediateRun) {
        boost::system::error_code ec;
        std::size_t n = sock_.read_some(buf, ec);
        if (n > 0) co_return IoResult{{}, n};
        if (ec == asio::error::eof) co_return IoResult{Errc::eof, 0};
        if (ec != asio::error::would_block && ec != asio::error::try_again &&
            ec != asio::error::interrupted) {
          co_return IoResult{ec, 0};
        }
        notReady = true;
      }
      rd_.immediate = 0;
    }
    if (notReady) {
      // Waits for the socket to be readable and tries again.
      if (auto why = co_await waitReady(rd_, asio::socket_base::wait_read)) {
        co_return IoResult{why, 0};
      }
      continue;
    }
    auto init = [this, buf](auto handler) {
      std::lock_guard lock(mu_);
      rd_.pending = true;
      armLocked(rd_);
      sock_.async_read_some(buf, std::move(handler));
    };
    auto [ec, n] = co_await asio::async_initiate<decltype(kToken), void(boost::system::error_code,
                                                                        std::size_t)>(init, kToken);
    std::lock_guard lock(mu_);
    rd_.pending = false;
    if (n > 0) co_return IoResult{{}, n};
    if (ec == asio::error::operation_aborted) {
      if (auto why = abortReasonLocked(rd_)) co_return IoResult{why, 0};
      continue;
    }
    if (ec == asio::error::eof) co_return IoResult{Errc::eof, 0};
    if (ec && closed_) co_return IoResult{Errc::closed, 0};
    co_return IoResult{ec, n};
  }
}

asio::awaitable<std::error_code> TcpConn::WaitReadable() {
  {
    std::lock_guard lock(mu_);
    if (auto why = abortReasonLocked(rd_)) co_return why;
    boost::system::error_code ec;
    // Bytes waiting, or a failure the next Read reports itself.
    if (sock_.available(ec) > 0 || ec) co_return std::error_code{};
  }
  // Readable also at the end of the stream or on an error; a wake for the
  // other direction's deadline returns none too (then Read waits).
  co_return co_await waitReady(rd_, asio::socket_base::wait_read);
}

asio::awaitable<IoResult> TcpConn::Write(asio::const_buffer buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    bool notReady = false;
    {
      std::lock_guard lock(mu_);
      if (auto why = abortReasonLocked(wr_)) co_return IoResult{why, done};
      if (++wr_.immediate < kImmediateRun) {
        boost::system::error_code ec;
        done += sock_.write_some(buf + done, ec);
        if (done == buf.size()) co_return IoResult{{}, done};
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again &&
            ec != asio::error::interrupted) {
          co_return IoResult{ec, done};
        }
        if (!ec) continue;  // a part went: try the rest at once too
        notReady = true;
      }
      wr_.immediate = 0;
    }
    if (notReady) {
      if (auto why = co_await waitReady(wr_, asio::socket_base::wait_write)) {
        co_return IoResult{why, done};
      }
      continue;
    }
    auto rest = buf + done;
    auto init = [this, rest](auto handler) {
      std::lock_guard lock(mu_);
      wr_.pending = true;
      armLocked(wr_);
      sock_.async_write_some(rest, std::move(handler));
    };
    auto [ec, n] = co_await asio::async_initiate<decltype(kToken), void(boost::system::error_code,
                                                                        std::size_t)>(init, kToken);
    done += n;
    std::lock_guard lock(mu_);
    wr_.pending = false;
    if (ec == asio::error::operation_aborted) {
      if (auto why = abortReasonLocked(wr_)) co_return IoResult{why, done};
      continue;
    }
    if (ec) co_return IoResult{closed_ ? std::error_code(Errc::closed) : std::error_code(ec), done};
  }
  co_return IoResult{{}, done};
}

void TcpConn::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  rd_.timer.cancel();
  wr_.timer.cancel();
  sock_.close(ignored);
}

Endpoint TcpConn::LocalAddr() const {
  std::lock_guard lock(mu_);
  if (localUnread_ && !closed_) {
    localUnread_ = false;
    boost::system::error_code ec;
    if (auto ep = sock_.local_endpoint(ec); !ec) local_ = ToEndpoint(ep);
  }
  return local_;
}

Endpoint TcpConn::RemoteAddr() const {
  std::lock_guard lock(mu_);
  return remote_;
}

void TcpConn::SetReadDeadline(Deadline t) {
  std::lock_guard lock(mu_);
  rd_.deadline = t;
  armLocked(rd_);
}

void TcpConn::SetWriteDeadline(Deadline t) {
  std::lock_guard lock(mu_);
  wr_.deadline = t;
  armLocked(wr_);
}

void TcpConn::SetDeadline(Deadline t) {
  std::lock_guard lock(mu_);
  rd_.deadline = t;
  wr_.deadline = t;
  armLocked(rd_);
  armLocked(wr_);
}

void TcpConn::Reset() {
  SetLingerZero();
  Close();
}

std::error_code TcpConn::SetLingerZero() {
  std::lock_guard lock(mu_);
  boost::system::error_code ec;
  sock_.set_option(asio::socket_base::linger(true, 0), ec);
  return ec;
}

std::error_code TcpConn::SetKeepAlive(bool on) {
  std::lock_guard lock(mu_);
  boost::system::error_code ec;
  sock_.set_option(asio::socket_base::keep_alive(on), ec);
  return ec;
}

std::error_code TcpConn::CloseWrite() {
  std::lock_guard lock(mu_);
  if (closed_) return Errc::closed;
  boost::system::error_code ec;
  sock_.shutdown(asio::socket_base::shutdown_send, ec);
  return ec;
}

int TcpConn::NativeHandle() {
  std::lock_guard lock(mu_);
  return sock_.native_handle();
}

}  // namespace core
