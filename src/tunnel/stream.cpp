// Streams: the slot, the open request and its answer, and finding a session
// for a new stream.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <random>

#include "core/error.h"
#include "core/runtime.h"
#include "tunnel/frame.h"
#include "tunnel/session.h"
#include "tunnel/upgrade.h"
#include "util/crypto.h"
#include "util/log.h"
#include "util/process_info.h"

namespace tunnel {

namespace {
using namespace boost::asio::experimental::awaitable_operators;
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
}  // namespace

localConn::localConn(core::ConnPtr local, std::shared_ptr<websocketConn> session, std::string dest,
                     std::uint8_t slotId, bool isUdp)
    : oc(std::move(local)),
      ws(std::move(session)),
      h(std::move(dest)),
      id(slotId),
      udp(isUdp),
      cc_(ws->reg->ex, 1),
      ended_(ws->reg->ex, 1),
      room_(ws->reg->ex, 1) {}

asio::awaitable<core::IoResult> localConn::Read(asio::mutable_buffer) {
  // Nothing is ever read from a stream: wait for its end instead of
  // reporting zero bytes without an error.
  if (!c) co_await ended_.async_receive(kToken);
  co_return core::IoResult{
      byServer_ ? std::error_code(core::Errc::eof) : std::error_code(core::Errc::closed), 0};
}

asio::awaitable<core::IoResult> localConn::Write(asio::const_buffer buf) {
  if (c || ws->closed()) co_return core::IoResult{core::Errc::closed, 0};
  // One frame per datagram: a longer one cannot be sent whole.
  if (udp && buf.size() > frame::kMaxPayload) co_return core::IoResult{Errc::too_long, 0};
  auto ec = co_await ws->writeData(frame::kData, id,
                                   {static_cast<const std::byte*>(buf.data()), buf.size()});
  if (ec) co_return core::IoResult{ec, 0};
  co_return core::IoResult{{}, buf.size()};
}

void localConn::Close() { end(Ending::caller); }
void localConn::closeByServer() { end(Ending::server); }
void localConn::closeWithSession() { end(Ending::session); }
void localConn::reset() { end(Ending::reset); }

// The caller's close drops what is queued and closes its connection at once.
// When the server ended the stream, what arrived before still goes out,
// within EndDrain, and then the connection closes: the application sees the
// end the server sent. When the session ended under the stream (the server
// went away, the network dropped, pongs stopped coming, another server was
// chosen), the stream was cut short: the application's connection is reset,
// so that it cannot take what it got for the whole transfer. The id is kept
// out of use after the client's own end only: after the server's end it
// sends nothing more for it, and a closed session is never used again.
void localConn::end(Ending how) {
  if (c.exchange(true)) return;
  if (how == Ending::server) byServer_ = true;
  bool closeNow = true;
  if (how != Ending::server) {
    dropQueue();
  } else {
    std::lock_guard lock(qmu_);
    if (writing_) {
      closeAfterDrain_ = true;
      closeNow = false;
      oc->SetWriteDeadline(core::SteadyClock::now() + ws->reg->times.EndDrain);
    }
  }
  if (how == Ending::reset || how == Ending::session) {
    oc->Reset();
  } else if (closeNow) {
    oc->Close();
  }
  const bool sessionOpen = !ws->closed();
  const bool byClient = how == Ending::caller || how == Ending::reset;
  ws->freeSlot(id, this, byClient, sessionOpen);
  if (sessionOpen && how != Ending::session) ws->queueClose(id);
  ended_.close();
  room_.try_send(boost::system::error_code{});
}

void localConn::dropQueue() {
  std::vector<Chunk> dropped;
  {
    std::lock_guard lock(qmu_);
    dropped.swap(q_);
    dropped_ = true;
  }
  for (auto& ch : dropped) util::TunnelPool().Put(std::move(ch.buf));
}

bool localConn::deliver(std::span<const std::byte> payload) {
  auto& pool = util::TunnelPool();
  const std::size_t cap = pool.Size();
  const std::size_t maxBufs = std::max<std::size_t>(2, kStreamQueueBytes / cap);
  bool start = false;
  {
    std::lock_guard lock(qmu_);
    if (dropped_ || c) return true;  // closed meanwhile: nobody takes it
    const std::size_t held = q_.size() + (inFlight_ ? 1 : 0);
    const std::size_t room = q_.empty() ? 0 : cap - q_.back().used;
    if (udp) {
      const std::size_t need = payload.size() + 2;
      if (room < need) {
        if (held >= maxBufs) return false;
        q_.push_back(Chunk{pool.Get(), 0});
      }
      Chunk& tail = q_.back();
      std::byte* out = tail.buf.get() + tail.used;
      out[0] = static_cast<std::byte>(payload.size() >> 8);
      out[1] = static_cast<std::byte>(payload.size() & 0xFF);
      if (!payload.empty()) std::memcpy(out + 2, payload.data(), payload.size());
      tail.used += need;
    } else {
      if (payload.size() > room + (maxBufs - std::min(held, maxBufs)) * cap) return false;
      std::size_t off = 0;
      while (off < payload.size()) {
        if (q_.empty() || q_.back().used == cap) q_.push_back(Chunk{pool.Get(), 0});
        Chunk& tail = q_.back();
        const std::size_t n = std::min(cap - tail.used, payload.size() - off);
        std::memcpy(tail.buf.get() + tail.used, payload.data() + off, n);
        tail.used += n;
        off += n;
      }
    }
    if (!writing_) {
      // The application had taken everything before this.
      progress_ = NowNs();
      writing_ = true;
      start = true;
    }
  }
  // Outside the lock: the task may start running on this thread at once.
  if (start) core::Spawn(ws->loop, drain());
  return true;
}

asio::awaitable<void> localConn::drain() {
  auto self = shared_from_this();
  for (;;) {
    Chunk ch;
    bool closeLocal = false;
    {
      std::lock_guard lock(qmu_);
      if (dropped_ || q_.empty()) {
        writing_ = false;
        closeLocal = closeAfterDrain_;
        std::vector<Chunk>().swap(q_);  // an idle stream keeps no storage
      } else {
        ch = std::move(q_.front());
        q_.erase(q_.begin());
        inFlight_ = true;
      }
    }
    if (!ch.buf) {
      if (closeLocal) oc->Close();
      co_return;
    }
    const std::error_code ec = co_await writeChunk(ch);
    util::TunnelPool().Put(std::move(ch.buf));
    {
      std::lock_guard lock(qmu_);
      inFlight_ = false;
    }
    if (!ec) progress_ = NowNs();
    room_.try_send(boost::system::error_code{});
    if (ec) {
      // The application's connection failed (or did not take the rest in
      // time after the end): the stream ends here.
      Close();
      dropQueue();
      oc->Close();
    }
  }
}

asio::awaitable<bool> localConn::deliverWhenRoom(std::span<const std::byte> payload) {
  auto self = shared_from_this();
  const std::int64_t limit = std::chrono::nanoseconds(ws->reg->times.StreamStall).count();
  for (;;) {
    if (deliver(payload)) co_return true;
    const std::int64_t idle = NowNs() - progress_.load();
    if (idle >= limit) co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::nanoseconds(limit - idle));
    co_await (room_.async_receive(kToken) || timer.async_wait(kToken));
  }
}

