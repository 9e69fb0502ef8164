/*
 * Serves HTTPS and DNS over TLS with one blocking thread per connection. acceptLoop accepts on
 * Asio, then hands the raw descriptor to startConnection. That thread does the TLS handshake and
 * runs a serve function over a TlsLink. For HTTPS, the negotiated ALPN chooses between HTTP/1.1,
 * handled by Beast through SyncStream, and HTTP/2, handled by an nghttp2 session fed from the
 * link's reads. DNS over TLS reads length-prefixed queries and answers them from the Zone.
 * TlsContext::Load builds the shared SSL_CTX with the certificate, key, minimum version and
 * optional ALPN selection.
 */
#include "tls_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cctype>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "sync_stream.h"

namespace refservice {
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// as_tuple makes the awaited accept yield its error code instead of throwing.
const auto kToken = asio::as_tuple(asio::use_awaitable);
// A peer silent for this long loses its connection (and its thread).
constexpr int kIdleSeconds = 60;
// Request bodies beyond this are refused, over HTTP/2 as Beast's parser does
// over HTTP/1.1.
constexpr std::size_t kMaxRequestBody = 1024 * 1024;
// Laid out in ALPN wire form, with each name preceded by its length byte; the "- 1" below drops
// the literal's terminating NUL. h2 is listed first, so it wins whenever the client offers it.
const unsigned char kHttpProtocols[] = "\x02h2\x08http/1.1";

// Picks the first of our protocols that the client also offers. With no overlap the handshake goes
// on without ALPN, and ServeHttps then falls back to HTTP/1.1.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
               unsigned inLen, void*) {
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outLen, kHttpProtocols, sizeof kHttpProtocols - 1, in,
                            inLen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;  // no ALPN: HTTP/1.1
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// One accepted connection after its handshake: blocking reads and writes on
// the connection's own thread.
class TlsLink {
 public:
  explicit TlsLink(SSL* ssl) : ssl_(ssl) {}
  // Up to `size` bytes; 0 at the end of the stream or on an error.
  std::size_t ReadSome(void* data, std::size_t size) {
    // The length is clamped to what SSL_read's int parameter can hold.
    int n = SSL_read(ssl_, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    if (n > 0) return static_cast<std::size_t>(n);
    // Only a TLS close_notify counts as end of stream. Timeouts and other failures leave eof_
    // false, which SyncStream reports as connection_reset.
    eof_ = SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
    return 0;
  }
  // Loops until exactly `size` bytes have arrived; false if the stream ends or fails first.
  bool ReadFull(void* data, std::size_t size) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (size > 0) {
      std::size_t n = ReadSome(p, size);
      if (n == 0) return false;
      p += n;
      size -= n;
    }
    return true;
  }
  // Succeeds only if the whole buffer was written; a buffer longer than INT_MAX therefore fails.
  bool WriteAll(const void* data, std::size_t size) {
    // Without SSL_MODE_ENABLE_PARTIAL_WRITE a write is all or nothing.
    return size == 0 ||
           SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX))) ==
               static_cast<int>(size);
  }
  bool eof() const { return eof_; }

 private:
  SSL* ssl_;
  bool eof_ = false;
};

// Answers requests on one HTTP/1.1 connection in order. A peer that closes or resets just ends the
// loop, while any other parse error gets a single 400 with the connection closed.
void serveHttp1(TlsLink& link, const Api& api) {
  SyncStream<TlsLink> stream(link);
  beast::flat_buffer buffer;
  for (;;) {
    Request req;
    beast::error_code ec;
    http::read(stream, buffer, req, ec);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof &&
          ec != asio::error::connection_reset) {
        // The second argument is the HTTP version, 11 meaning HTTP/1.1.
        Response res(http::status::bad_request, 11);
        res.set(http::field::server, "refservice");
        res.set(http::field::content_type, "text/plain");
        res.keep_alive(false);
        res.body() = "bad request\n";
        res.prepare_payload();
        http::write(stream, res, ec);
      }
      return;
    }
    Response res = api.Handle(req);
    http::write(stream, res, ec);
    // The connection ends after a failed write or after a response that does not keep the
    // connection alive.
    if (ec || !res.keep_alive()) return;
  }
}

