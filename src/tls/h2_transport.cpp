// HTTP/2 client transport over nghttp2 (the session and its callbacks in
// h2_session.h). Each connection has one reader task; frames are produced by
// nghttp2 under the connection's lock and written by one writer at a time.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <map>
#include <mutex>

#include "core/channel.h"
#include "core/error.h"
#include "core/runtime.h"
#include "tls/error.h"
#include "tls/h2_session.h"
#include "tls/http.h"

namespace tlsconn {
namespace {

const auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 32 * 1024;
constexpr std::uint32_t kMaxStreamsPerConn = 100;

bool connectionSpecific(const std::string& lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "host";
}

nghttp2_nv nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

class H2Conn final : public H2Session, public std::enable_shared_from_this<H2Conn> {
 public:
  using OnClosed = std::function<void(H2Conn*)>;

  H2Conn(core::ConnPtr conn, const asio::any_io_executor& ex, TransportTimes times,
         TransportLimits limits, OnClosed onClosed)
      : H2Session(limits),
        conn_(std::move(conn)),
        ex_(ex),
        writeLock_(ex, 1),
        idleTimer_(ex),
        times_(times),
        onClosed_(std::move(onClosed)) {}

  std::error_code Start() {
    if (auto ec = newSession()) return ec;
    armIdleLocked();
    auto self = shared_from_this();
    core::Spawn(ex_, readLoop(self));
    return {};
  }

  // True while the connection takes another stream; reserves it.
  bool TryReserve() {
    std::lock_guard lock(mu_);
    if (dead_ || goaway_) return false;
    std::uint32_t limit = std::min(
        kMaxStreamsPerConn,
        nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
    if (active_ >= limit) return false;
    ++active_;
    ++idleGen_;
    return true;
  }

  bool Idle() const {
    std::lock_guard lock(mu_);
    return !dead_ && active_ == 0;
  }
  bool Dead() const {
    std::lock_guard lock(mu_);
    return dead_;
  }

  // One request on a reserved stream slot. `refused` tells that the request
  // never reached the server and may be retried elsewhere.
  asio::awaitable<std::pair<std::error_code, HttpResponse>> Request(core::ContextPtr ctx,
                                                                    const Url& url, HttpRequest req,
                                                                    bool& refused) {
    auto st = std::make_shared<H2Stream>(ex_);
    st->body = std::move(req.Body);
    st->sink = std::move(req.Sink);
    // Names and values stay in place while nghttp2 copies them.
    std::vector<std::pair<std::string, std::string>> fields;
    bool defaultPort =
        (url.Scheme == "https" && url.Port == "443") || (url.Scheme == "http" && url.Port == "80");
    std::string authority =
        url.Host.find(':') != std::string::npos ? "[" + url.Host + "]" : url.Host;
    if (!defaultPort) authority += ":" + url.Port;
    fields.emplace_back(":method", req.Method);
    fields.emplace_back(":scheme", url.Scheme);
    fields.emplace_back(":authority", authority);
    fields.emplace_back(":path", url.Target);
    bool hasLength = false;
    for (auto& [k, v] : req.Headers) {
      std::string lower = k;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (connectionSpecific(lower)) continue;
      hasLength = hasLength || lower == "content-length";
      fields.emplace_back(lower, v);
    }
    if (!st->body.empty() && !hasLength) {
      fields.emplace_back("content-length", std::to_string(st->body.size()));
    }
    std::vector<nghttp2_nv> nva;
    for (const auto& [k, v] : fields) nva.push_back(nv(k, v));

    std::int32_t id = 0;
    {
      std::lock_guard lock(mu_);
      if (dead_ || goaway_) {
        releaseLocked();
        refused = true;
        co_return std::pair{std::error_code(dead_ ? deadErr_ : std::error_code(Errc::going_away)),
                            HttpResponse{}};
      }
      nghttp2_data_provider prd{};
      prd.source.ptr = st.get();
      prd.read_callback = readBody;
      id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                  st->body.empty() ? nullptr : &prd, st.get());
      if (id < 0) {
        releaseLocked();
        refused = true;
        co_return std::pair{std::error_code(Errc::engine), HttpResponse{}};
      }
      streams_[id] = st;
    }
    if (auto ec = co_await flush()) die(ec);

    // Wait for the stream's end, the context's cancellation or its deadline.
    auto reg = ctx->OnCancel([st] { st->done.try_send(boost::system::error_code{}); });
    asio::steady_timer deadline(ex_);
    bool timed = ctx->GetDeadline() != core::kNoDeadline;
    if (timed) {
      deadline.expires_at(ctx->GetDeadline());
      deadline.async_wait([st](boost::system::error_code ec) {
        if (!ec) st->done.try_send(boost::system::error_code{});
      });
    }
    co_await st->done.async_receive(kTuple);
    reg.Reset();
    deadline.cancel();

    std::error_code ec;
    HttpResponse resp;
    {
      std::lock_guard lock(mu_);
      if (!st->finished) {
        // Given up by the caller: reset the stream.
        ec = ctx->Err() ? ctx->Err() : std::error_code(core::Errc::canceled);
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        streams_.erase(id);
        st->finished = true;
        releaseLocked();
      } else {
        ec = st->ec;
        resp = std::move(st->resp);
      }
    }
    co_await flush();
    co_return std::pair{ec, std::move(resp)};
  }