asio::awaitable<std::error_code> localConn::writeChunk(const Chunk& ch) {
  if (!udp) {
    auto w = co_await oc->Write(asio::buffer(ch.buf.get(), ch.used));
    co_return w.ec;
  }
  std::size_t off = 0;
  while (off + 2 <= ch.used) {
    const std::size_t n = std::to_integer<std::size_t>(ch.buf[off]) << 8 |
                          std::to_integer<std::size_t>(ch.buf[off + 1]);
    auto w = co_await oc->Write(asio::buffer(ch.buf.get() + off + 2, n));
    if (w.ec) co_return w.ec;
    off += 2 + n;
  }
  co_return std::error_code{};
}

core::Endpoint localConn::LocalAddr() const { return ws->conn->LocalAddr(); }
core::Endpoint localConn::RemoteAddr() const { return ws->conn->RemoteAddr(); }

void localConn::answer(std::string reason) {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::pending) return;  // a second answer, or too late
    err_ = std::move(reason);
    state_ = err_.empty() ? State::open : State::refused;
  }
  cc_.try_send(boost::system::error_code{});
}

bool localConn::orphan() {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::pending) return false;
    state_ = State::orphaned;
  }
  cc_.try_send(boost::system::error_code{});
  return true;
}

localConn::State localConn::state() {
  std::lock_guard lock(mu_);
  return state_;
}

