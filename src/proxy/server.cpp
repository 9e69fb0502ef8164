/*
 * Runs the local proxy's single listener, which accepts clients, caps them per address and in
 * total through ConnCounter, and tells SOCKS5 from HTTP by the first byte. Listen opens the
 * acceptor and Start spawns acceptSocket5, which hands each admitted socket, with its counter
 * slot, to handleConn on a spread executor. handleConn classifies the peer, sets a handshake
 * deadline and passes to socks5 or httpProxy. Both parse the request, authenticate when required,
 * refuse this machine's addresses for outside clients, and register the connection in the table.
 * They then ask the Router for an upstream and Relay until the stream ends. Server builds one
 * process-wide listener from the settings.
 */
#include "proxy/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/address.h"
#include "core/error.h"
#include "core/runtime.h"
#include "platform/protect.h"
#include "proxy/request.h"
#include "util/log.h"

namespace proxy {
namespace {

const auto kToken = asio::as_tuple(asio::use_awaitable);
using tcp = asio::ip::tcp;

// The client side of an HTTP proxy request: what was read past the head
// comes first. For an absolute-form request the stream is the rewritten head
// and exactly the request's body; whatever the client sends after that is not
// forwarded (the origin was asked to close after its response, and so is the
// client then), and reads wait for the client's end instead.
class RequestConn final : public core::Conn {
 public:
  RequestConn(core::ConnPtr inner, std::string prefix, std::optional<std::uint64_t> body)
      : inner_(std::move(inner)), prefix_(std::move(prefix)), body_(body) {}

