#include "service/web.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <map>
#include <vector>

#include "core/address.h"
#include "core/error.h"
#include "core/published.h"
#include "core/runtime.h"
#include "tls/error.h"
#include "util/settings.h"

namespace service {
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

core::Published<std::string>& apiBase() {
  // Never destroyed: tasks may still use it while static destructors run.
  static auto* v = new core::Published<std::string>(util::CurrentSettings()->ApiBaseUrl);
  return *v;
}
core::Published<std::string>& relayBase() {
  // Never destroyed: tasks may still use it while static destructors run.
  static auto* v = new core::Published<std::string>();
  return *v;
}

const auto kToken = asio::as_tuple(asio::use_awaitable);

// The Host field of a URL: host (in brackets for IPv6) and the port when given.
std::string hostField(const std::string& url) {
  auto scheme = url.find("://");
  std::string_view rest =
      std::string_view(url).substr(scheme == std::string::npos ? 0 : scheme + 3);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

// The host of "HOST", "HOST:PORT" or "[V6]:PORT" is an address, which is
// dialed as it stands (a link-local one with its zone).
bool isIpLiteral(std::string_view hostport) {
  std::string_view h = hostport;
  if (!h.empty() && h.front() == '[') {
    h = h.substr(1, h.find(']') - 1);
  } else if (auto c = h.find(':');
             c != std::string_view::npos && h.find(':', c + 1) == std::string_view::npos) {
    h = h.substr(0, c);
  }
  return core::IsIpLiteral(h, core::Zone::linkLocal);
}

}  // namespace

std::string ApiBaseUrl() { return *apiBase().Load(); }
void SetApiBaseUrl(std::string url) { apiBase().Store(std::move(url)); }
std::string RelayBaseUrl() { return *relayBase().Load(); }

TransportKind ChooseTransport(std::string_view host, std::string_view cloudFrontDomain) {
  static constexpr std::string_view kLower = "qwertyuiopasdfghjklzxcvbnm";
  // IPv6 literals hold the letters a-f, yet they are addresses as well.
  if (host.find_first_of(kLower) == std::string_view::npos || isIpLiteral(host))
    return TransportKind::Address;
  if (!cloudFrontDomain.empty() && host.find(cloudFrontDomain) != std::string_view::npos) {
    return TransportKind::CloudFront;
  }
  return TransportKind::Cloudflare;
}

WebTransports WebTransports::Default() {
  return {&tlsconn::AddressTransport(), &tlsconn::CloudFrontTransport(),
          &tlsconn::CloudflareTransport()};
}

asio::awaitable<std::pair<std::error_code, HttpResponse>> doClientRequest(
    std::shared_ptr<const HttpRequest> req, std::chrono::steady_clock::duration timeout,
    WebTransports transports) {
  if (!req) co_return std::pair{std::error_code(core::Errc::eof), HttpResponse{}};
  tlsconn::HttpTransport* t = nullptr;
  switch (ChooseTransport(hostField(req->Url), util::CurrentSettings()->CloudFrontDomain)) {
    case TransportKind::Address: t = transports.Address; break;
    case TransportKind::CloudFront: t = transports.CloudFront; break;
    case TransportKind::Cloudflare: t = transports.Cloudflare; break;
  }
  if (!t) co_return std::pair{std::error_code(core::Errc::eof), HttpResponse{}};
  auto ctx = core::Context::WithTimeout(core::Context::Background(), timeout);
  co_return co_await t->RoundTrip(ctx, *req);
}

asio::awaitable<std::pair<std::error_code, std::string>> TryGetClientUrl(
    std::shared_ptr<const HttpRequest> req, int attempts,
    std::chrono::steady_clock::duration timeout, WebTransports transports) {
  if (req) {
    for (int i = 0; i < attempts; ++i) {
      auto [ec, res] = co_await doClientRequest(req, timeout, transports);
      if (!ec) co_return std::pair{std::error_code{}, std::move(res.Body)};
    }
  }
  co_return std::pair{std::error_code(core::Errc::eof), std::string()};
}

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

namespace {

// What the relay takes from a browser: request heads as large as browsers
// send with their cookies, and form-sized bodies.
constexpr std::uint32_t kRelayHeaderLimit = 64 * 1024;
constexpr std::uint64_t kRelayBodyLimit = 16 * 1024 * 1024;

// A short answer of the relay's own, for requests it will not forward.
http::response<http::string_body> plainAnswer(http::status status, std::string text) {
  http::response<http::string_body> out{status, 11};
  out.set(http::field::content_type, "text/plain; charset=utf-8");
  out.body() = std::move(text) + "\n";
  out.keep_alive(false);
  out.set(http::field::connection, "close");
  out.prepare_payload();
  return out;
}

// The service's answer as the browser gets it. Beast's message throws on
// values it cannot carry (a status past 999, a body on a 204, a field too
// long); such an answer becomes a 502 instead.
http::response<http::string_body> relayedAnswer(HttpResponse& res) {
  if (res.StatusCode < 200 || res.StatusCode > 999) {
    return plainAnswer(http::status::bad_gateway,
                       "The service sent an answer that cannot be relayed.");
  }
  try {
    http::response<http::string_body> out;
    out.version(11);
    out.result(static_cast<unsigned>(res.StatusCode));
    for (const auto& [k, v] : res.Headers) {
      auto key = CanonicalHeaderKey(k);
      if (key == "Connection" || key == "Transfer-Encoding" || key == "Content-Length" ||
          key == "Keep-Alive") {
        continue;
      }
      out.insert(key, v);
    }
    if (res.StatusCode != 204 && res.StatusCode != 304) out.body() = std::move(res.Body);
    out.keep_alive(false);
    out.set(http::field::connection, "close");
    out.prepare_payload();
    return out;
  } catch (const std::exception&) {
    return plainAnswer(http::status::bad_gateway,
                       "The service sent an answer that cannot be relayed.");
  }
}

// Ends a connection after an answer to a request the relay did not read to
// its end: what the browser still sends is read and dropped for a moment, so
// that closing does not reset the connection before the answer is read.
asio::awaitable<void> lingeringClose(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::seconds(1));
  std::vector<char> sink(16 * 1024);
  for (std::size_t total = 0; total < (1u << 20);) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kToken);
    if (ec) break;
    total += n;
  }
  stream.socket().close(ignored);
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether a request comes from the user's own browser at the relay's address
// (`self`, "IP:PORT" as listening): its Host names that address, and an
// Origin, when sent, is the relay's own. A page of another site reaches the
// relay by a name that points at loopback (DNS rebinding, a foreign Host) or
// by a form or script (a foreign Origin); a link the user opens sends no
// Origin, or the relay's own.
bool fromOwnPage(const http::request<http::string_body>& in, std::string_view self) {
  if (in.count(http::field::host) != 1 || in.count(http::field::origin) > 1) return false;
  if (!equalsNoCase(in[http::field::host], self)) return false;
  if (in.count(http::field::origin) == 0) return true;
  std::string own = "http://" + std::string(self);
  return equalsNoCase(in[http::field::origin], own);
}

