#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string_view>

namespace refservice {

// The byte stream under a tunnel connection: TLS or plain. Blocking while the
// request head is read (with the socket's timeouts), non-blocking once the
// session runs.
class Link {
 public:
  Link(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }
  // >0 bytes, 0 at the end, -1 would block, -2 error.
  long Read(void* p, std::size_t n) {
    if (ssl_) {
      ERR_clear_error();
      int r = SSL_read(ssl_, p, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      if (r > 0) return r;
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return -1;
      return e == SSL_ERROR_ZERO_RETURN ? 0 : -2;
    }
    ssize_t r = ::recv(fd_, p, n, 0);
    if (r >= 0) return r;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
  }
  long Write(const void* p, std::size_t n) {
    if (ssl_) {
      ERR_clear_error();
      int r = SSL_write(ssl_, p, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      if (r > 0) return r;
      int e = SSL_get_error(ssl_, r);
      return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? -1 : -2;
    }
    ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (r >= 0) return r;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
  }
  bool Pending() const { return ssl_ && SSL_pending(ssl_) > 0; }

  // Blocking mode, for SyncStream: up to n bytes; 0 at the end (eof()), on
  // an error or when the socket's timeout passed.
  std::size_t ReadSome(void* p, std::size_t n) {
    const long r = Read(p, n);
    eof_ = r == 0;
    return r > 0 ? static_cast<std::size_t>(r) : 0;
  }
  bool eof() const { return eof_; }
  // Blocking mode: whole writes.
  bool WriteAll(const void* p, std::size_t n) {
    const auto* b = static_cast<const char*>(p);
    std::size_t off = 0;
    while (off < n) {
      long w = Write(b + off, n - off);
      if (w < 0) return false;
      off += static_cast<std::size_t>(w);
    }
    return true;
  }
  bool WriteAll(std::string_view s) { return WriteAll(s.data(), s.size()); }

 private:
  int fd_;
  SSL* ssl_;
  bool eof_ = false;
};

}  // namespace refservice