  asio::awaitable<core::IoResult> Read(asio::mutable_buffer buf) override {
    if (off_ < prefix_.size()) {
      // Serves the bytes already read before touching the socket; a buffer of 4096 against 10
      // pending bytes copies 10.
      std::size_t n = std::min(buf.size(), prefix_.size() - off_);
      std::memcpy(buf.data(), prefix_.data() + off_, n);
      off_ += n;
      // Frees the consumed prefix; with size and offset both 0, later reads skip this branch.
      if (off_ == prefix_.size()) std::string().swap(prefix_), off_ = 0;
      co_return core::IoResult{{}, n};
    }
    // No body limit (CONNECT): everything after the prefix passes straight through.
    if (!body_) co_return co_await inner_->Read(buf);
    if (*body_ > 0) {
      // Caps the read at what is left of the body, so with 70 bytes left a 4096-byte buffer reads
      // at most 70.
      auto r = co_await inner_->Read(
          asio::buffer(buf.data(), std::min<std::uint64_t>(buf.size(), *body_)));
      *body_ -= r.n;
      co_return r;
    }
    // Body done: further client bytes are read and dropped, and the caller only sees the error
    // that ends the client's stream, with no bytes.
    for (;;) {
      auto r = co_await inner_->Read(buf);
      if (r.ec) co_return core::IoResult{r.ec, 0};
    }
  }
  asio::awaitable<core::IoResult> Write(asio::const_buffer buf) override {
    return inner_->Write(buf);
  }
  asio::awaitable<std::error_code> WaitReadable() override {
    // The head's rest is there at once; past the body, reads wait for the
    // end whatever arrives.
    if (off_ < prefix_.size() || (body_ && *body_ == 0)) co_return std::error_code{};
    co_return co_await inner_->WaitReadable();
  }
  void Close() override { inner_->Close(); }
  void Reset() override { inner_->Reset(); }
  core::Endpoint LocalAddr() const override { return inner_->LocalAddr(); }
  core::Endpoint RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(core::Deadline t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(core::Deadline t) override { inner_->SetWriteDeadline(t); }
  void SetDeadline(core::Deadline t) override { inner_->SetDeadline(t); }

 private:
  core::ConnPtr inner_;
  std::string prefix_;
  std::size_t off_ = 0;
  std::optional<std::uint64_t> body_;
};

// Builds an empty response head that ends the connection; `fields` must be whole header lines
// ending in CRLF. httpError("403 Forbidden") gives "HTTP/1.1 403 Forbidden", then "Connection:
// close" and "Content-Length: 0" lines and a blank line.
std::string httpError(const std::string& status, std::string_view fields = {}) {
  std::string out = "HTTP/1.1 " + status + "\r\n";
  out += fields;
  return out + "Connection: close\r\nContent-Length: 0\r\n\r\n";
}

// Where settings.json keeps the proxy password (protected values are bound
// to it).
constexpr std::string_view kPasswordPurpose = "ProxyPassword";

}  // namespace

std::unique_ptr<ConnCounter::Slot> ConnCounter::Take(const asio::ip::address& peer,
                                                     const char*& refused) {
  // The Slot stores this same address, so release finds the entry Take counted.
  auto ip = core::Unmapped(peer);
  std::lock_guard lock(mu_);
  // The total is checked first, so a refusal here creates no per-peer entry.
  if (total_ >= limits_.total) {
    refused = "total";
    return nullptr;
  }
  if (!ip.is_loopback()) {
    auto& n = perPeer_[ip];
    if (n >= limits_.perPeer) {
      refused = "per address";
      return nullptr;
    }
    ++n;
  }
  ++total_;
  return std::make_unique<Slot>(shared_from_this(), ip);
}

// Runs from Slot's destructor, under the same lock as Take.
void ConnCounter::release(const asio::ip::address& ip) {
  std::lock_guard lock(mu_);
  --total_;
  if (ip.is_loopback()) return;
  auto it = perPeer_.find(ip);
  // Entries at zero are erased, so the map holds only peers with live connections.
  if (it != perPeer_.end() && --it->second == 0) perPeer_.erase(it);
}

Listener::Listener(asio::any_io_executor ex, tcp::acceptor acc, Router& router, ServerConfig config)
    : ex_(std::move(ex)),
      acc_(std::move(acc)),
      router_(router),
      config_(std::move(config)),
      counter_(std::make_shared<ConnCounter>(config_.limits)) {
  // The error-code overload keeps the constructor from throwing; on failure endpoint_ stays
  // default-constructed.
  boost::system::error_code ec;
  endpoint_ = acc_.local_endpoint(ec);
}

std::shared_ptr<Listener> Listener::Listen(asio::any_io_executor ex, asio::ip::address addr,
                                           std::uint16_t first, Router& router,
                                           ServerConfig config) {
  // Each step runs only while ec is clear, so ec comes back holding the first failure and the
  // acceptor is returned either way.
  auto open = [&](std::uint16_t port, boost::system::error_code& ec) {
    tcp::acceptor acc(ex);
    tcp::endpoint ep(addr, port);
    acc.open(ep.protocol(), ec);
    if (ec && addr.is_v6() && addr.is_unspecified()) {
      ep = tcp::endpoint(asio::ip::address_v4::any(), port);
      acc.open(ep.protocol(), ec);
    }
    // Dual-stack only for the unspecified address on an IPv6 socket, so [::] also takes IPv4
    // clients.
    if (!ec && ep.protocol() == tcp::v6() && addr.is_unspecified()) {
      acc.set_option(asio::ip::v6_only(false), ec);
    }
    // Connections of an earlier run still in TIME_WAIT do not keep a
    // restarted client off its port (another listener still does).
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    return acc;
  };
  // With first 0 the bound is 0 and port 0 is tried once (system's choice); with 1080 it tries
  // 1080, 1081, … up to 65534. The counter is unsigned so it cannot wrap at 16 bits.
  for (unsigned port = first; port <= (first == 0 ? 0u : 65534u); ++port) {
    boost::system::error_code ec;
    auto acc = open(static_cast<std::uint16_t>(port), ec);
    if (!ec) return std::make_shared<Listener>(ex, std::move(acc), router, config);
    util::WriteStrLog("net.Listen:", ec.message());
  }
  return nullptr;
}

std::string Listener::Address() const {
  return core::Endpoint{endpoint_.address(), endpoint_.port()}.String();
}

// Spawned on ex_; acceptSocket5 holds its own reference to the listener.
void Listener::Start() { core::Spawn(ex_, acceptSocket5()); }

// The close is posted to the acceptor's executor instead of run on the caller's thread, and `self`
// keeps the listener alive until it runs. The pending accept then ends and the loop returns.
void Listener::Close() {
  auto self = shared_from_this();
  asio::post(acc_.get_executor(), [self] {
    boost::system::error_code ec;
    self->acc_.close(ec);
  });
}

asio::awaitable<void> Listener::acceptSocket5() {
  // Keeps the listener alive for as long as the accept loop runs.
  auto self = shared_from_this();
  for (;;) {
    // Each connection lives on the next loop, with the socket made there.
    auto ex = core::Runtime::SpreadExecutor(ex_);
    tcp::endpoint peer;
    // The socket is created on `ex`, the executor its connection will run on.
    auto [ec, sock] = co_await acc_.async_accept(ex, peer, kToken);
    // A closed acceptor ends the loop whatever the error.
    if (ec == asio::error::operation_aborted || !acc_.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: try again, without spinning.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        // The 10 ms pause waits on ex_, the accept loop's own executor.
        asio::steady_timer pause(ex_, std::chrono::milliseconds(10));
        co_await pause.async_wait(kToken);
      }
      // Other accept errors are retried at once.
      continue;
    }
    // Take fills this in only when it refuses.
    const char* refused = "";
    auto slot = counter_->Take(peer.address(), refused);
    if (!slot) {
      boost::system::error_code ignored;
      sock.close(ignored);
      logLimit(peer.address(), refused);
      continue;
    }
    // The slot moves into the task, so the connection is counted until handleConn returns.
    core::Spawn(ex,
                handleConn(core::TcpConn::MakeAccepted(std::move(sock), peer), std::move(slot)));
  }
}

// Writes at most one line per second; refusals in between are only counted. The first call logs at
// once (count 1); the next refusals within the second are added to the count reported by the first
// call after it.
void Listener::logLimit(const asio::ip::address& peer, const char* why) {
  ++unlogged_;
  auto now = std::chrono::steady_clock::now();
  if (now - lastLimitLog_ < std::chrono::seconds(1)) return;
  lastLimitLog_ = now;
  util::WriteStrLog("proxy connection limit (", why, "): closed ", std::to_string(unlogged_),
                    " at accept, the last from ", core::Unmapped(peer).to_string());
  unlogged_ = 0;
}

bool Listener::refusedHere(const Target& t, const Client& who) const {
  // Only address literals are checked here; names are checked when they are resolved. Clients on
  // this machine are never refused.
  if (who.route.allowLocal || !t.ip || !IsLocalDestination(*t.ip, who.route.own)) return false;
  util::WriteStrLog("proxy refused:", who.route.peer, " -> ", core::JoinHostPort(t.host, t.Port()),
                    " is this machine");
  return true;
}

// `slot` counts the connection until it ends.
asio::awaitable<void> Listener::handleConn(
    std::shared_ptr<core::TcpConn> client,
    [[maybe_unused]] std::unique_ptr<ConnCounter::Slot> slot) {
  auto peer = client->RemoteAddr().ip;
  std::vector<asio::ip::address> own;
  // A client with one of this machine's addresses is on this machine too.
  if (!core::Unmapped(peer).is_loopback()) own = router_.Deps().ownAddresses();
  auto policy = ClassifyPeer(peer, own, config_.auth.has_value());
  if (!policy.allowed) {
    client->Close();
    co_return;
  }
  Client who;
  who.route.peer = client->RemoteAddr().String();
  who.route.allowLocal = policy.onMachine;
  // The own addresses are kept only for clients off this machine, the only ones refusedHere
  // checks.
  if (!policy.onMachine) who.route.own = std::move(own);
  who.authenticate = policy.authenticate;
  // The deadline covers greeting, authentication and request; socks5 and httpProxy clear it before
  // routing.
  client->SetDeadline(core::SteadyClock::now() + config_.times.handshake);
  // Two bytes tell the protocol and take no more than either sends first: a
  // SOCKS5 greeting has at least three, an HTTP request line far more.
  char start[2] = {};
  // ReadFull's result is an error when set; fewer than two bytes end the connection.
  if (co_await core::ReadFull(*client, asio::buffer(start))) {
    client->Close();
    co_return;
  }
  const char first = start[0];
  if (static_cast<std::uint8_t>(first) == kSocksVersion) {
    // The second byte of a SOCKS5 greeting is the number of methods offered.
    co_await socks5(std::move(client), static_cast<std::uint8_t>(start[1]), std::move(who));
  } else if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) {
    // A letter starts an HTTP method; both bytes go to the head parser.
    co_await httpProxy(std::move(client), std::string_view(start, 2), std::move(who));
  } else {
    client->Close();  // another SOCKS version, TLS, ...
  }
}