// One relayed request per connection.
asio::awaitable<void> handleHttp(beast::tcp_stream stream, std::string self, RelayTimes times,
                                 WebTransports transports) {
  auto finish = [&stream] {
    beast::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
  };
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(kRelayHeaderLimit);
  parser.body_limit(kRelayBodyLimit);
  stream.expires_after(std::chrono::seconds(60));
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kToken);
  if (rec == http::error::header_limit || rec == http::error::body_limit) {
    auto out =
        rec == http::error::header_limit
            ? plainAnswer(http::status::request_header_fields_too_large,
                          "The request's header fields are too large.")
            : plainAnswer(http::status::payload_too_large, "The request's body is too large.");
    stream.expires_after(std::chrono::seconds(60));
    co_await http::async_write(stream, out, kToken);
    co_await lingeringClose(stream);
    co_return;
  }
  stream.expires_never();
  auto in = parser.release();
  if (rec || std::string_view(in.target()).rfind("/favicon.ico", 0) == 0) {
    beast::error_code ignored;
    stream.socket().close(ignored);
    co_return;
  }
  // The browser's cookies for the service go along with what is forwarded,
  // so only the user's own visits are.
  if (!fromOwnPage(in, self)) {
    auto out = plainAnswer(http::status::forbidden, "Forbidden.");
    co_await http::async_write(stream, out, kToken);
    finish();
    co_return;
  }
  // Only a path may follow the API base: any other form ("http://other/",
  // "@other", ":port") would change where the request goes.
  if (std::string_view target = in.target(); target.empty() || target.front() != '/') {
    auto out = plainAnswer(http::status::bad_request, "The request target must be a path.");
    co_await http::async_write(stream, out, kToken);
    finish();
    co_return;
  }
  auto req = std::make_shared<HttpRequest>();
  std::string base = ApiBaseUrl();
  while (!base.empty() && base.back() == '/') base.pop_back();
  req->Url = base + std::string(in.target());
  req->Method = std::string(in.method_string());
  req->Body = std::move(in.body());
  // One value per header, the last one sent; Host is the API host's own.
  std::map<std::string, std::string> headers;
  for (const auto& f : in) {
    auto key = CanonicalHeaderKey(f.name_string());
    if (key == "Host") continue;
    headers[key] = std::string(f.value());
  }
  for (auto& [k, v] : headers) req->Headers.emplace_back(k, v);

  for (int i = 0; i < times.attempts; ++i) {
    auto [ec, res] = co_await doClientRequest(req, times.perAttempt, transports);
    // Failures that another attempt would only repeat are answered at once.
    if (ec == tlsconn::Errc::bad_request) {
      auto out = plainAnswer(http::status::bad_request, "The request cannot be forwarded.");
      co_await http::async_write(stream, out, kToken);
      break;
    }
    if (ec == tlsconn::Errc::body_too_large) {
      auto out =
          plainAnswer(http::status::bad_gateway, "The service's answer is too large to relay.");
      co_await http::async_write(stream, out, kToken);
      break;
    }
    if (ec) continue;
    auto out = relayedAnswer(res);
    co_await http::async_write(stream, out, kToken);
    break;
  }
  finish();
}

asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor acc, std::string self, RelayTimes times,
                                 WebTransports transports) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(asio::make_strand(acc.get_executor()), kToken);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;  // a failed accept is skipped
    }
    core::Spawn(sock.get_executor(),
                handleHttp(beast::tcp_stream(std::move(sock)), self, times, transports));
  }
}

}  // namespace

void StartHttpServer(std::string address, RelayTimes times, WebTransports transports) {
  auto& rt = core::Runtime::Get();
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return;
  asio::ip::tcp::acceptor acc(rt.Io());
  asio::ip::tcp::endpoint ep(ip, 0);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return;
  auto local = acc.local_endpoint();
  std::string self = core::Endpoint{local.address(), local.port()}.String();
  core::Spawn(acceptLoop(std::move(acc), self, times, transports));
  relayBase().Store("http://" + self + "/");
}

}  // namespace service
