// Opening a session: the connection to the current server, the upgrade
// request (upgrade_head.h) and its answer, then the session's reader and
// writer. The registry (registry.h) calls it when a new stream finds no room.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <random>

#include "core/channel.h"
#include "core/error.h"
#include "core/runtime.h"
#include "tunnel/registry.h"
#include "tunnel/upgrade_head.h"
#include "util/crypto.h"
#include "util/log.h"
#include "util/process_info.h"

namespace tunnel {

namespace {
using namespace boost::asio::experimental::awaitable_operators;
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
}  // namespace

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
  auto s = co_await openSession(giveUp, reached);
  noteOpening(s != nullptr);
  co_return s;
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

}  // namespace tunnel