  void Close() { die(core::Errc::closed); }

 private:
  // Under mu_: one stream fewer; the idle clock starts at zero streams.
  void releaseLocked() override {
    if (active_ > 0) --active_;
    if (active_ == 0) armIdleLocked();
  }

  void armIdleLocked() {
    std::uint64_t gen = ++idleGen_;
    idleTimer_.expires_after(times_.IdleConn);
    std::weak_ptr<H2Conn> weak = weak_from_this();
    idleTimer_.async_wait([weak, gen](boost::system::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      bool idle;
      {
        std::lock_guard lock(self->mu_);
        idle = self->active_ == 0 && self->idleGen_ == gen && !self->dead_;
      }
      if (idle) self->die(core::Errc::closed);
    });
  }

  void signalCompleted() {
    std::vector<std::shared_ptr<H2Stream>> done;
    {
      std::lock_guard lock(mu_);
      done.swap(completed_);
    }
    for (auto& st : done) st->done.try_send(boost::system::error_code{});
  }

  void die(std::error_code ec) {
    {
      std::lock_guard lock(mu_);
      if (dead_) return;
      dead_ = true;
      deadErr_ = ec;
      for (auto& [id, st] : streams_) {
        if (st->finished) continue;
        st->finished = true;
        st->ec = ec;
        completed_.push_back(st);
      }
      streams_.clear();
      idleTimer_.cancel();
    }
    conn_->Close();
    signalCompleted();
    if (onClosed_) onClosed_(this);
  }

  asio::awaitable<std::error_code> flush() {
    auto [lockErr] = co_await writeLock_.async_send(boost::system::error_code{}, kTuple);
    if (lockErr) co_return core::Errc::closed;
    std::error_code ec;
    for (;;) {
      std::string out;
      {
        std::lock_guard lock(mu_);
        if (dead_) {
          ec = deadErr_;
          break;
        }
        for (;;) {
          const uint8_t* data = nullptr;
          ssize_t n = nghttp2_session_mem_send(session_, &data);
          if (n < 0) {
            ec = Errc::protocol;
            break;
          }
          if (n == 0) break;
          out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
      }
      if (ec || out.empty()) break;
      auto w = co_await conn_->Write(asio::buffer(out));
      if (w.ec) {
        ec = w.ec;
        break;
      }
    }
    writeLock_.try_receive([](boost::system::error_code) {});
    // Completions produced while sending (stream errors) are handed out.
    signalCompleted();
    co_return ec;
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<H2Conn> self) {
    std::vector<std::uint8_t> buf(kReadChunk);
    if (auto ec = co_await self->flush()) {
      self->die(ec);
      co_return;
    }
    for (;;) {
      auto r = co_await self->conn_->Read(asio::buffer(buf));
      if (r.ec) {
        self->die(r.ec);
        co_return;
      }
      bool stop = false;
      {
        std::lock_guard lock(self->mu_);
        if (self->dead_) co_return;
        ssize_t rv = nghttp2_session_mem_recv(self->session_, buf.data(), r.n);
        stop = rv < 0;
      }
      self->signalCompleted();
      if (stop) {
        self->die(Errc::protocol);
        co_return;
      }
      if (auto ec = co_await self->flush()) {
        self->die(ec);
        co_return;
      }
      bool more;
      {
        std::lock_guard lock(self->mu_);
        more =
            nghttp2_session_want_read(self->session_) || nghttp2_session_want_write(self->session_);
      }
      if (!more) {
        self->die(core::Errc::eof);
        co_return;
      }
    }
  }

  core::ConnPtr conn_;
  asio::any_io_executor ex_;
  mutable std::mutex mu_;
  core::Signal writeLock_;
  asio::steady_timer idleTimer_;
  TransportTimes times_;
  OnClosed onClosed_;
  std::uint32_t active_ = 0;
  std::uint64_t idleGen_ = 0;
  bool dead_ = false;
  std::error_code deadErr_;
};

class H2Transport final : public HttpTransport, public std::enable_shared_from_this<H2Transport> {
 public:
  H2Transport(DialFunc dial, TransportTimes times, TransportLimits limits)
      : dial_(std::move(dial)), times_(times), limits_(limits) {}