// HTTP/2: an nghttp2 server session fed from the TLS link. Requests are
// answered when their last frame arrives.
class Http2Session {
 public:
  // The session reads and writes through `link` and passes every complete request to `handle`.
  // `this` is the user data for every nghttp2 callback, so the object must stay in place while Run
  // executes.
  Http2Session(TlsLink& link, std::function<Response(const Request&)> handle)
      : link_(link), handle_(std::move(handle)) {}
  ~Http2Session() {
    if (session_) nghttp2_session_del(session_);
  }

  // Sets up the server session and advertises at most 100 concurrent streams, then alternates
  // between sending whatever nghttp2 has queued and feeding it up to 16 KiB read from the link.
  // The callbacks run inside mem_recv, and any responses they queue go out on the next flush. The
  // loop ends on a write or read failure, or once nghttp2 wants neither to read nor to write.
  void Run() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Http2Session::onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, &Http2Session::onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Http2Session::onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Http2Session::onFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Http2Session::onClose);
    int rv = nghttp2_session_server_new(&session_, cb, this);
    // The session keeps its own copy of the callbacks, so the set can be freed right away.
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return;
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0)
      return;
    std::uint8_t buf[16384];
    for (;;) {
      if (!flush()) return;
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) return;
      std::size_t n = link_.ReadSome(buf, sizeof buf);
      if (n == 0) return;
      if (nghttp2_session_mem_recv(session_, buf, n) < 0) {
        flush();  // the GOAWAY nghttp2 queued
        return;
      }
    }
  }

 private:
  // Per-stream state: the request built from HEADERS and DATA frames, plus the response body and
  // how much of it readBody has already handed out.
  struct Stream {
    Request req;
    std::string body;  // the response's
    std::size_t sent = 0;
  };

  // Drains nghttp2's output queue onto the link; mem_send returns 0 once nothing is left.
  bool flush() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      if (!link_.WriteAll(data, static_cast<std::size_t>(n))) return false;
    }
  }

  static Http2Session& self(void* user) { return *static_cast<Http2Session*>(user); }

  // A Stream is created only for a request's opening HEADERS frame, never for trailers. The
  // version is set to 1.1, so the API sees an ordinary HTTP/1.1 request.
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto& s = self(user).streams_[frame->hd.stream_id];
      s = std::make_unique<Stream>();
      s->req.version(11);
    }
    return 0;
  }

  // Maps the :method, :path and :authority pseudo-headers onto the Beast request and copies
  // regular fields. Other pseudo-headers such as :scheme are dropped, and headers for unknown
  // streams are ignored.
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t nameLen, const std::uint8_t* value, std::size_t valueLen,
                      std::uint8_t, void* user) {
    auto it = self(user).streams_.find(frame->hd.stream_id);
    if (it == self(user).streams_.end()) return 0;
    Request& req = it->second->req;
    std::string_view n(reinterpret_cast<const char*>(name), nameLen);
    std::string_view v(reinterpret_cast<const char*>(value), valueLen);
    if (n == ":method") {
      req.method_string(v);
    } else if (n == ":path") {
      req.target(v);
    } else if (n == ":authority") {
      req.set(http::field::host, v);
    } else if (!n.empty() && n[0] != ':') {
      req.insert(n, v);
    }
    return 0;
  }

  // The body limit is checked before appending. For example, 1,048,000 bytes held plus a
  // 1,000-byte chunk exceeds 1,048,576, so the stream is reset as refused. Its state is erased
  // first, so later frames on that stream find nothing and are ignored.
  static int onData(nghttp2_session* session, std::uint8_t, std::int32_t streamId,
                    const std::uint8_t* data, std::size_t len, void* user) {
    auto it = self(user).streams_.find(streamId);
    if (it == self(user).streams_.end()) return 0;
    std::string& body = it->second->req.body();
    if (body.size() + len > kMaxRequestBody) {
      // As much as HTTP/1.1 takes (Beast's limit); the stream is dropped.
      self(user).streams_.erase(it);
      return nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, streamId,
                                       NGHTTP2_REFUSED_STREAM) == 0
                 ? 0
                 : NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  // A request is complete when a HEADERS or DATA frame carries END_STREAM; only then is it
  // answered.
  static int onFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    auto it = self(user).streams_.find(frame->hd.stream_id);
    if (it == self(user).streams_.end()) return 0;
    return self(user).respond(session, frame->hd.stream_id, *it->second);
  }

  // Erasing the Stream also frees the response body that readBody reads from; a stream that is
  // already gone is a no-op.
  static int onClose(nghttp2_session*, std::int32_t streamId, std::uint32_t, void* user) {
    self(user).streams_.erase(streamId);
    return 0;
  }

  // Hands nghttp2 the next slice of the response body and sets EOF with the last slice. An empty
  // body yields 0 bytes with EOF on the first call.
  static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& s = *static_cast<Stream*>(source->ptr);
    std::size_t n = std::min(length, s.body.size() - s.sent);
    std::memcpy(buf, s.body.data() + s.sent, n);
    s.sent += n;
    if (s.sent == s.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // The body is moved into the Stream so that it outlives this call while nghttp2 pulls it through
  // readBody. The Stream sits behind a unique_ptr, so its address stays valid for the data
  // provider.
  int respond(nghttp2_session* session, std::int32_t streamId, Stream& s) {
    Response res = handle_(s.req);
    s.body = std::move(res.body());
    // Header names in HTTP/2 are lower case; connection-specific fields have
    // no place in it (RFC 9113 section 8.2.2).
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(res.result_int()));
    for (const auto& f : res) {
      std::string name(f.name_string());
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // These fields are meaningful only to HTTP/1.1 connections and are left out of the HTTP/2
      // header block.
      if (name == "connection" || name == "keep-alive" || name == "transfer-encoding" ||
          name == "upgrade" || name == "proxy-connection") {
        continue;
      }
      fields.emplace_back(std::move(name), std::string(f.value()));
    }
    // The name/value entries point into `fields`, which lives until submit_response returns;
    // nghttp2 copies the pairs it is given.
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                     reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider body{};
    body.source.ptr = &s;
    body.read_callback = &Http2Session::readBody;
    int rv = nghttp2_submit_response(session, streamId, nva.data(), nva.size(), &body);
    return rv == 0 ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  TlsLink& link_;
  std::function<Response(const Request&)> handle_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
};

