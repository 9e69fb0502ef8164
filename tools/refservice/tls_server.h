// TLS listeners of the reference service: HTTPS (HTTP/1.1 and HTTP/2 by
// ALPN) and DNS over TLS.
//
// Each accepted connection gets a thread of its own that runs the handshake
// and the exchanges with blocking reads and writes, so that no asio thread
// ever waits for a peer. The reference service is a fixture and a tool; the
// few hundred connections it sees at most make a thread each affordable.
// Writes go to the socket with write(2): the process must ignore SIGPIPE.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>

#include "api.h"
#include "dns_zone.h"

struct ssl_ctx_st;
struct ssl_st;

namespace refservice {

// A server-side TLS context: certificate chain and key from PEM files.
class TlsContext {
 public:
  enum class Alpn { kHttp, kNone };
  // Null with `error` set when the files cannot be used.
  static std::shared_ptr<const TlsContext> Load(const std::string& chainFile,
                                                const std::string& keyFile, Alpn alpn,
                                                std::string& error);
  ~TlsContext();
  ssl_ctx_st* get() const { return ctx_; }

 private:
  explicit TlsContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
};

// Accepts on `acceptor` and answers HTTP/2 or HTTP/1.1 (as ALPN chose) with
// `api`. `tls` must have been loaded with Alpn::kHttp.
boost::asio::awaitable<void> ServeHttps(boost::asio::ip::tcp::acceptor acceptor,
                                        std::shared_ptr<const TlsContext> tls,
                                        std::shared_ptr<const Api> api);

// Answers HTTP/2 requests with `handle` over an accepted TLS connection
// (blocking socket) until the peer goes away.
void ServeHttp2Over(ssl_st* ssl, std::function<Response(const Request&)> handle);

// Accepts on `acceptor` and answers DNS over TLS (RFC 7858) from `zone`, any
// number of queries per connection.
boost::asio::awaitable<void> ServeDnsTls(boost::asio::ip::tcp::acceptor acceptor,
                                         std::shared_ptr<const TlsContext> tls,
                                         std::shared_ptr<const Zone> zone);

}  // namespace refservice