asio::awaitable<bool> Listener::socks5Auth(core::Conn& client, bool offered, const Client& who) {
  // Without username/password in the client's list, the reply is the "no acceptable method" pair
  // and the client is refused.
  if (!offered) {
    static const std::uint8_t kNoAcceptable[2] = {kSocksVersion, kSocksNoAcceptable};
    co_await client.Write(asio::buffer(kNoAcceptable));
    util::WriteStrLog("proxy auth: ", who.route.peer, " offered no username/password");
    co_return false;
  }
  static const std::uint8_t kUserPass[2] = {kSocksVersion, kSocksUserPass};
  if ((co_await client.Write(asio::buffer(kUserPass))).ec) co_return false;
  // Holds the largest subnegotiation: version, length and 255 bytes of user name, length and 255
  // bytes of password.
  std::uint8_t buf[2 + 255 + 1 + 255];
  std::size_t len = 0;
  Socks5UserPass up;
  for (;;) {
    // The parser reports in up.size how long the message must be; exactly the missing bytes are
    // read, so nothing past it is consumed.
    up = ParseSocks5UserPass({buf, len});
    if (up.status != ParseStatus::needMore) break;
    if (co_await core::ReadFull(client, asio::buffer(buf + len, up.size - len))) co_return false;
    len = up.size;
  }
  if (up.status != ParseStatus::ok) co_return false;
  const bool ok = CredentialsMatch(up.user, up.password, *config_.auth);
  // Status 0 accepts and 1 refuses; the client learns the result before the refusal is logged.
  const std::uint8_t reply[2] = {kUserPassVersion, static_cast<std::uint8_t>(ok ? 0 : 1)};
  if ((co_await client.Write(asio::buffer(reply))).ec) co_return false;
  if (!ok) util::WriteStrLog("proxy auth: ", who.route.peer, " wrong username or password");
  co_return ok;
}