// Each DNS-over-TLS message has a two-byte big-endian length in front, so 0x01 0x2C announces 300
// bytes. A zero length, a short read, an unanswerable query or a reply too long to frame ends the
// connection.
void serveDnsTls(TlsLink& link, const Zone& zone) {
  std::vector<std::uint8_t> query;
  for (;;) {
    std::uint8_t len[2];
    if (!link.ReadFull(len, 2)) return;
    // The two bytes are combined into a big-endian length of 0 to 65535.
    query.resize(static_cast<std::size_t>(len[0] << 8 | len[1]));
    if (query.empty() || !link.ReadFull(query.data(), query.size())) return;
    auto reply = zone.Answer(query.data(), query.size());
    if (reply.empty() || reply.size() > 65535) return;  // not DNS: the peer is not worth answering
    // The prefix is taken from the reply's length before the two bytes are inserted, so it counts
    // only the message.
    reply.insert(reply.begin(), {static_cast<std::uint8_t>(reply.size() >> 8),
                                 static_cast<std::uint8_t>(reply.size())});
    if (!link.WriteAll(reply.data(), reply.size())) return;
  }
}

// Runs `serve` over the TLS connection on `fd`, on a thread of its own.
void startConnection(int fd, std::shared_ptr<const TlsContext> tls,
                     std::function<void(SSL*, TlsLink&)> serve) {
  // Blocking from here on, with a bound on how long a silent peer is kept.
  int flags = ::fcntl(fd, F_GETFL);
  // Asio left the descriptor non-blocking; clearing that makes SSL_read and SSL_write block. If
  // F_GETFL fails, the descriptor is left as it is.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // With these timeouts, a read or write that waits 60 seconds fails, which ends the serve
  // function and the thread.
  timeval idle{kIdleSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
  // Nagle's algorithm is turned off, so small replies are sent immediately.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The thread owns the descriptor and a reference to the TLS context. It does the handshake,
  // serves, shuts TLS down, then frees the SSL object and closes the descriptor, even when the
  // handshake fails.
  auto run = [fd, tls = std::move(tls), serve = std::move(serve)] {
    SSL* ssl = SSL_new(tls->get());
    if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
      TlsLink link(ssl);
      serve(ssl, link);
      SSL_shutdown(ssl);
    }
    // Clears this thread's OpenSSL error queue before the connection's resources are released.
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
  };
  // If no thread can be started, the descriptor is closed here instead.
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error&) {
    ::close(fd);  // out of threads: the peer sees the connection closed
  }
}

