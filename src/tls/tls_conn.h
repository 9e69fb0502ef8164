// TLS over any connection: BoringSSL driven through memory buffers, so the
// transport underneath is whatever core::Conn the caller hands in.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/conn.h"
#include "core/context.h"
#include "tls/hello_spec.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace tlsconn {

namespace asio = boost::asio;

// The system's trusted roots.
inline constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

struct HandshakeConfig {
  // Checked against the certificate; sent as SNI unless it is an IP address.
  std::string ServerName;
  ClientHelloSpec Spec;
  // Roots to trust; empty means the system bundle. For diagnostics and tests.
  std::string CaFile;
};

struct ConnectionState {
  std::string Version;  // "TLSv1.3"
  std::string Cipher;   // standard name, "TLS_AES_128_GCM_SHA256"
  std::string Alpn;     // negotiated protocol, empty if none
};

class TlsConn;

struct HandshakeResult {
  std::error_code ec;
  std::shared_ptr<TlsConn> conn;
  // The records of the first flight: the ClientHello as sent.
  std::vector<std::uint8_t> clientHello;
};

class TlsConn final : public core::Conn, public std::enable_shared_from_this<TlsConn> {
 public:
  // Runs a client handshake over `raw`, bounded by the context's deadline and
  // cancellation. On failure `raw` is closed.
  static asio::awaitable<HandshakeResult> Handshake(core::ContextPtr ctx, core::ConnPtr raw,
                                                    HandshakeConfig cfg);

  asio::awaitable<core::IoResult> Read(asio::mutable_buffer buf) override;
  asio::awaitable<core::IoResult> Write(asio::const_buffer buf) override;
  // Closes the connection underneath; no close_notify is sent, as the
  // client's connections close abortively.
  void Close() override;
  core::Endpoint LocalAddr() const override { return raw_->LocalAddr(); }
  core::Endpoint RemoteAddr() const override { return raw_->RemoteAddr(); }
  void SetReadDeadline(core::Deadline t) override { raw_->SetReadDeadline(t); }
  void SetWriteDeadline(core::Deadline t) override { raw_->SetWriteDeadline(t); }
  void SetDeadline(core::Deadline t) override { raw_->SetDeadline(t); }

  const ConnectionState& State() const { return state_; }
  const core::ConnPtr& Raw() const { return raw_; }

  TlsConn(core::ConnPtr raw, const asio::any_io_executor& ex);
  ~TlsConn() override;

 private:
  // The engine's transport: reads take the bytes of in_ between inPos_ and
  // inEnd_, writes append to out_.
  struct Io;
  // Hands everything the engine produced to the connection, one writer at a
  // time, in the engine's order: all records produced so far in one write.
  asio::awaitable<std::error_code> flush();
  // Reads from the connection straight into the engine's input.
  asio::awaitable<std::error_code> fill();
  std::error_code mapError(int rc, int err);

  core::ConnPtr raw_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  // Guards the engine and the buffers below.
  std::mutex mu_;
  std::vector<std::uint8_t> in_;
  std::size_t inPos_ = 0;
  std::size_t inEnd_ = 0;
  // The last read filled all the room there was: the next one gets more.
  bool grow_ = false;
  std::vector<std::uint8_t> out_;
  // What the writer holding writeLock_ is sending.
  std::vector<std::uint8_t> sending_;
  core::Signal writeLock_;
  std::error_code writeErr_;
  std::atomic<bool> closed_{false};
  ConnectionState state_;
};

}  // namespace tlsconn