  asio::awaitable<std::pair<std::error_code, HttpResponse>> RoundTrip(core::ContextPtr ctx,
                                                                      HttpRequest req) override {
    Url url;
    if (auto ec = ParseUrl(req.Url, url)) co_return std::pair{ec, HttpResponse{}};
    std::string key = core::JoinHostPort(url.Host, url.Port);
    std::error_code last;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto [ec, conn] = co_await getConn(ctx, key, url);
      if (ec) co_return std::pair{ec, HttpResponse{}};
      bool refused = false;
      auto result = co_await conn->Request(ctx, url, req, refused);
      if (!result.first || !refused) co_return result;
      last = result.first;
    }
    co_return std::pair{last, HttpResponse{}};
  }

  std::size_t OpenConns() const override {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [k, v] : conns_) n += v.size();
    return n;
  }

  std::size_t IdleConns() const override {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [k, v] : conns_) {
      for (const auto& c : v) n += c->Idle() ? 1 : 0;
    }
    return n;
  }

  void CloseIdleConnections() override {
    std::vector<std::shared_ptr<H2Conn>> idle;
    {
      std::lock_guard lock(mu_);
      for (const auto& [k, v] : conns_) {
        for (const auto& c : v) {
          if (c->Idle()) idle.push_back(c);
        }
      }
    }
    for (auto& c : idle) c->Close();
  }

 private:
  std::shared_ptr<H2Conn> pickLocked(const std::string& key) {
    auto it = conns_.find(key);
    if (it == conns_.end()) return nullptr;
    for (auto& c : it->second) {
      if (c->TryReserve()) return c;
    }
    return nullptr;
  }

  // A connection with a reserved stream slot: a pooled one, or a new one.
  // Dials to one host take turns, so that parallel requests share the first
  // new connection instead of each opening its own; a request waiting for
  // another's dial still ends at its own deadline or cancellation.
  asio::awaitable<std::pair<std::error_code, std::shared_ptr<H2Conn>>> getConn(
      core::ContextPtr ctx, const std::string& key, const Url& url) {
    using Result = std::pair<std::error_code, std::shared_ptr<H2Conn>>;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto waiter = std::make_shared<core::Signal>(ex, 1);
      {
        std::lock_guard lock(mu_);
        if (auto c = pickLocked(key)) co_return Result{std::error_code(), c};
        auto it = dialWaiters_.find(key);
        if (it == dialWaiters_.end()) {
          dialWaiters_[key];  // this request dials; others wait for it
          break;
        }
        it->second.push_back(waiter);
      }
      if (auto ec = ctx->Err()) co_return Result{ec, nullptr};
      auto reg = ctx->OnCancel([waiter] { waiter->try_send(boost::system::error_code{}); });
      asio::steady_timer deadline(ex);
      if (ctx->GetDeadline() != core::kNoDeadline) {
        deadline.expires_at(ctx->GetDeadline());
        deadline.async_wait([waiter](boost::system::error_code ec) {
          if (!ec) waiter->try_send(boost::system::error_code{});
        });
      }
      co_await waiter->async_receive(kTuple);
      deadline.cancel();
      if (auto ec = ctx->Err()) co_return Result{ec, nullptr};
    }
    // Whatever the dial's outcome, the waiters look again.
    auto wake = [this, key] {
      std::vector<std::shared_ptr<core::Signal>> waiters;
      {
        std::lock_guard lock(mu_);
        auto it = dialWaiters_.find(key);
        if (it == dialWaiters_.end()) return;
        waiters.swap(it->second);
        dialWaiters_.erase(it);
      }
      for (auto& w : waiters) w->try_send(boost::system::error_code{});
    };
    auto [ec, conn] = co_await dial_(ctx, url.Host, url.Port, true);
    if (ec) {
      wake();
      co_return Result{ec, nullptr};
    }
    std::weak_ptr<H2Transport> weak = weak_from_this();
    auto onClosed = [weak, key](H2Conn* c) {
      if (auto self = weak.lock()) self->remove(key, c);
    };
    auto h2 = std::make_shared<H2Conn>(conn, ex, times_, limits_, onClosed);
    if (auto serr = h2->Start()) {
      conn->Close();
      wake();
      co_return Result{serr, nullptr};
    }
    h2->TryReserve();
    {
      std::lock_guard lock(mu_);
      conns_[key].push_back(h2);
    }
    wake();
    co_return Result{std::error_code(), h2};
  }

  void remove(const std::string& key, H2Conn* c) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(key);
    if (it == conns_.end()) return;
    auto& v = it->second;
    v.erase(std::remove_if(v.begin(), v.end(), [c](const auto& p) { return p.get() == c; }),
            v.end());
    if (v.empty()) conns_.erase(it);
  }

  DialFunc dial_;
  TransportTimes times_;
  TransportLimits limits_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<H2Conn>>> conns_;
  // Hosts with a dial under way, and the requests waiting for it.
  std::map<std::string, std::vector<std::shared_ptr<core::Signal>>> dialWaiters_;
};

}  // namespace

std::shared_ptr<HttpTransport> NewHttp2Transport(DialFunc dial, TransportTimes times,
                                                 TransportLimits limits) {
  return std::make_shared<H2Transport>(std::move(dial), times, limits);
}

}  // namespace tlsconn
