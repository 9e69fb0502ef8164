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
#include "tunnel/registry.h"
#include "tunnel/session.h"
#include "tunnel/upgrade_head.h"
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

}  // namespace tunnel
