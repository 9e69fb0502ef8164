// The session: one writer, the reader, the keep-alive, the lists, closing.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <random>

#include "core/address.h"
#include "core/error.h"
#include "core/runtime.h"
#include "tunnel/frame.h"
#include "tunnel/frame_reader.h"
#include "tunnel/registry.h"
#include "tunnel/session.h"
#include "util/duration_text.h"
#include "util/log.h"

namespace tunnel {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

unsigned padRandom() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return static_cast<unsigned>(rng() % frame::kPadRandom);
}

// Errors that follow a close by the client itself are not logged.
bool isPrintErr(const std::error_code& ec) {
  return !core::IsClosed(ec) && ec.message().find("closed") == std::string::npos;
}

std::string secondsText(std::int64_t ns) { return std::to_string(ns / 1'000'000'000); }

}  // namespace

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

websocketConn::websocketConn(std::shared_ptr<Registry> r, core::ConnPtr cn, std::string id)
    : conn(std::move(cn)),
      sid(std::move(id)),
      reg(std::move(r)),
      loop(reg->ex),
      ldt(NowNs()),
      lwt(NowNs()),
      done_(reg->ex, 1) {}

// ---- writing ----

void websocketConn::logWriteError(const std::error_code& ec) {
  if (isPrintErr(ec)) util::WriteStrLog("writeData:", ec.message());
}

asio::awaitable<std::error_code> websocketConn::writeData(std::uint8_t cmd, std::uint8_t id,
                                                          std::span<const std::byte> payload) {
  if (c) co_return core::Errc::closed;
  auto buf = util::TunnelPool().Borrow();
  std::size_t off = 0;
  do {
    lwt = NowNs();
    const std::size_t n = std::min(payload.size() - off, frame::kMaxPayload);
    const std::size_t size =
        frame::Encode(buf.span(), cmd, id, payload.subspan(off, n), padRandom());
    core::IoResult w;
    {
      auto guard = co_await writeMu_.Lock();
      if (c) co_return core::Errc::closed;
      w = co_await conn->Write(asio::buffer(buf.data(), size));
    }
    if (w.ec) {
      logWriteError(w.ec);
      Close();
      co_return w.ec;
    }
    off += n;
  } while (off < payload.size());
  lwt = NowNs();
  co_return std::error_code{};
}

// The flusher is started outside the lock: a new task may begin running on
// this very thread before Spawn returns.
void websocketConn::queueClose(std::uint8_t id) {
  {
    std::lock_guard lock(ctlMu_);
    pendingCloses_ |= 1u << (id & 31);
    if (flushing_) return;
    flushing_ = true;
  }
  core::Spawn(loop, flushControl());
}

void websocketConn::queuePing() {
  {
    std::lock_guard lock(ctlMu_);
    pendingPing_ = true;
    if (flushing_) return;
    flushing_ = true;
  }
  core::Spawn(loop, flushControl());
}

// Writes what queueClose and queuePing asked for, one write per batch. A
// batch is at most a ping and 32 padded close frames, so it fits the buffer.
asio::awaitable<void> websocketConn::flushControl() {
  auto self = shared_from_this();
  auto buf = util::TunnelPool().Borrow();
  for (;;) {
    std::uint32_t closes;
    bool ping;
    {
      std::lock_guard lock(ctlMu_);
      closes = pendingCloses_;
      ping = pendingPing_;
      pendingCloses_ = 0;
      pendingPing_ = false;
      if ((closes == 0 && !ping) || c) {
        flushing_ = false;
        co_return;
      }
    }
    std::size_t size = 0;
    if (ping) {
      std::memcpy(buf.data(), frame::kPingFrame.data(), frame::kPingFrame.size());
      size = frame::kPingFrame.size();
    }
    for (std::uint8_t id = 0; id < kSlots; ++id) {
      if (closes & (1u << id)) {
        size += frame::Encode(buf.span().subspan(size), frame::kClose, id, {}, padRandom());
      }
    }
    if (closes) lwt = NowNs();
    core::IoResult w;
    {
      auto guard = co_await writeMu_.Lock();
      if (c) {
        std::lock_guard lock(ctlMu_);
        flushing_ = false;
        co_return;
      }
      w = co_await conn->Write(asio::buffer(buf.data(), size));
    }
    if (w.ec) {
      logWriteError(w.ec);
      Close();
      std::lock_guard lock(ctlMu_);
      flushing_ = false;
      co_return;
    }
  }
}

// ---- slots ----

std::shared_ptr<localConn> websocketConn::allocate(core::ConnPtr local, const std::string& dest,
                                                   bool udp) {
  if (c) return nullptr;
  const std::int64_t now = NowNs();
  for (int i = 0; i < kSlots; ++i) {
    const std::uint8_t id = static_cast<std::uint8_t>((start.fetch_add(1) + 1) & 31);
    std::lock_guard lock(slotMu_);
    if (lcs_[id] || quietUntil_[id] > now) continue;
    quietUntil_[id] = 0;
    closeSent_ &= ~(1u << id);
    auto s = std::make_shared<localConn>(local, shared_from_this(), dest, id, udp);
    lcs_[id] = s;
    cc.fetch_add(1);
    return s;
  }
  return nullptr;
}

bool websocketConn::hasFreeSlot() {
  const std::int64_t now = NowNs();
  std::lock_guard lock(slotMu_);
  for (int id = 0; id < kSlots; ++id) {
    if (!lcs_[id] && quietUntil_[id] <= now) return true;
  }
  return false;
}

bool websocketConn::freeSlot(std::uint8_t id, const localConn* s, bool quarantine, bool closeSent) {
  const std::int64_t quiet = std::chrono::nanoseconds(reg->times.IdQuiet).count();
  std::lock_guard lock(slotMu_);
  if (lcs_[id].get() != s) return false;
  lcs_[id].reset();
  const std::uint32_t bit = 1u << id;
  quietUntil_[id] = quarantine ? NowNs() + quiet : 0;
  closeSent_ = quarantine && closeSent ? closeSent_ | bit : closeSent_ & ~bit;
  cc.fetch_sub(1);
  return true;
}

std::shared_ptr<localConn> websocketConn::streamFor(std::uint8_t id, std::uint8_t cmd,
                                                    bool& sendClose) {
  sendClose = false;
  const std::uint32_t bit = 1u << id;
  std::lock_guard lock(slotMu_);
  const auto& s = lcs_[id];
  if (s && !s->closed()) return s;
  // A stream closing right now sends its own close request.
  if (s) return nullptr;
  if (cmd == frame::kEndRead || cmd == frame::kEndWrite) {
    // The server has ended the id itself: it sends nothing more for it.
    quietUntil_[id] = 0;
    closeSent_ &= ~bit;
    return nullptr;
  }
  // Anything else for an id nobody holds is late or stray: dropped, the id
  // kept out of use while it lasts, and one close request asks the server
  // to stop.
  quietUntil_[id] = NowNs() + std::chrono::nanoseconds(reg->times.IdQuiet).count();
  if (!(closeSent_ & bit)) {
    closeSent_ |= bit;
    sendClose = true;
  }
  return nullptr;
}

std::shared_ptr<localConn> websocketConn::slot(std::uint8_t id) {
  std::lock_guard lock(slotMu_);
  return lcs_[id & 31];
}

// ---- closing and lists ----

std::error_code websocketConn::Close() {
  if (!c.exchange(true)) {
    reg->remove(this);
    done_.close();
    std::array<std::shared_ptr<localConn>, kSlots> streams;
    {
      std::lock_guard lock(slotMu_);
      streams = lcs_;
    }
    for (auto& s : streams) {
      // A stream still waiting for its answer goes back to its opener with
      // the caller's connection untouched; the others close.
      if (s && !s->orphan()) s->closeWithSession();
    }
  }
  conn->Close();
  return {};
}

bool websocketConn::moveToSlow() { return reg->moveToSlow(this); }

bool websocketConn::leftFastList() { return !reg->inFast(this); }

// ---- reading ----

asio::awaitable<void> websocketConn::readLoop(util::bytesPool::Lease buf, std::size_t pos,
                                              std::size_t end) {
  auto self = shared_from_this();
  FrameReader rd(buf.span(), pos, end);
  // Makes at least `need` bytes available at the front.
  auto fill = [&](std::size_t need) -> asio::awaitable<std::error_code> {
    while (rd.Buffered() < need) {
      auto room = rd.Room(need);
      auto r = co_await conn->Read(asio::buffer(room.data(), room.size()));
      if (r.ec) co_return r.ec;
      rd.Filled(r.n);
    }
    co_return std::error_code{};
  };
  for (;;) {
    conn->SetReadDeadline(core::SteadyClock::now() + reg->times.ReadIdle);
    reading = false;
    if (auto ec = co_await fill(frame::kHeaderSize)) {
      if (cc.load() > 0 && isPrintErr(ec)) {
        util::WriteStrLog(conn->RemoteAddr().String(), " read header:", ec.message());
      }
      break;
    }
    const frame::Header h = rd.Header();
    reading = true;
    if (h.Len != 0 && rd.Buffered() < frame::kHeaderSize + h.Len) {
      const auto t0 = core::SteadyClock::now();
      conn->SetReadDeadline(t0 + reg->times.ReadIdle);
      if (auto ec = co_await fill(frame::kHeaderSize + h.Len)) {
        util::WriteStrLog(conn->LocalAddr().String(), " ", conn->RemoteAddr().String(),
                          " read data:", ec.message(), " datalen:", std::to_string(h.Len));
        break;
      }
      const auto took = core::SteadyClock::now() - t0;
      if (took >= reg->times.SlowPayload) {
        if (cc.load() == 0) break;
        if (moveToSlow()) {
          util::WriteStrLog(conn->RemoteAddr().String(), " slow ", std::to_string(h.Len), "bytes ",
                            util::FormatDuration(took), " c:", std::to_string(cc.load()));
        }
      }
    }
    const std::span<std::byte> payload = rd.Take(h);
    // Padding says nothing, whatever its command byte.
    if (h.Id == frame::kPadId) continue;
    if (h.Cmd == frame::kPing) {
      lpt = NowNs();
      continue;
    }
    ldt = NowNs();
    if (h.Id > frame::kMaxStreamId) {
      util::WritePeerLog("tunnel id", "big id:", std::to_string(h.Id));
      continue;
    }
    bool sendClose = false;
    auto s = streamFor(h.Id, h.Cmd, sendClose);
    if (!s) {
      if (sendClose) queueClose(h.Id);
      continue;
    }
    switch (h.Cmd) {
      case frame::kAnswer:
        // Handled once recorded: an opener woken by it may look for a
        // session for its next stream at once.
        reading = false;
        s->answer(std::string(reinterpret_cast<const char*>(payload.data()), payload.size()));
        break;
      case frame::kData:
        // Queued for the stream's own writer: one application that stops
        // reading must not stop the reader. The protocol has no flow control
        // per stream, so a stream whose queue stays full while its
        // application takes nothing is ended alone.
        if (!s->deliver(payload)) {
          const bool queued = co_await s->deliverWhenRoom(payload);
          if (!queued) {
            util::WritePeerLog("tunnel overflow", s->h, " receive queue full, stream reset");
            s->reset();
          }
        }
        break;
      case frame::kEndRead:
      case frame::kEndWrite:
        if (!payload.empty()) {
          util::WritePeerLog(
              "tunnel end", s->h, h.Cmd == frame::kEndRead ? " read 102:" : " write 103:",
              std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
        }
        s->closeByServer();
        break;
      default: util::WritePeerLog("tunnel cmd", "readLoop cmd:", std::to_string(h.Cmd));
    }
  }
  reading = false;
  Close();
}

// ---- keep-alive ----

asio::awaitable<bool> websocketConn::sleep(std::chrono::steady_clock::duration d) {
  if (c) co_return false;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await (t.async_wait(kToken) || done_.async_receive(kToken));
  co_return !c;
}

asio::awaitable<void> websocketConn::writeLoop() {
  auto self = shared_from_this();
  const auto& T = reg->times;
  const std::int64_t idleAny = std::chrono::nanoseconds(T.IdleAny).count();
  const std::int64_t idleNone = std::chrono::nanoseconds(T.IdleNoStreams).count();
  std::int64_t lastPing = std::numeric_limits<std::int64_t>::min() / 2;
  for (;;) {
    if (c) co_return;
    const std::int64_t P = std::chrono::nanoseconds(reg->PingInterval()).count();
    std::int64_t now = NowNs();
    if (now - lastPing < P) {
      if (!co_await sleep(std::chrono::nanoseconds(P - (now - lastPing)))) co_return;
      continue;
    }
    const std::int64_t older = std::min(ldt.load(), lwt.load());
    if (now - older < P) {
      if (!co_await sleep(std::chrono::nanoseconds(P - (now - older)))) co_return;
      continue;
    }
    if (now - ldt > idleAny && now - lwt > idleAny) {
      Close();
      co_return;
    }
    if (cc.load() == 0) {
      if ((now - ldt > idleNone && now - lwt > idleNone) || leftFastList()) {
        Close();
        co_return;
      }
    }
    const std::int64_t passStart = now;
    std::int64_t t = now;
    queuePing();
    if (!co_await sleep(T.PongWait)) co_return;
    lastPing = t;
    if (lpt.load() >= lastPing) continue;
    blocking = true;
    const std::int64_t firstPing = lastPing;
    bool pong = false;
    for (int round = 0; round < T.PongRounds && !pong; ++round) {
      for (int i = 0; i < T.PongPolls && !pong; ++i) {
        if (!co_await sleep(T.PongPoll)) co_return;
        pong = lpt.load() >= lastPing;
      }
      if (pong) {
        blocking = false;
        now = NowNs();
        util::WriteStrLog(conn->RemoteAddr().String(), " block:", secondsText(now - passStart), ",",
                          secondsText(now - lastPing));
        break;
      }
      if (cc.load() == 0) {
        Close();
        co_return;
      }
      moveToSlow();
      if (round + 1 == T.PongRounds) break;
      t = NowNs();
      lastPing = t;
      queuePing();
      if (c) co_return;
    }
    if (!pong) {
      // Every round of pings went unanswered: the server or the path to it
      // is gone, whatever the socket says. Its streams are cut short, and
      // their applications are told so rather than left waiting for data
      // that will not come.
      util::WriteStrLog(conn->RemoteAddr().String(), " lost: no pong for ",
                        secondsText(NowNs() - firstPing), "s c:", std::to_string(cc.load()));
      Close();
      co_return;
    }
  }
}

}  // namespace tunnel