asio::awaitable<void> Listener::socks5(std::shared_ptr<core::TcpConn> client, std::uint8_t methods,
                                       Client who) {
  // Greeting and request are read exactly, so that the application's first
  // bytes stay in the connection for the probe and the relay.
  std::uint8_t buf[300];
  // The two bytes handleConn already read are put back for the parser.
  buf[0] = kSocksVersion;
  buf[1] = methods;
  std::size_t len = 2;
  for (;;) {
    auto g = ParseSocks5Greeting({buf, len});
    if (g.status == ParseStatus::bad) break;
    if (g.status == ParseStatus::ok) {
      if (who.authenticate) {
        // Socks5Offers checks that username/password is in the offered method list.
        if (!co_await socks5Auth(*client, Socks5Offers({buf, len}, kSocksUserPass), who)) break;
      } else {
        static const std::uint8_t kNoAuth[2] = {kSocksVersion, kSocksNoAuth};
        if ((co_await client->Write(asio::buffer(kNoAuth))).ec) break;
      }
      // The greeting is done, so the buffer is reused from its start for the request.
      len = 0;
      Socks5Request req;
      for (;;) {
        req = ParseSocks5Request({buf, len});
        if (req.status != ParseStatus::needMore) break;
        if (co_await core::ReadFull(*client, asio::buffer(buf + len, req.size - len))) break;
        len = req.size;
      }
      // Only CONNECT is served; any other command, or a malformed request, closes the connection
      // with no reply.
      if (req.status != ParseStatus::ok || req.command != kSocksConnect) break;
      if (refusedHere(req.target, who)) {
        // Version, the reply code, a reserved 0 and address type 1 (IPv4); the address and port
        // stay zero.
        static const std::uint8_t kNotAllowed[10] = {kSocksVersion, kSocksNotAllowed, 0, 1};
        co_await client->Write(asio::buffer(kNotAllowed));
        break;
      }

      std::uint8_t reply[3 + 262] = {kSocksVersion, kSocksSucceeded, 0};
      // The reply echoes the request's address part as the bound address.
      std::copy(req.addressPart.begin(), req.addressPart.end(), reply + 3);
      if ((co_await client->Write(asio::buffer(reply, 3 + req.addressPart.size()))).ec) break;
      // Cleared before routing so a long-lived stream is not cut by the handshake deadline.
      client->SetDeadline(core::kNoDeadline);

      resolver::HostIpsPtr record;
      // An address literal reaches the router as a ready record; for a name `record` stays null.
      if (req.target.ip) record = resolver::newHostIp({*req.target.ip});
      auto reg = conns().Open(
          {ConnSource::socks5, who.route.peer, req.target.host, req.target.Port()}, client);
      who.route.why = reg.Reason();
      who.route.rule = reg.Rule();
      auto up = co_await router_.GetConnByHost(req.target.host, req.target.Port(), record,
                                               reg.Counted(client), std::move(who.route));
      // The outcome is recorded even when no upstream was found.
      reg.Routed(up, router_.ServerName());
      if (!up) break;
      // Relay closes both sides itself, so the function returns without the close below.
      co_await Relay(std::move(client), std::move(*up), reg.Times(config_.times.relay));
      co_return;
    }
    if (g.size > sizeof buf ||
        co_await core::ReadFull(*client, asio::buffer(buf + len, g.size - len))) {
      break;
    }
    len = g.size;
  }
  client->Close();
}

