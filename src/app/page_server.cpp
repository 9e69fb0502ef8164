/*
 * Serves the page on a loopback address. Start binds an ephemeral port, makes a random key and
 * runs acceptLoop, which hands each connection to serveHttp on its own strand. serveHttp refuses
 * requests without the key or with a foreign Host or Origin, answers "/api/" through the
 * ApiHandler, turns "/ws" into a websocket Session and otherwise sends the page. Sessions live in
 * State's set under its mutex: SendScript broadcasts to them, ask sends a numbered question whose
 * answer onMessage matches back, and Stop closes everything and answers each open question false.
 */
#include "app/page_server.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "app/command_grammar.h"
#include "core/address.h"
#include "core/runtime.h"
#include "platform/net.h"
#include "util/crypto.h"
#include "util/log.h"

namespace app {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// as_tuple makes each await return its error code instead of throwing.
const auto kToken = asio::as_tuple(asio::use_awaitable);

}  // namespace

// A loopback IPv4 address wins, v4-mapped IPv6 counted as IPv4 once unmapped, then a loopback
// IPv6; other addresses are never chosen, and the result is empty when there is no loopback.
std::string ChooseApiHost(const std::vector<asio::ip::address>& addrs) {
  std::vector<asio::ip::address> v4, v6;
  for (const auto& a : addrs) {
    if (auto u = core::Unmapped(a); u.is_v4()) {
      v4.push_back(u);
    } else {
      v6.push_back(a);
    }
  }
  for (const auto& a : v4) {
    if (a.is_loopback()) return a.to_string();
  }
  for (const auto& a : v6) {
    if (a.is_loopback()) return a.to_string();
  }
  return {};
}

std::pair<std::error_code, std::string> getApiHost() {
  std::error_code ec;
  std::vector<asio::ip::address> addrs;
  // Only interfaces that are up count; an enumeration error is returned instead of a host.
  for (const auto& a : platform::InterfaceAddresses(ec)) {
    if (a.up) addrs.push_back(a.address);
  }
  if (ec) return {ec, {}};
  std::string host = ChooseApiHost(addrs);
  // No loopback address up: address_not_available.
  if (host.empty()) return {std::make_error_code(std::errc::address_not_available), {}};
  return {{}, host};
}

