/*
 * Accepts tunnel connections and serves each one on a detached thread with blocking socket calls.
 * Over TLS, a connection that opens with the HTTP/2 preface gets the login probe over HTTP/2.
 * Otherwise Beast reads one HTTP/1.1 head: "/login" gets a plain answer, and "/v3/ws1" with valid
 * credentials gets the 101 upgrade and then RunSession, which receives the bytes already read past
 * the head. All threads of one listener share the read-only options and one TunnelTrace, whose
 * mutex keeps their lines whole.
 */
#include "tunnel_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "sync_stream.h"
#include "tunnel_link.h"
#include "tunnel_session.h"
#include "util/crypto.h"
#include "util/json_file.h"

namespace refservice {
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// Per connection, before the head is complete.
constexpr int kHeadSeconds = 10;
// A head larger than this makes read_header fail, and the connection closes without an answer.
constexpr std::size_t kMaxHead = 65536;
constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
std::atomic<int> gConnIds{0};

// Decodes %XX escapes and turns '+' into a space; a '%' that is not followed by two hex digits is
// kept as it is, e.g. "a%2Bb+c%zz" gives "a+b c%zz".
std::string pctDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) {
      return c >= '0' && c <= '9'   ? c - '0'
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                    : -1;
    };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

// The value of `name` in a query text "a=1&b=2", percent-decoded.
std::string queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    auto eq = part.find('=');
    // A part without '=' matches on its whole text and yields an empty value; the first match
    // wins, so "id=a&id=b" gives "a".
    if (part.substr(0, eq) == name)
      return eq == std::string_view::npos ? "" : pctDecode(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// The Sec-WebSocket-Accept value for the client's key: SHA-1 of the key followed by the fixed
// WebSocket GUID, Base64-encoded.
std::string accept(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::uint8_t d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const std::uint8_t*>(in.data()), in.size(), d);
  return util::Base64Encode({d, sizeof d});
}