asio::awaitable<void> Listener::httpProxy(std::shared_ptr<core::TcpConn> client,
                                          std::string_view start, Client who) {
  HttpHeadParser parser;
  HttpProxyRequest req = parser.Put(start);
  char chunk[4096];
  while (req.status == ParseStatus::needMore) {
    auto r = co_await client->Read(asio::buffer(chunk));
    // Received bytes are parsed before the error is checked, so a head completed by the last bytes
    // before the client's end still counts.
    if (r.n > 0) req = parser.Put(std::string_view(chunk, r.n));
    if (r.ec && req.status == ParseStatus::needMore) {
      client->Close();
      co_return;
    }
  }
  std::string refusal;
  if (req.status == ParseStatus::bad) {
    refusal = httpError(req.error);
  } else if (who.authenticate) {
    std::optional<std::pair<std::string, std::string>> creds;
    if (req.proxyAuthorization) creds = ParseBasicCredentials(*req.proxyAuthorization);
    if (!creds || !CredentialsMatch(creds->first, creds->second, *config_.auth)) {
      util::WriteStrLog("proxy auth: ", who.route.peer,
                        creds ? " wrong username or password" : " sent no credentials");
      refusal = httpError("407 Proxy Authentication Required",
                          "Proxy-Authenticate: Basic realm=\"voxtera\"\r\n");
    }
  }
  // Parse error, then authentication, then the local-destination check: only the first refusal is
  // sent.
  if (refusal.empty() && refusedHere(req.target, who)) refusal = httpError("403 Forbidden");
  if (!refusal.empty()) {
    co_await client->Write(asio::buffer(refusal));
    client->Close();
    co_return;
  }
  // The bytes the client sent past the head.
  std::string rest = parser.TakeRest();

  core::ConnPtr side;
  if (req.connect) {
    static const std::string kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
    if ((co_await client->Write(asio::buffer(kEstablished))).ec) {
      client->Close();
      co_return;
    }
    // Without leftover bytes the client is used as it is; otherwise RequestConn replays them
    // first, with no body limit.
    side = rest.empty() ? core::ConnPtr(client)
                        : std::make_shared<RequestConn>(client, std::move(rest), std::nullopt);
  } else {
    // The head is forwarded as the parser rewrote it, followed by at most Content-Length bytes.
    // With Content-Length 100 and 30 bytes read, the prefix is the head plus 30 and 70 remain;
    // with 150 read, the prefix gets 100 and the other 50 are dropped.
    std::uint64_t inHead = std::min<std::uint64_t>(rest.size(), req.contentLength);
    std::string prefix = std::move(req.forward);
    prefix.append(rest, 0, inHead);
    side = std::make_shared<RequestConn>(client, std::move(prefix), req.contentLength - inHead);
  }
  client->SetDeadline(core::kNoDeadline);

  resolver::HostIpsPtr record;
  if (req.target.ip) record = resolver::newHostIp({*req.target.ip});
  // A close resets the application's own connection.
  auto reg =
      conns().Open({ConnSource::http, who.route.peer, req.target.host, req.target.Port()}, client);
  who.route.why = reg.Reason();
  who.route.rule = reg.Rule();
  auto up = co_await router_.GetConnByHost(req.target.host, req.target.Port(), record,
                                           reg.Counted(side), std::move(who.route));
  reg.Routed(up, router_.ServerName());
  if (!up) {
    // A CONNECT client already has its 200 reply, so only an absolute-form request gets the 502.
    if (!req.connect) co_await client->Write(asio::buffer(httpError("502 Bad Gateway")));
    client->Close();
    co_return;
  }
  co_await Relay(std::move(side), std::move(*up), reg.Times(config_.times.relay));
}