// One page connected on "/ws": its stream lives in this record, all its I/O
// runs on its strand, and at most one write is in flight.
struct PageServer::Session : std::enable_shared_from_this<PageServer::Session> {
  explicit Session(beast::tcp_stream s) : ws(std::move(s)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::deque<std::string> queue;  // strand only
  // Bytes waiting in `queue`, the message being written included; strand only.
  std::size_t queued = 0;
  bool writing = false;
  bool closed = false;
  std::atomic<std::size_t> inFlight{0};  // its commands still running

  void Send(std::string text, std::size_t maxQueued) {
    auto self = shared_from_this();
    // Posted to the session's strand, so Send may be called from any thread while queue, queued
    // and writing are touched on that strand only.
    asio::post(ws.get_executor(), [self, text = std::move(text), maxQueued]() mutable {
      if (self->closed) return;
      // The limit counts bytes: with 900 KiB waiting under a 1 MiB limit, a 200 KiB script closes
      // the page.
      if (self->queued + text.size() > maxQueued) {
        // A page that does not read its scripts is dropped, not buffered for.
        util::WriteStrLog("page dropped: too many scripts waiting");
        self->Close();
        return;
      }
      self->queued += text.size();
      self->queue.push_back(std::move(text));
      // At most one writer coroutine runs; it drains whatever is queued.
      if (self->writing) return;
      self->writing = true;
      core::Spawn(self->ws.get_executor(), writer(self));
    });
  }

  void Close() {
    // Shutting the socket fails the pending read, which ends serveWebSocket and removes the
    // session.
    closed = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  static asio::awaitable<void> writer(std::shared_ptr<Session> self) {
    while (!self->queue.empty() && !self->closed) {
      self->ws.text(true);
      auto [ec, n] = co_await self->ws.async_write(asio::buffer(self->queue.front()), kToken);
      (void)n;
      if (ec) {
        self->Close();
        break;
      }
      // The front is popped only after its write, so its bytes stay counted while in flight.
      self->queued -= self->queue.front().size();
      self->queue.pop_front();
    }
    self->writing = false;
  }
};

struct PageServer::State {
  // Opened on a strand (see the constructor), so closing it is posted there.
  tcp::acceptor acceptor;
  explicit State(asio::any_io_executor ex) : acceptor(ex) {}

  mutable std::mutex mu;
  std::set<std::shared_ptr<Session>> sessions;
  bool stopped = false;
  // Open questions: number -> what to call with the answer.
  unsigned long nextQuestion = 0;
  std::map<unsigned long, std::function<void(bool)>> questions;
  ApiHandler api;
  std::function<void()> joined;
};

void PageServer::SetApi(ApiHandler handler) {
  // serveHttp copies the handler under this lock, so replacing it never races a running request.
  std::lock_guard lock(st_->mu);
  st_->api = std::move(handler);
}

void PageServer::OnPageJoined(std::function<void()> joined) {
  std::lock_guard lock(st_->mu);
  st_->joined = std::move(joined);
}

PageServer::PageServer(asio::any_io_executor ex, std::string host, CommandHandler onCommand,
                       PageServerTimes times, PageServerLimits limits)
    : ex_(ex),
      host_(std::move(host)),
      onCommand_(std::move(onCommand)),
      times_(times),
      limits_(limits),
      st_(std::make_unique<State>(asio::make_strand(ex))) {}

PageServer::~PageServer() = default;

std::pair<std::error_code, std::shared_ptr<PageServer>> PageServer::Start(asio::any_io_executor ex,
                                                                          const std::string& host,
                                                                          CommandHandler onCommand,
                                                                          PageServerTimes times,
                                                                          PageServerLimits limits) {
  boost::system::error_code bec;
  // Only an IP literal is accepted, stored in its normalised text form.
  auto ip = asio::ip::make_address(host, bec);
  if (bec) return {bec, nullptr};
  std::shared_ptr<PageServer> s(
      new PageServer(ex, ip.to_string(), std::move(onCommand), times, limits));
  static constexpr char kHex[] = "0123456789abcdef";
  // 16 random bytes become a 32-character lowercase hex key.
  for (auto b : util::RandomBytes(16)) {
    s->key_ += kHex[b >> 4];
    s->key_ += kHex[b & 15];
  }
  auto& acc = s->st_->acceptor;
  // Port 0 lets the system choose; the real port is read back below.
  tcp::endpoint ep(ip, 0);
  acc.open(ep.protocol(), bec);
  if (!bec) acc.set_option(tcp::acceptor::reuse_address(true), bec);
  if (!bec) acc.bind(ep, bec);
  if (!bec) acc.listen(asio::socket_base::max_listen_connections, bec);
  if (bec) return {bec, nullptr};
  s->port_ = acc.local_endpoint(bec).port();
  if (bec) return {bec, nullptr};
  // acceptLoop holds a shared pointer to the server for as long as it runs.
  core::Spawn(acc.get_executor(), s->acceptLoop());
  return {{}, s};
}

int PageServer::Pages() const {
  std::lock_guard lock(st_->mu);
  return static_cast<int>(st_->sessions.size());
}

asio::awaitable<void> PageServer::acceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    // Each connection gets its own strand, so its reads, writes and session state are serialised.
    tcp::socket sock(asio::make_strand(ex_));
    auto [ec] = co_await st_->acceptor.async_accept(sock, kToken);
    if (ec) {
      // A closed acceptor (Stop) or an aborted accept ends the loop; any other error is retried
      // after 100 ms.
      if (!st_->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: the listener stays.
      util::WriteStrLog("page accept:", ec.message());
      asio::steady_timer t(st_->acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await t.async_wait(kToken);
      continue;
    }
    auto ex = sock.get_executor();
    core::Spawn(ex, serveHttp(std::move(sock)));
  }
}

namespace {

// A short answer that ends the connection.
http::response<http::string_body> refusal(http::status status, unsigned version) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  // Only 403 gets a body; every refusal ends the connection.
  res.keep_alive(false);
  if (status == http::status::forbidden) res.body() = "forbidden\n";
  res.prepare_payload();
  return res;
}

// The page itself; the cookie lets the page's later requests (a reload, the
// websocket) carry the key without the address: only this page's own
// requests send it.
http::response<http::string_body> pageResponse(const http::request<http::string_body>& req,
                                               const std::string& key) {
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.set(http::field::set_cookie,
          std::string(kPageKeyCookie) + "=" + key + "; Path=/; HttpOnly; SameSite=Strict");
  res.keep_alive(req.keep_alive());
  if (req.method() == http::verb::head) {
    // HEAD gets the page's length without its body.
    res.content_length(PageHtml().size());
  } else {
    res.body() = std::string(PageHtml());
    res.prepare_payload();
  }
  return res;
}

}  // namespace

struct PageServer::Upgrade {
  beast::tcp_stream stream;
  http::request<http::string_body> req;
};

asio::awaitable<void> PageServer::serveHttp(tcp::socket socket) {
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(socket));
  // The buffer's maximum size bounds one request's header plus body.
  beast::flat_buffer buffer(limits_.MaxHead + limits_.MaxBody);
  try {
    for (;;) {
      // A parser handles one message, so each request gets a fresh one with the limits set again.
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(limits_.MaxHead));
      parser.body_limit(limits_.MaxBody);
      // The idle timeout restarts for each request read.
      stream.expires_after(times_.Idle);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kToken);
      (void)n;
      if (ec) co_return;
      auto req = parser.release();
      std::string_view hostHeader = req[http::field::host];
      std::string_view origin = req[http::field::origin];
      std::string_view target = req.target();
      std::string_view path = target.substr(0, target.find('?'));
      bool isWs = path == "/ws";
      bool isApi = path.substr(0, 5) == "/api/";
      // Every path needs the key; the Origin check applies only to "/ws" and "/api/", e.g. a keyed
      // websocket upgrade from another site's page is refused.
      bool keyed = KeyAllowed(target, req[http::field::cookie], key_);
      bool allowed = keyed && HostAllowed(hostHeader, host_, port_) &&
                     (!(isWs || isApi) || OriginAllowed(origin, host_, port_));
      if (!allowed) {
        util::WriteStrLog("page refused: host ", hostHeader, " origin ", origin,
                          keyed ? "" : " without the key");
        auto res = refusal(http::status::forbidden, req.version());
        co_await http::async_write(stream, res, kToken);
        co_return;
      }
      if (isWs) {
        // A "/ws" request that is no upgrade is closed without an answer.
        if (!websocket::is_upgrade(req)) co_return;
        if (Pages() >= static_cast<int>(limits_.MaxPages)) {
          util::WriteStrLog("page refused: ", std::to_string(limits_.MaxPages),
                            " pages connected already");
          auto res = refusal(http::status::service_unavailable, req.version());
          co_await http::async_write(stream, res, kToken);
          co_return;
        }
        // Bytes read past the request belong to the websocket: a page sends
        // nothing before the server's answer, so none are there.
        auto up = std::make_unique<Upgrade>(Upgrade{std::move(stream), std::move(req)});
        co_await serveWebSocket(std::move(up));
        co_return;
      }
      if (isApi) {
        ApiHandler api;
        {
          std::lock_guard lock(st_->mu);
          api = st_->api;
        }
        ApiAnswer answer;
        // The query starts after the '?'; with no '?' it is empty.
        auto query = target.size() > path.size() ? target.substr(path.size() + 1) : "";
        // Without a handler the default ApiAnswer goes out; a status Beast does not know becomes
        // 500.
        if (api) answer = api(req.method_string(), path, query);
        auto status = http::int_to_status(static_cast<unsigned>(answer.status));
        if (status == http::status::unknown) status = http::status::internal_server_error;
        http::response<http::string_body> res{status, req.version()};
        res.set(http::field::content_type, "application/json");
        res.set(http::field::cache_control, "no-store");
        res.keep_alive(req.keep_alive());
        res.body() = std::move(answer.body);
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, res, kToken);
        (void)wn;
        // The connection ends when the write fails or keep-alive is off; otherwise the next
        // request is read on it.
        if (wec || !res.keep_alive()) co_return;
        continue;
      }
      auto res = pageResponse(req, key_);
      auto [wec, wn] = co_await http::async_write(stream, res, kToken);
      (void)wn;
      if (wec || !res.keep_alive()) co_return;
    }
  } catch (const std::exception& e) {
    // Nothing a page sends may end the process.
    util::WriteStrLog("page connection:", e.what());
  }
}