// A complete HTTP/1.1 answer with Connection: close, because every path that uses it closes the
// socket right afterwards.
std::string plainAnswer(int status, const char* reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nServer: refservice\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The first bytes of a connection: the HTTP/2 preface or not.
bool startsWithPreface(Link& link) {
  // Peeks rather than reads, so the HTTP/2 server still gets these bytes. Each peek compares what
  // has arrived with the same-length start of the preface, so a single wrong byte decides at once;
  // n <= 0 (end, error or timeout) counts as no preface.
  char buf[sizeof kPreface - 1];
  for (;;) {
    int n;
    if (link.ssl()) {
      n = SSL_peek(link.ssl(), buf, sizeof buf);
    } else {
      n = static_cast<int>(::recv(link.fd(), buf, sizeof buf, MSG_PEEK));
    }
    if (n <= 0) return false;
    std::string_view got(buf, static_cast<std::size_t>(n));
    std::string_view want(kPreface, got.size());
    if (got != want) return false;
    if (got.size() == sizeof buf) return true;
    if (!link.ssl()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Only the path before '?' is matched. A "/login" request is answered 200 whether or not
// CheckAccount accepts it, and the body tells which; with no CheckAccount set, every account is
// rejected.
Response loginResponse(const Request& req, const TunnelOptions& opt) {
  std::string_view target = req.target();
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  Response res;
  res.version(11);
  res.set(http::field::server, "refservice");
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (path != "/login") {
    res.result(http::status::not_found);
    res.body() = "not found";
  } else {
    const bool ok =
        opt.CheckAccount && opt.CheckAccount(queryValue(query, "id"), queryValue(query, "token"));
    res.result(http::status::ok);
    res.body() = ok ? "ok" : "账号或令牌无效";
  }
  res.prepare_payload();
  return res;
}

// The login probe, with a trace line saying whose and whether it passed.
Response tracedLogin(const Request& req, const TunnelOptions& opt, TunnelTrace* trace, int conn) {
  Response res = loginResponse(req, opt);
  // Only a 200, which means the /login path, is traced; "ok" comes from comparing the body,
  // because the status does not show success.
  if (trace && res.result() == http::status::ok) {
    std::string_view target = req.target();
    auto q = target.find('?');
    std::string_view query =
        q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    trace->Line(util::Json{{"conn", conn},
                           {"event", "login"},
                           {"id", queryValue(query, "id")},
                           {"ok", res.body() == "ok"}}
                    .dump());
  }
  return res;
}

void serveConnection(int fd, std::shared_ptr<const TlsContext> tls,
                     std::shared_ptr<const TunnelOptions> opt, std::shared_ptr<TunnelTrace> trace) {
  // Timeouts for the head phase: the blocking TLS handshake, the preface peek, the head read and
  // the answers give up after kHeadSeconds.
  timeval tv{kHeadSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = nullptr;
  if (tls) {
    ssl = SSL_new(tls->get());
    // The error queue is cleared so that no failure is left on this thread; SSL_free accepts null.
    if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  Link link(fd, ssl);
  bool alpnH2 = false;
  if (ssl) {
    const std::uint8_t* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    alpnH2 = len == 2 && std::memcmp(proto, "h2", 2) == 0;
  }
  const int conn = ++gConnIds;
  if (ssl && startsWithPreface(link)) {
    // HTTP/2 only for the login probe; strictly, only when ALPN chose it.
    if (alpnH2 || !opt->StrictAlpn) {
      auto handle = [opt, trace, conn](const Request& req) {
        return tracedLogin(req, *opt, trace.get(), conn);
      };
      ServeHttp2Over(ssl, handle);
    }
  } else {
    // The request head through Beast's parser; what follows it in the
    // buffer is the session's first bytes.
    SyncStream<Link> stream(link);
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxHead);
    beast::error_code ec;
    // On any error (timeout, end of stream, an oversized or malformed head) ec is set, and the
    // connection is closed without an answer.
    http::read_header(stream, buffer, parser, ec);
    const auto& req = parser.get();
    const std::string_view target =
        ec ? std::string_view{} : std::string_view(req.target().data(), req.target().size());
    auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query =
        q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    if (ec) {
      // nothing to answer
    } else if (path == "/v3/ws1") {
      const std::string id = queryValue(query, "id"), token = queryValue(query, "token");
      const auto keyField = req[http::field::sec_websocket_key];
      const std::string key(keyField.data(), keyField.size());
      // An upgrade needs an Upgrade: websocket header (in any case) and a non-empty key; without
      // them even valid credentials get 403.
      const bool upgrade = beast::iequals(req[http::field::upgrade], "websocket") && !key.empty();
      const bool ok = upgrade && opt->CheckAccount && opt->CheckAccount(id, token);
      if (trace) {
        trace->Line(
            util::Json{{"conn", conn}, {"event", ok ? "session" : "rejected"}, {"id", id}}.dump());
      }
      if (!ok) {
        link.WriteAll(plainAnswer(403, "Forbidden", "forbidden\n"));
      } else if (link.WriteAll("HTTP/1.1 101 Switching Protocols\r\nUpgrade: "
                               "websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " +
                               accept(key) + "\r\n\r\n")) {
        // Whatever followed the head in the same reads, such as a first tunnel frame sent without
        // waiting for the 101, is passed on as the session's first input.
        const auto first = buffer.data();
        RunSession(link, opt, trace, conn,
                   std::string(static_cast<const char*>(first.data()), first.size()));
        if (trace) trace->Line(util::Json{{"conn", conn}, {"event", "session-end"}}.dump());
      }
    } else if (path == "/login" && !(alpnH2 && opt->StrictAlpn)) {
      // The HTTP/1.1 /login is rebuilt as a Request that carries only the target, which is all
      // loginResponse reads; when StrictAlpn is set and h2 was negotiated, /login over HTTP/1.1
      // gets no answer at all.
      Request req;
      req.method_string("GET");
      req.target(target);
      Response res = tracedLogin(req, *opt, trace.get(), conn);
      std::string body = res.body();
      link.WriteAll(
          plainAnswer(res.result_int(), res.result_int() == 200 ? "OK" : "Not Found", body));
    } else if (path != "/login") {
      link.WriteAll(plainAnswer(404, "Not Found", "not found\n"));
    }
  }
  // Cleanup on every path: first the SSL object, then the descriptor, which this thread owns from
  // release() on.
  if (ssl) {
    ERR_clear_error();
    SSL_free(ssl);
  }
  ::close(fd);
}

}  // namespace

TunnelTrace::TunnelTrace(const std::string& path) {
  if (!path.empty()) fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}
TunnelTrace::~TunnelTrace() {
  if (fd_ >= 0) ::close(fd_);
}
void TunnelTrace::Line(const std::string& json) {
  if (fd_ < 0) return;
  // The newline is added before locking, and a single write carries the whole line, so lines from
  // different threads do not interleave.
  std::string l = json + "\n";
  std::lock_guard lock(mu_);
  (void)!::write(fd_, l.data(), l.size());
}

// Splits at the first colon, so the token may itself contain colons: "u:a:b" gives id "u" and
// token "a:b".
bool ParseAccount(std::string_view text, std::string& id, std::string& token) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  id = std::string(text.substr(0, colon));
  token = std::string(text.substr(colon + 1));
  return true;
}

asio::awaitable<void> ServeTunnel(asio::ip::tcp::acceptor acceptor,
                                  std::shared_ptr<const TlsContext> tls,
                                  std::shared_ptr<const TunnelOptions> options) {
  auto trace = std::make_shared<TunnelTrace>(options->TracePath);
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Cancelling or closing the acceptor ends the loop; any other accept error is skipped and
      // accepting goes on.
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    boost::system::error_code rec;
    // release() takes the descriptor away from asio so that the connection thread owns and closes
    // it; the socket is made blocking because the head phase relies on blocking calls with
    // timeouts.
    int fd = sock.release(rec);
    if (rec) continue;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    try {
      // If the thread cannot be started, the descriptor is closed here, since nothing else owns
      // it.
      std::thread(serveConnection, fd, tls, options, trace).detach();
    } catch (const std::system_error&) {
      ::close(fd);
    }
  }
}

}  // namespace refservice