// Accepts until the acceptor is closed and moves each socket's descriptor out of Asio's control
// into startConnection. If release fails, the socket keeps the descriptor and closes it when it
// goes out of scope.
asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor acceptor,
                                 std::shared_ptr<const TlsContext> tls,
                                 std::function<void(SSL*, TlsLink&)> serve) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kToken);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    boost::system::error_code rec;
    int fd = sock.release(rec);
    if (rec) continue;
    startConnection(fd, tls, serve);
  }
}

}  // namespace

// `result` owns the context from the start, so every failure return frees it. `fail` reports the
// first queued OpenSSL error after the given prefix and clears the queue. Connections are limited
// to TLS 1.2 or later, and ALPN selection is installed only for the HTTP variant.
std::shared_ptr<const TlsContext> TlsContext::Load(const std::string& chainFile,
                                                   const std::string& keyFile, Alpn alpn,
                                                   std::string& error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    error = "cannot create a TLS context";
    return nullptr;
  }
  std::shared_ptr<const TlsContext> result(new TlsContext(ctx));
  auto fail = [&](const std::string& what) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    error = what + ": " + text;
    return nullptr;
  };
  if (SSL_CTX_use_certificate_chain_file(ctx, chainFile.c_str()) != 1) return fail(chainFile);
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return fail(keyFile);
  if (SSL_CTX_check_private_key(ctx) != 1) return fail("the key does not match the certificate");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (alpn == Alpn::kHttp) SSL_CTX_set_alpn_select_cb(ctx, &selectAlpn, nullptr);
  return result;
}

// The SSL_CTX is freed only when the last holder of the context drops it, including connection
// threads that are still running.
TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

// Connections that negotiated "h2" get an HTTP/2 session; all others, including those with no
// ALPN, are served as HTTP/1.1.
asio::awaitable<void> ServeHttps(asio::ip::tcp::acceptor acceptor,
                                 std::shared_ptr<const TlsContext> tls,
                                 std::shared_ptr<const Api> api) {
  auto serve = [api](SSL* ssl, TlsLink& link) {
    const std::uint8_t* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    if (len == 2 && std::memcmp(proto, "h2", 2) == 0) {
      Http2Session(link, [api](const Request& req) { return api->Handle(req); }).Run();
    } else {
      serveHttp1(link, *api);
    }
  };
  co_await acceptLoop(std::move(acceptor), std::move(tls), std::move(serve));
}

// Runs HTTP/2 on a TLS connection whose handshake is already done. The SSL object is not shut down
// or freed here, so that stays with the caller.
void ServeHttp2Over(SSL* ssl, std::function<Response(const Request&)> handle) {
  TlsLink link(ssl);
  Http2Session(link, std::move(handle)).Run();
}

// Each connection carries length-prefixed DNS queries answered from `zone`. The context used here
// has no ALPN callback.
asio::awaitable<void> ServeDnsTls(asio::ip::tcp::acceptor acceptor,
                                  std::shared_ptr<const TlsContext> tls,
                                  std::shared_ptr<const Zone> zone) {
  auto serve = [zone](SSL*, TlsLink& link) { serveDnsTls(link, *zone); };
  co_await acceptLoop(std::move(acceptor), std::move(tls), std::move(serve));
}

}  // namespace refservice