ServerSetup SetupFromSettings(const util::Settings& s) {
  ServerSetup out;
  // With AllowLan the unspecified IPv6 address is used, which Listen makes take IPv4 too.
  out.listen = s.AllowLan ? asio::ip::address(asio::ip::address_v6::any())
                          : asio::ip::address(asio::ip::address_v4::loopback());
  // Neither set: no authentication at all.
  if (s.ProxyUser.empty() && s.ProxyPassword.empty()) return out;
  // Credentials are emplaced before they are checked, so on each failure below they stay empty and
  // match nothing.
  auto& auth = out.config.auth.emplace();
  if (s.ProxyUser.empty() || s.ProxyPassword.empty()) {
    util::WriteStrLog("settings.json: ProxyUser and ProxyPassword go together; ",
                      "clients outside loopback are refused");
    return out;
  }
  // The password is decrypted with the purpose it was protected under.
  auto password = platform::Unprotect(s.ProxyPassword, kPasswordPurpose);
  if (!password || password->empty()) {
    util::WriteStrLog("settings.json: ProxyPassword does not decrypt for this user; ",
                      "clients outside loopback are refused");
    return out;
  }
  // Overlong values are only logged; they are still used, and HTTP clients can still send them.
  if (s.ProxyUser.size() > 255 || password->size() > 255) {
    util::WriteStrLog("settings.json: ProxyUser or ProxyPassword is longer than 255 bytes, ",
                      "which SOCKS5 clients cannot send");
  }
  auth = {s.ProxyUser, std::move(*password)};
  return out;
}

ServerAddrs Server(Router& router) {
  // Function-local statics: the mutex serializes calls, and the listener lives for the rest of the
  // process.
  static std::mutex mu;
  static std::shared_ptr<Listener> listener;
  std::lock_guard lock(mu);
  if (listener) {
    util::WriteStrLog("s5Server not nil");
  } else {
    auto setup = SetupFromSettings(*util::CurrentSettings());
    listener = Listener::Listen(core::Runtime::Get().Executor(), setup.listen, 1080, router,
                                std::move(setup.config));
    // Ends the process at once, without running destructors or exit handlers.
    if (!listener) std::_Exit(-1);
    listener->Start();
  }
  auto a = listener->Address();
  // SOCKS5 and HTTP share the listener, so both addresses are the same.
  return {a, a};
}

}  // namespace proxy