asio::awaitable<void> PageServer::serveWebSocket(std::unique_ptr<Upgrade> up) {
  // The HTTP read timeout is lifted; the websocket's own timeouts govern from here.
  up->stream.expires_never();
  auto session = std::make_shared<Session>(std::move(up->stream));
  // A larger message fails the read and ends the session.
  session->ws.read_message_max(limits_.MaxMessage);
  // A page that answers no ping for the idle time is gone.
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.keep_alive_pings = true;
  session->ws.set_option(timeouts);
  auto [aec] = co_await session->ws.async_accept(up->req, kToken);
  if (aec) co_return;
  addSession(session);
  beast::flat_buffer in;
  asio::steady_timer pause(session->ws.get_executor());
  for (;;) {
    // A page that sends faster than its commands end waits here.
    while (session->inFlight.load() >= limits_.MaxInFlight) {
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(kToken);
    }
    auto [rec, rn] = co_await session->ws.async_read(in, kToken);
    (void)rn;
    if (rec) break;
    // Binary frames are ignored; the buffer is emptied after every message.
    if (session->ws.got_text()) onMessage(session, beast::buffers_to_string(in.data()));
    in.consume(in.size());
  }
  session->Close();
  removeSession(session);
}

void PageServer::onMessage(const std::shared_ptr<Session>& s, std::string text) {
  unsigned long id = 0;
  bool yes = false;
  // Answers are handled at once and never count toward inFlight; an unknown number (already
  // answered, or never asked) is ignored.
  if (ParseAnswer(text, id, yes)) {
    std::function<void(bool)> done;
    {
      std::lock_guard lock(st_->mu);
      auto it = st_->questions.find(id);
      if (it == st_->questions.end()) return;
      done = std::move(it->second);
      st_->questions.erase(it);
    }
    // Called outside the lock, so the callback may use the server again.
    done(yes);
    return;
  }
  if (!onCommand_) return;
  // Counted before the spawn and released when the command's coroutine ends.
  ++s->inFlight;
  // Commands run on the server's executor, not the session's strand; the coroutine holds both
  // server and session by shared pointer so neither goes away first.
  core::Spawn(ex_,
              [](std::shared_ptr<PageServer> self, std::shared_ptr<Session> s,
                 std::string text) -> asio::awaitable<void> {
                co_await self->onCommand_(std::move(text));
                --s->inFlight;
              }(shared_from_this(), s, std::move(text)));
}

