/*
 * Fetches and caches the encrypted server list and runs the network probes. LoadServerlist posts
 * user.token, then inflates the reply and decrypts it with the token's first 16 bytes. It stores
 * those 16 bytes followed by the inflated but still encrypted bytes in server.cache, which
 * loadServerCache splits the same way, and every failure falls back to that cache. LoginServer
 * sends one request over a single connection lent to a one-use transport, GetLatency times
 * connection setup, and GetGateWay asks the system for its source address.
 */
#include "service/server_list.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "dialer/dialer.h"
#include "service/account_codec.h"
#include "tls/http.h"
#include "tls/tls_conn.h"
#include "util/json_file.h"
#include "util/log.h"
#include "util/process_info.h"

namespace service {
namespace asio = boost::asio;

namespace {

std::string decryptList(std::string_view pass, std::string_view sealed) {
  auto plain = util::EncryptAny(util::AsBytes(pass), util::AsBytes(sealed), 0);
  return std::string(plain.begin(), plain.end());
}

// Only the outer shape is checked, so any JSON array passes, even an empty one.
bool isServerList(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  return !j.is_discarded() && j.is_array();
}

std::int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

std::string loadServerCache() {
  std::string data;
  // Together the two size tests require at least 32 bytes: the 16-byte key and at least 16 bytes
  // of sealed list.
  if (util::ReadFile(util::DataPath(kServerCache), data) || data.size() <= 20 ||
      data.size() - 16 < 16)
    return {};
  std::string text =
      decryptList(std::string_view(data).substr(0, 16), std::string_view(data).substr(16));
  return isServerList(text) ? text : std::string();
}

asio::awaitable<std::string> LoadServerlist(std::string version, AccountDeps deps) {
  std::string token;
  // ReadUserToken only succeeds for at least 16 bytes, and the key taken from the token below
  // depends on that.
  if (!ReadUserToken(token)) {
    util::WriteStrLog("LoadServerlist ReadFile:", "user.token missing or unusable");
    co_return loadServerCache();
  }
  auto req = std::make_shared<HttpRequest>();
  req->Method = "POST";
  req->Url = ApiBaseUrl() + "cdn.php?v=" + version;
  req->Body = token;
  auto [ec, body] = co_await TryGetClientUrl(req, deps.times.listAttempts, deps.times.listAttempt,
                                             deps.transports);
  if (ec) {
    util::WriteStrLog("LoadServerlist:", ec.message());
    co_return loadServerCache();
  }
  auto raw = gzdeflate(body);
  if (!raw) {
    util::WriteStrLog("LoadServerlist read fail");
    co_return loadServerCache();
  }
  // The token's first 16 bytes decrypt the list and are also written in front of it in the cache.
  std::string pass = token.substr(0, 16);
  std::string text = raw->size() < 16 ? std::string() : decryptList(pass, *raw);
  // A reply that is not a list (wrong key, damage) must not replace a good cache.
  if (!isServerList(text)) {
    util::WriteStrLog("LoadServerlist:", "the reply is not a server list");
    co_return loadServerCache();
  }
  // A failed write is only logged; the fresh list is still returned.
  if (auto wec = util::WriteFileAtomic(util::DataPath(kServerCache), pass + *raw, 0600)) {
    util::WriteStrLog("LoadServerlist WriteFile:", wec.message());
  }
  co_return text;
}

asio::awaitable<std::string> LoginServer(std::string Id, std::string Name, std::string Url,
                                         std::string Host, std::string Cdn, ProbeDeps deps) {
  (void)Id;
  (void)Name;
  std::string host, port;
  if (!ServerHostPort(Url, host, port)) co_return "bad server url: " + Url;
  // Host, when given, replaces the URL's host as TLS server name and request authority, while the
  // connection still goes to the URL's host and port.
  std::string serverName = Host.empty() ? host : Host;
  // One deadline covers dial, handshake and request, and it is cancelled on every return path
  // after the dial.
  auto ctx = core::Context::WithTimeout(core::Context::Background(), deps.times.loginServer);
  auto [ec, conn] =
      co_await deps.methods->getTlsConn(core::JoinHostPort(host, port), Cdn, serverName, true, ctx);
  if (ec || !conn) {
    ctx->Cancel();
    co_return (ec ? ec : std::error_code(core::Errc::closed)).message();
  }
  // The protocol is what the handshake agreed on, whatever the kind.
  bool h2 = false;
  if (auto tls = std::dynamic_pointer_cast<tlsconn::TlsConn>(conn)) h2 = tls->State().Alpn == "h2";
  auto used = std::make_shared<std::atomic<bool>>(false);
  // A named copy: clang cannot capture a structured binding.
  core::ConnPtr made = conn;
  // The transport may dial only once: the first call gets the connection already made and any
  // later call fails with closed, so the request can never go over a second connection.
  tlsconn::DialFunc dial = [made, used](core::ContextPtr, std::string, std::string,
                                        bool) -> asio::awaitable<tlsconn::ConnResult> {
    if (used->exchange(true)) co_return tlsconn::ConnResult{core::Errc::closed, nullptr};
    co_return tlsconn::ConnResult{{}, made};
  };
  auto transport = h2 ? tlsconn::NewHttp2Transport(dial) : tlsconn::NewHttp1Transport(dial);
  HttpRequest req;
  // A name containing a colon is an IPv6 literal and needs brackets in the URL: ::1 becomes [::1].
  std::string authority =
      serverName.find(':') != std::string::npos ? "[" + serverName + "]" : serverName;
  req.Url = "https://" + authority + "/login" + SessionQuery();
  auto [rec, res] = co_await transport->RoundTrip(ctx, std::move(req));
  // The transport's idle connections and conn itself are both closed, because the transport was
  // lent the same connection.
  transport->CloseIdleConnections();
  conn->Close();
  ctx->Cancel();
  if (rec) co_return rec.message();
  if (res.Body.empty()) co_return "error";
  // An empty body is reported as "error"; otherwise the server's body is returned as is, so the
  // server alone decides whether it says "ok".
  co_return res.Body;
}

asio::awaitable<std::int64_t> GetLatency(ServerEntry server, ProbeDeps deps) {
  std::string host, port;
  if (!ServerHostPort(server.Url, host, port)) co_return -1;
  // Kinds 1 and 3 are timed through the edge handout configured for that kind, and an unset
  // handout gives -1 at once. Each try is timed from the handout request to a connected result,
  // and failed tries are retried without a log.
  if (server.Cdn == "1" || server.Cdn == "3") {
    const auto& edges = deps.methods->Config().Edges;
    const tlsconn::EdgeHandout& handout = server.Cdn == "1" ? edges.Cloudflare : edges.Cloudfront;
    if (!handout) co_return -1;
    for (int i = 0; i < deps.times.latencyTries; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto [ec, conn] = co_await handout(port, 1);
      if (!ec && conn) {
        auto ms = msSince(start);
        conn->Close();
        co_return ms;
      }
    }
    co_return -1;
  }
  // Only kinds 2, 7 and 8 are dialled directly; any other kind has no latency.
  if (server.Cdn != "2" && server.Cdn != "7" && server.Cdn != "8") co_return -1;
  std::string addr = core::JoinHostPort(host, port);
  for (int i = 0; i < deps.times.latencyTries; ++i) {
    auto start = std::chrono::steady_clock::now();
    tlsconn::ConnResult r;
    if (deps.dial) {
      r = co_await deps.dial(core::Context::Background(), addr, deps.times.latencyDial);
    } else {
      auto [ec, tcp] =
          co_await dialer::DialTcpByAddr(core::Context::Background(), addr, deps.times.latencyDial);
      r = {ec, tcp};
    }
    if (!r.first && r.second) {
      auto ms = msSince(start);
      r.second->Close();
      co_return ms;
    }
    // Only timeouts are retried. Any other dial error is logged and ends the probe, so a refused
    // connection uses one try of latencyTries.
    if (core::IsTimeout(r.first)) continue;
    util::WriteStrLog(server.Name, " GetLatency:", r.first.message());
    co_return -1;
  }
  co_return -1;
}

std::string GetGateWay(bool ipv4) {
  asio::io_context io;
  asio::ip::udp::socket sock(io);
  boost::system::error_code ec;
  // Connecting a UDP socket only selects a route and sends nothing, so the local endpoint is the
  // source address the system would use and no packet is sent to port 53.
  asio::ip::udp::endpoint target(asio::ip::make_address(ipv4 ? "8.8.8.8" : "2001:4860:4860::8888"),
                                 53);
  sock.open(target.protocol(), ec);
  if (!ec) sock.connect(target, ec);
  asio::ip::udp::endpoint local;
  if (!ec) local = sock.local_endpoint(ec);
  sock.close();
  // A failure of open, connect or local_endpoint gives "fail".
  if (ec) return "fail";
  return local.address().to_string();
}

}  // namespace service