void localConn::recycleId(bool quarantine) { ws->freeSlot(id, this, quarantine, false); }

asio::awaitable<std::pair<std::shared_ptr<localConn>, bool>> localConn::connect(bool isUdp) {
  return connect(isUdp, core::kNoDeadline);
}

asio::awaitable<std::pair<std::shared_ptr<localConn>, bool>> localConn::connect(
    bool isUdp, core::Deadline giveUp) {
  auto self = shared_from_this();
  auto ec = co_await ws->writeData(isUdp ? frame::kOpenUdp : frame::kOpenTcp, id,
                                   {reinterpret_cast<const std::byte*>(h.data()), h.size()});
  if (ec) {
    recycleId();
    co_return std::pair{nullptr, false};
  }
  // The caller's deadline may come before the session has had its full
  // OpenWait: then the session is not blamed for the silence.
  auto wait = ws->reg->times.OpenWait;
  bool cut = false;
  if (giveUp != core::kNoDeadline) {
    const auto left = giveUp - core::SteadyClock::now();
    if (left < wait) {
      wait = std::max(left, core::SteadyClock::duration::zero());
      cut = true;
    }
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await (cc_.async_receive(kToken) || timer.async_wait(kToken));
  State st;
  std::string reason;
  {
    std::lock_guard lock(mu_);
    if (state_ == State::pending) state_ = State::timedOut;
    st = state_;
    reason = err_;
  }
  switch (st) {
    case State::open: co_return std::pair{self, true};
    case State::refused:
      recycleId();
      util::WritePeerLog("tunnel refusal", h, " server connect:", reason);
      co_return std::pair{nullptr, true};
    case State::timedOut:
      // The server may still answer, and open it: the id stays out of use
      // until it has been quiet, and a late frame draws a close request.
      recycleId(true);
      if (cut) co_return std::pair{nullptr, false};
      util::WriteStrLog(h, " server timeout [", ws->conn->RemoteAddr().String(), "|",
                        std::to_string(ws->getConnCount()), "] reconnecting... ");
      ws->moveToSlow();
      co_return std::pair{nullptr, false};
    default:
      recycleId();
      util::WriteStrLog(h, " conn closed [", ws->conn->RemoteAddr().String(), "|",
                        std::to_string(ws->getConnCount()), "] ");
      co_return std::pair{nullptr, false};
  }
}

// ---- finding a session ----

std::shared_ptr<localConn> Registry::allocateStream(int limit, core::ConnPtr local,
                                                    const std::string& dest, bool udp) {
  auto cur = Current();
  if (!cur) return nullptr;
  std::lock_guard alloc(allocMu_);
  std::shared_ptr<websocketConn> best;
  std::vector<std::shared_ptr<websocketConn>> stale;
  {
    std::lock_guard lock(listMu_);
    int bestCount = kSlots;
    for (auto& s : fast_) {
      if (!s) continue;
      if (s->sid != cur->Id) {
        stale.push_back(s);
        continue;
      }
      const int n = s->getConnCount();
      if (s->reading || s->blocking || s->closed()) continue;
      // Every id held or waiting out late frames: as full as 32 streams.
      if (!s->hasFreeSlot()) continue;
      if (n < bestCount) {
        best = s;
        bestCount = n;
        if (n == 0) break;
      }
    }
    if (best && bestCount >= limit) best.reset();
  }
  // Left over from an earlier server. Closing takes the list lock, which is
  // therefore released first; the allocation lock stays held.
  for (auto& s : stale) s->Close();
  return best ? best->allocate(std::move(local), dest, udp) : nullptr;
}

asio::awaitable<ConnResult> Registry::openBefore(std::shared_ptr<const CdnInfo> cur,
                                                 core::Deadline giveUp) {
  if (giveUp == core::kNoDeadline) {
    co_return co_await opener(cur->Url, cur->Cdn, cur->Host);
  }
  // The opener cannot be interrupted: it runs in a task of its own, and what
  // it brings after the deadline is closed.
  struct Wait {
    explicit Wait(const asio::any_io_executor& e) : ch(e, 1) {}
    std::mutex mu;
    bool gaveUp = false;
    core::Channel<ConnResult> ch;
  };
  auto executor = co_await asio::this_coro::executor;
  auto wait = std::make_shared<Wait>(executor);
  auto run = [](Opener open, std::shared_ptr<const CdnInfo> rec,
                std::shared_ptr<Wait> w) -> asio::awaitable<void> {
    ConnResult r = co_await open(rec->Url, rec->Cdn, rec->Host);
    std::lock_guard lock(w->mu);
    if (w->gaveUp || !w->ch.try_send(boost::system::error_code{}, r)) {
      if (r.second) r.second->Close();
    }
  };
  core::Spawn(executor, run(opener, cur, wait));
  asio::steady_timer timer(executor, giveUp);
  auto got = co_await (wait->ch.async_receive(kToken) || timer.async_wait(kToken));
  if (got.index() == 0) co_return std::get<1>(std::get<0>(got));
  std::lock_guard lock(wait->mu);
  wait->gaveUp = true;
  ConnResult late{core::Errc::timeout, nullptr};
  wait->ch.try_receive([&late](boost::system::error_code, ConnResult r) { late = std::move(r); });
  co_return late;
}

asio::awaitable<std::shared_ptr<websocketConn>> Registry::newWebsocketConn() {
  return newWebsocketConn(core::kNoDeadline);
}

asio::awaitable<std::shared_ptr<websocketConn>> Registry::newWebsocketConn(core::Deadline giveUp) {
  bool reached = false;
  co_return co_await openSession(giveUp, reached);
}

asio::awaitable<std::shared_ptr<websocketConn>> Registry::openSession(core::Deadline giveUp,
                                                                      bool& reached) {
  reached = false;
  auto cur = Current();
  if (!cur) co_return nullptr;
  auto [ec, conn] = co_await openBefore(cur, giveUp);
  if (ec || !conn) {
    util::WriteStrLog("newConn getTlsConn:", ec ? ec.message() : std::string("no connection"));
    co_return nullptr;
  }
  reached = true;
  auto buf = util::TunnelPool().Borrow();
  {
    thread_local std::minstd_rand rng{std::random_device{}()};
    const std::string filler = util::CookieFiller();
    const std::size_t q = rng() % 500;
    const std::string cookie = filler.substr(0, std::min(filler.size(), 300 + q));
    const std::string key = util::Base64Encode(util::RandomBytes(16));
    const std::string req = BuildUpgradeRequest(SessionQuery(), cookie, key, cur->Host);
    auto w = co_await conn->Write(asio::buffer(req));
    if (w.ec) {
      util::WriteStrLog("newConn Write:", w.ec.message());
      conn->Close();
      co_return nullptr;
    }
  }
  std::size_t got = 0, headEnd = std::string::npos;
  // One bound for the whole answer: a server that sends it a byte at a time
  // must not hold the opener longer than one that sends nothing.
  auto readBy = core::SteadyClock::now() + times.UpgradeRead;
  if (giveUp != core::kNoDeadline) readBy = std::min(readBy, giveUp);
  conn->SetReadDeadline(readBy);
  for (;;) {
    auto r = co_await conn->Read(asio::buffer(buf.data() + got, buf.size() - got));
    if (r.ec) {
      util::WriteStrLog("newConn Read:", r.ec.message());
      conn->Close();
      co_return nullptr;
    }
    got += r.n;
    headEnd = FindHeadEnd({buf.data(), got});
    if (headEnd != std::string::npos && headEnd > 4) break;
    if (got >= buf.size()) {
      util::WriteStrLog("newConn start>buf");
      conn->Close();
      co_return nullptr;
    }
  }
  std::string_view head(reinterpret_cast<const char*>(buf.data()), headEnd);
  if (!IsSwitchingProtocols(head)) {
    util::WritePeerLog("tunnel upgrade", "newConn badHeader:",
                       std::string_view(reinterpret_cast<const char*>(buf.data()), got));
    conn->Close();
    co_return nullptr;
  }
  conn->SetReadDeadline(core::kNoDeadline);
  auto s = std::make_shared<websocketConn>(shared_from_this(), conn, cur->Id);
  // On the opener's loop, where its socket is: the reader then writes to the
  // first stream's connection without handing work to another thread.
  s->loop = core::Runtime::LoopExecutor(co_await asio::this_coro::executor);
  addFast(s);
  // What came behind the head is the start of the frame stream.
  core::Spawn(s->loop, s->readLoop(std::move(buf), headEnd, got));
  core::Spawn(s->loop, s->writeLoop());
  co_return s;
}

asio::awaitable<ConnResult> Registry::getProxyConnWs3(std::string dest, bool udp,
                                                      core::ConnPtr local) {
  if (!Current()) co_return ConnResult{Errc::no_server, nullptr};
  // One bound for the whole call: opening sessions and waiting for answers
  // included, so a server that takes connections and then says nothing
  // holds no caller past it.
  const auto giveUp = core::SteadyClock::now() + times.SlotWait;
  if (auto s = allocateStream(kSpreadLimit, local, dest, udp)) {
    auto [st, final] = co_await s->connect(udp, giveUp);
    if (st) co_return ConnResult{{}, st};
    if (final) co_return ConnResult{Errc::refused, nullptr};
  }
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (core::SteadyClock::now() >= giveUp) co_return ConnResult{Errc::gave_up, nullptr};
    auto tokens = *tokens_.Load();
    if (tokens && tokens->TryTake()) {
      const auto taken = core::SteadyClock::now();
      bool reached = false;
      auto session = co_await openSession(giveUp, reached);
      // The token goes back to the queue it came from, even if another
      // server has become current meanwhile. An opening that reached no
      // server opened nothing and gives its token back soon, so that a
      // server that was down takes new sessions again as soon as it is back,
      // not after failed tries used the budget up; one that reached the
      // server costs the full TokenReturn.
      const auto back = reached ? times.TokenReturn : times.RetryOpen;
      auto giveBack = [](std::shared_ptr<TokenQueue> q,
                         std::shared_ptr<asio::steady_timer> t) -> asio::awaitable<void> {
        co_await t->async_wait(kToken);
        q->Put();
      };
      auto timer = std::make_shared<asio::steady_timer>(ex, taken + back);
      core::Spawn(ex, giveBack(tokens, timer));
      if (!session) continue;
      std::shared_ptr<localConn> s;
      {
        std::lock_guard alloc(allocMu_);
        s = session->allocate(local, dest, udp);
      }
      if (!s) continue;
      auto [st, final] = co_await s->connect(udp, giveUp);
      if (st) co_return ConnResult{{}, st};
      if (final) co_return ConnResult{Errc::refused, nullptr};
      continue;
    }
    asio::steady_timer tick(executor, times.Tick);
    co_await tick.async_wait(kToken);
    auto s = allocateStream(kSlots, local, dest, udp);
    if (!s) continue;
    auto [st, final] = co_await s->connect(udp, giveUp);
    if (st) co_return ConnResult{{}, st};
    if (final) co_return ConnResult{Errc::refused, nullptr};
  }
}

}  // namespace tunnel
