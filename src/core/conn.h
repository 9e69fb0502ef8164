// The connection: the one stream type that every subsystem hands to another.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "core/times.h"

namespace core {

namespace asio = boost::asio;

struct IoResult {
  std::error_code ec;
  std::size_t n = 0;
};

struct Endpoint {
  asio::ip::address ip;
  std::uint16_t port = 0;
  // "1.2.3.4:80" or "[2001:db8::1]:443".
  std::string String() const;
};

// The address and port of an asio endpoint (TCP or UDP).
template <typename AsioEndpoint>
Endpoint ToEndpoint(const AsioEndpoint& ep) {
  return {ep.address(), ep.port()};
}

class TcpConn;

// Joins a host and a port; a host that contains ':' is put in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A byte stream with absolute deadlines.
//
// Read returns as soon as some bytes arrived (n > 0) or with an error; the end
// of the stream is Errc::eof. Write writes everything or fails. A deadline
// that has passed fails the pending operation of its direction and every later
// one with Errc::timeout until it is moved; kNoDeadline means none. Close is
// idempotent and may be called from any thread; it fails pending and later
// operations with Errc::closed. Deadlines may be set from any thread.
class Conn {
 public:
  virtual ~Conn() = default;

  virtual asio::awaitable<IoResult> Read(asio::mutable_buffer buf) = 0;
  virtual asio::awaitable<IoResult> Write(asio::const_buffer buf) = 0;
  virtual void Close() = 0;
  virtual Endpoint LocalAddr() const = 0;
  virtual Endpoint RemoteAddr() const = 0;
  virtual void SetReadDeadline(Deadline t) = 0;
  virtual void SetWriteDeadline(Deadline t) = 0;
  virtual void SetDeadline(Deadline t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  // Ends the sending direction after what was written so far, where the
  // connection type can (the peer sees a clean end of stream); reading goes
  // on. Connection types without it answer operation_not_supported.
  virtual std::error_code CloseWrite() {
    return std::make_error_code(std::errc::operation_not_supported);
  }
  // The plain kernel TCP socket that carries this connection's bytes
  // unchanged, for relays that move them between two such sockets without
  // copying them through the process; null for every other kind.
  virtual std::shared_ptr<TcpConn> NativeSocket() { return nullptr; }
  // Waits, under the read deadline, until a Read would not have to wait
  // (bytes, the end of the stream or an error are there), so that a reader
  // can hold no buffer while the peer is quiet; an error when the wait
  // failed (the deadline, a close). Connection types that cannot tell
  // return at once, and their Read may still wait.
  virtual asio::awaitable<std::error_code> WaitReadable() { co_return std::error_code{}; }

  // Closes abortively: what was not sent yet is dropped and the peer sees the
  // connection fail (a TCP reset), not a clean end of stream. For a peer
  // whose transfer is cut short, so that it cannot take a truncated stream
  // for a complete one. Connection types without a way to signal it close;
  // wrappers pass it on to the connection they wrap.
  virtual void Reset() { Close(); }
};

using ConnPtr = std::shared_ptr<Conn>;

// Reads exactly buf.size() bytes; the error that stopped it short.
asio::awaitable<std::error_code> ReadFull(Conn& c, asio::mutable_buffer buf);

}  // namespace core
