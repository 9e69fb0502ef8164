// TCP connection with deadlines.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <memory>
#include <mutex>

#include "core/conn.h"

namespace core {

class TcpConn final : public Conn, public std::enable_shared_from_this<TcpConn> {
 public:
  // Takes a connected socket, or an open but unconnected one for Connect.
  static std::shared_ptr<TcpConn> Make(asio::ip::tcp::socket socket);
  // Takes an open socket that Connect will connect: its addresses are read
  // then, not now.
  static std::shared_ptr<TcpConn> MakeForConnect(asio::ip::tcp::socket socket);
  // Takes a socket just accepted from `peer` (as accept reported it). The
  // local address is read when first asked for; once the connection is
  // closed, an address never asked for is empty.
  static std::shared_ptr<TcpConn> MakeAccepted(asio::ip::tcp::socket socket,
                                               const asio::ip::tcp::endpoint& peer);

  // Connects an unconnected socket. The write deadline bounds the attempt;
  // Close from another thread aborts it. As with an accepted socket, the
  // local address is read when first asked for (empty once closed if never).
  asio::awaitable<std::error_code> Connect(const asio::ip::tcp::endpoint& to);

  asio::awaitable<IoResult> Read(asio::mutable_buffer buf) override;
  asio::awaitable<IoResult> Write(asio::const_buffer buf) override;
  asio::awaitable<std::error_code> WaitReadable() override;
  void Close() override;
  Endpoint LocalAddr() const override;
  Endpoint RemoteAddr() const override;
  void SetReadDeadline(Deadline t) override;
  void SetWriteDeadline(Deadline t) override;
  void SetDeadline(Deadline t) override;
  // Closes with SO_LINGER zero: the peer gets a reset.
  void Reset() override;

  // Closing discards unsent data and resets the connection.
  std::error_code SetLingerZero();
  std::error_code SetKeepAlive(bool on);
  // The native handle, for options; the caller must not close it.
  int NativeHandle();
  // Ends the sending direction (FIN after all data written so far); reads go on.
  std::error_code CloseWrite() override;
  // For a relay that moves bytes with system calls of its own (splice): the
  // relay owns the connection's reads and writes while it runs, but Close and
  // Reset may still come from any thread (the connections view's ✕). Both
  // calls below hold the lock Close takes, so a descriptor is never closed, or
  // handed to a new socket, while a call uses it.
  //
  // Runs op(descriptor) and returns what it returns; -1 with errno EBADF once
  // the connection is closed.
  template <class Op>
  auto WithDescriptor(Op op) -> decltype(op(0)) {
    std::lock_guard lock(mu_);
    if (closed_) {
      errno = EBADF;
      return -1;
    }
    return op(sock_.native_handle());
  }
  // Waits until the socket is ready in one direction; Close ends the wait
  // (operation_aborted, or bad_descriptor once closed).
  template <class Token>
  auto AsyncWaitReady(asio::socket_base::wait_type what, Token&& token) {
    auto init = [this, what](auto handler) {
      std::lock_guard lock(mu_);
      sock_.async_wait(what, std::move(handler));
    };
    return asio::async_initiate<Token, void(boost::system::error_code)>(init, token);
  }
  std::shared_ptr<TcpConn> NativeSocket() override { return shared_from_this(); }

  explicit TcpConn(asio::ip::tcp::socket socket, bool connected = true);
  ~TcpConn() override;

 private:
  struct Direction {
    explicit Direction(const asio::any_io_executor& ex) : timer(ex) {}
    Deadline deadline = kNoDeadline;
    bool pending = false;
    bool armed = false;
    Deadline armedAt = kNoDeadline;
    // Operations in a row that completed at once, without waiting.
    unsigned immediate = 0;
    asio::steady_timer timer;
  };

  void armLocked(Direction& d);
  // Waits until the socket is ready in one direction; an error when the wait
  // ended for the deadline, a close or a failure. A wait cancelled for the
  // other direction's deadline ends with none (the caller tries again).
  asio::awaitable<std::error_code> waitReady(Direction& d, asio::socket_base::wait_type what);
  void onTimer(Direction& d);
  // After an aborted operation: the error to report, or none to retry.
  std::error_code abortReasonLocked(const Direction& d) const;

  mutable std::mutex mu_;
  asio::ip::tcp::socket sock_;
  Direction rd_;
  Direction wr_;
  bool closed_ = false;
  mutable bool localUnread_ = false;
  mutable Endpoint local_;
  Endpoint remote_;
};

}  // namespace core
