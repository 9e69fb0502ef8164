// HTTP/1.1 client transport: Beast's message serializer and response parser
// (h1_response.h) over any core::Conn, with a pool of idle keep-alive
// connections.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "core/error.h"
#include "core/runtime.h"
#include "tls/error.h"
#include "tls/h1_response.h"
#include "tls/http.h"

namespace tlsconn {
namespace {

namespace http = boost::beast::http;

struct IdleConn {
  core::ConnPtr conn;
  std::uint64_t id = 0;
  std::shared_ptr<asio::steady_timer> timer;
};

// The request on the wire, or empty for one Beast will not serialize (a
// TRACE with a body, a method or field it rejects): the message type throws
// for those, and the request may come from outside.
std::string serialize(const Url& url, const HttpRequest& req) {
  if (req.Method == "TRACE" && !req.Body.empty()) return {};
  try {
    http::request<http::string_body> r;
    r.method_string(req.Method);
    r.target(url.Target);
    r.version(11);
    bool defaultPort =
        (url.Scheme == "https" && url.Port == "443") || (url.Scheme == "http" && url.Port == "80");
    std::string host = url.Host.find(':') != std::string::npos ? "[" + url.Host + "]" : url.Host;
    r.set(http::field::host, defaultPort ? host : host + ":" + url.Port);
    for (const auto& [k, v] : req.Headers) r.set(k, v);
    r.body() = req.Body;
    if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT") r.prepare_payload();
    std::ostringstream os;
    os << r;
    return os.str();
  } catch (const std::exception&) {
    return {};
  }
}

class H1Transport final : public HttpTransport, public std::enable_shared_from_this<H1Transport> {
 public:
  H1Transport(DialFunc dial, TransportTimes times, TransportLimits limits)
      : dial_(std::move(dial)), times_(times), limits_(limits) {}

  ~H1Transport() override { CloseIdleConnections(); }

  asio::awaitable<std::pair<std::error_code, HttpResponse>> RoundTrip(core::ContextPtr ctx,
                                                                      HttpRequest req) override {
    Url url;
    if (auto ec = ParseUrl(req.Url, url)) co_return std::pair{ec, HttpResponse{}};
    std::string key = url.Scheme + "://" + core::JoinHostPort(url.Host, url.Port);
    std::string wire = serialize(url, req);
    if (wire.empty()) co_return std::pair{std::error_code(Errc::bad_request), HttpResponse{}};
    bool head = req.Method == "HEAD";
    bool idempotent =
        head || req.Method == "GET" || req.Method == "OPTIONS" || req.Method == "TRACE";
    for (int attempt = 0;; ++attempt) {
      core::ConnPtr conn = takeIdle(key);
      bool reused = conn != nullptr;
      if (!conn) {
        auto [ec, c] = co_await dial_(ctx, url.Host, url.Port, url.Scheme == "https");
        if (ec) co_return std::pair{ec, HttpResponse{}};
        conn = c;
      }
      bool gotBytes = false;
      bool keepAlive = false;
      auto [ec, resp] = co_await exchange(ctx, conn, wire, head, req.Sink, gotBytes, keepAlive);
      if (ec) {
        conn->Close();
        // A kept connection the server had already closed: an idempotent
        // request goes once more on a new one.
        if (reused && !gotBytes && attempt == 0 && idempotent && !ctx->Err()) continue;
        co_return std::pair{ec, HttpResponse{}};
      }
      if (keepAlive) {
        putIdle(key, conn);
      } else {
        conn->Close();
      }
      co_return std::pair{std::error_code(), std::move(resp)};
    }
  }

  std::size_t OpenConns() const override { return IdleConns() + busy_.load(); }

  std::size_t IdleConns() const override {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [k, v] : idle_) n += v.size();
    return n;
  }

  void CloseIdleConnections() override {
    std::map<std::string, std::vector<IdleConn>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(idle_);
    }
    for (auto& [k, v] : all) {
      for (auto& c : v) {
        c.timer->cancel();
        c.conn->Close();
      }
    }
  }

 private:
  asio::awaitable<std::pair<std::error_code, HttpResponse>> exchange(
      core::ContextPtr ctx, core::ConnPtr conn, const std::string& wire, bool head,
      const BodySink& sink, bool& gotBytes, bool& keepAlive) {
    ++busy_;
    struct Busy {
      std::atomic<std::size_t>& n;
      ~Busy() { --n; }
    } busy{busy_};
    conn->SetDeadline(ctx->GetDeadline());
    auto reg = ctx->OnCancel([conn] { conn->Close(); });
    auto fail = [&](std::error_code ec) {
      if (auto cerr = ctx->Err()) ec = cerr;
      return std::pair{ec, HttpResponse{}};
    };
    if (auto w = co_await conn->Write(asio::buffer(wire)); w.ec) co_return fail(w.ec);

    // Interim answers (100 Continue, 103 Early Hints) precede the final one
    // on the same connection and are dropped.
    H1ResponseReader reader(limits_, head, sink);
    for (;;) {
      std::error_code pec;
      if (reader.Parse(pec)) break;
      if (pec) co_return fail(pec);
      auto r = co_await conn->Read(reader.Room());
      if (r.ec) {
        if (core::IsEof(r.ec) && gotBytes) {
          if (auto eec = reader.Eof()) co_return fail(eec);
          break;
        }
        co_return fail(r.ec);
      }
      gotBytes = true;
      reader.Filled(r.n);
    }
    reg.Reset();
    conn->SetDeadline(core::kNoDeadline);
    co_return std::pair{std::error_code(), reader.Take(keepAlive)};
  }

  core::ConnPtr takeIdle(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    IdleConn c = std::move(it->second.back());
    it->second.pop_back();
    if (it->second.empty()) idle_.erase(it);
    c.timer->cancel();
    return c.conn;
  }

  void putIdle(const std::string& key, core::ConnPtr conn) {
    // The timer runs on the connection's side of the runtime; only its
    // handler touches the pool, under the lock. The wait starts before the
    // entry is visible, so a task that takes the entry out (and cancels the
    // timer) never uses the timer while the wait is being set up.
    auto timer = std::make_shared<asio::steady_timer>(core::Runtime::Get().Executor());
    std::weak_ptr<H1Transport> weak = weak_from_this();
    std::lock_guard lock(mu_);
    std::uint64_t id = ++nextId_;
    timer->expires_after(times_.IdleConn);
    timer->async_wait([weak, key, id](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->expire(key, id);
    });
    idle_[key].push_back(IdleConn{conn, id, timer});
  }

  void expire(const std::string& key, std::uint64_t id) {
    core::ConnPtr victim;
    {
      std::lock_guard lock(mu_);
      auto it = idle_.find(key);
      if (it == idle_.end()) return;
      auto& v = it->second;
      for (auto i = v.begin(); i != v.end(); ++i) {
        if (i->id == id) {
          victim = i->conn;
          v.erase(i);
          break;
        }
      }
      if (v.empty()) idle_.erase(it);
    }
    if (victim) victim->Close();
  }

  DialFunc dial_;
  TransportTimes times_;
  TransportLimits limits_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<IdleConn>> idle_;
  std::uint64_t nextId_ = 0;
  std::atomic<std::size_t> busy_{0};
};

}  // namespace

std::shared_ptr<HttpTransport> NewHttp1Transport(DialFunc dial, TransportTimes times,
                                                 TransportLimits limits) {
  return std::make_shared<H1Transport>(std::move(dial), times, limits);
}

}  // namespace tlsconn