void PageServer::addSession(const std::shared_ptr<Session>& s) {
  std::function<void()> joined;
  {
    std::lock_guard lock(st_->mu);
    // After Stop a new page is closed on its own strand and never added; the joined callback is
    // not called.
    if (st_->stopped) {
      asio::post(s->ws.get_executor(), [s] { s->Close(); });
      return;
    }
    st_->sessions.insert(s);
    joined = st_->joined;
  }
  if (joined) joined();
}

void PageServer::removeSession(const std::shared_ptr<Session>& s) {
  std::map<unsigned long, std::function<void(bool)>> unanswered;
  {
    std::lock_guard lock(st_->mu);
    st_->sessions.erase(s);
    // Nobody is left to answer.
    if (st_->sessions.empty()) unanswered.swap(st_->questions);
  }
  // Callbacks run outside the lock.
  for (auto& [id, done] : unanswered) done(false);
}

bool PageServer::SendScript(std::string_view script) {
  std::vector<std::shared_ptr<Session>> to;
  {
    std::lock_guard lock(st_->mu);
    // Copied under the lock and sent outside it; false when no page is connected.
    to.assign(st_->sessions.begin(), st_->sessions.end());
  }
  if (to.empty()) return false;
  for (auto& s : to) s->Send(std::string(script), limits_.MaxQueued);
  return true;
}

namespace {

std::string jsText(std::string_view message) {
  // A double-quoted script string; invalid UTF-8 is replaced instead of throwing.
  return nlohmann::json(std::string(message))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void PageServer::AskAsync(std::string_view message, std::function<void(bool)> done) {
  // The page's reply is call_external('a:' + number + ':' + 1 or 0), built from the confirm box's
  // choice.
  ask("call_external('a:", ":'+(confirm(" + jsText(message) + ")?1:0))", std::move(done));
}

void PageServer::TellAsync(std::string_view message, std::function<void()> done) {
  // An alert has no choice to report: the page always replies 1 and the bool is dropped.
  ask("alert(" + jsText(message) + ");call_external('a:", ":1')",
      [done = std::move(done)](bool) { done(); });
}

// Blocks the calling thread until done runs: on an answer, when the last page leaves, on Stop, or
// at once with false when no page is there.
bool PageServer::Ask(std::string_view message) {
  std::promise<bool> answer;
  auto got = answer.get_future();
  AskAsync(message, [&answer](bool yes) { answer.set_value(yes); });
  return got.get();
}

void PageServer::Tell(std::string_view message) {
  std::promise<void> closed;
  auto got = closed.get_future();
  TellAsync(message, [&closed] { closed.set_value(); });
  got.get();
}

void PageServer::ask(const std::string& before, const std::string& after,
                     std::function<void(bool)> done) {
  unsigned long id;
  {
    std::lock_guard lock(st_->mu);
    // No page or stopped: no number is taken and done gets false at once.
    if (st_->sessions.empty() || st_->stopped) {
      id = 0;
    } else {
      id = ++st_->nextQuestion;
      st_->questions[id] = done;
    }
  }
  if (id == 0) {
    done(false);
    return;
  }
  // When no page took the script, the question is taken back and answered false, unless
  // removeSession answered it first.
  if (!SendScript(webview::WrapScript(before + std::to_string(id) + after))) {
    std::function<void(bool)> own;
    {
      std::lock_guard lock(st_->mu);
      auto it = st_->questions.find(id);
      if (it == st_->questions.end()) return;  // answered as the last page went
      own = std::move(it->second);
      st_->questions.erase(it);
    }
    own(false);
  }
}

void PageServer::Stop() {
  std::vector<std::shared_ptr<Session>> all;
  std::map<unsigned long, std::function<void(bool)>> unanswered;
  {
    std::lock_guard lock(st_->mu);
    // Set under the lock, so addSession and ask refuse from now on.
    st_->stopped = true;
    all.assign(st_->sessions.begin(), st_->sessions.end());
    unanswered.swap(st_->questions);
  }
  for (auto& [id, done] : unanswered) done(false);
  auto self = shared_from_this();
  // The acceptor is closed on its strand; the accept then fails and acceptLoop returns.
  asio::post(st_->acceptor.get_executor(), [self] {
    boost::system::error_code ec;
    self->st_->acceptor.close(ec);
  });
  // Each session is closed on its own strand, which ends its read loop and removes it.
  for (auto& s : all) asio::post(s->ws.get_executor(), [s] { s->Close(); });
}

}  // namespace app
