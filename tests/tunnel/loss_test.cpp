// A session that goes away under its streams: the applications see their
// connections fail, not end; openers are bounded by their deadline whatever
// the server does; a server that was down gets new sessions soon after it is
// back.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>

#include "common/log_capture.h"
#include "peer.h"
#include "tunnel/registry.h"

namespace {

using namespace tunneltest;
using tunnel::Tunnel;
using tunnel::TunnelTimes;

// Reads the application's end until it fails; the bytes and the error.
std::pair<std::string, boost::system::error_code> readToError(tcp::socket& app,
                                                              std::atomic<bool>& gotData) {
  timeval tv{10, 0};
  ::setsockopt(app.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[4096];
  // recv itself: asio's blocking read would wait on past the timeout.
  for (;;) {
    const ssize_t n = ::recv(app.native_handle(), buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
      gotData = true;
      continue;
    }
    if (n == 0) return {got, asio::error::eof};
    return {got, boost::system::error_code(errno, boost::system::system_category())};
  }
}

TEST(LostSession, StreamsAreResetNotEnded) {
  struct Case {
    const char* name;
    // After the stream's data has reached the application: how the server
    // goes away.
    std::function<void(tcp::socket&)> vanish;
    const char* log;
  };
  const Case cases[] = {
      {"server closes the connection", [](tcp::socket&) {}, ""},
      {"server's connection is reset",
       [](tcp::socket& s) { s.set_option(asio::socket_base::linger(true, 0)); }, ""},
      // The connection stays up, but nothing the client sends is answered,
      // as when the path to the server silently drops everything.
      {"server stops answering pings",
       [](tcp::socket& s) {
         Frame f;
         while (readFrameSkipPad(s, f)) {
         }
       },
       " lost: no pong for "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::atomic<bool> gotData{false};
    Peer peer([&](tcp::socket& s) {
      if (readHead(s).empty()) return;
      writeAll(s, k101);
      Frame f;
      if (!readFrameSkipPad(s, f) || f.cmd != 1) return;
      writeAll(s, frameBytes(1, f.id, ""));
      writeAll(s, frameBytes(2, f.id, "hello"));
      if (!eventually([&] { return gotData.load(); })) return;
      c.vanish(s);
    });
    TunnelTimes t = testTimes();
    t.PingOther = 50ms;
    t.PongWait = 20ms;
    t.PongPoll = 10ms;
    t.PongPolls = 3;
    t.PongRounds = 3;
    Tunnel tun(t, tcpOpener());
    tun.SetCurrent(serverAt(peer.Addr()));
    AppLink app;
    auto [ec, stream] = run(tun.getProxyConnWs3("dl.test:80", false, app.local));
    ASSERT_FALSE(ec) << ec.message();
    auto [got, err] = readToError(app.app, gotData);
    EXPECT_EQ(got, "hello");
    // A clean end would let a download delimited by the connection's end
    // pass for complete.
    EXPECT_EQ(err, asio::error::connection_reset) << err.message();
    EXPECT_EQ(tun.FastSessions() + tun.SlowSessions(), 0u);
    if (*c.log) {
      EXPECT_TRUE(eventually([&] { return log.Text().find(c.log) != std::string::npos; }))
          << log.Text();
    }
    tun.CloseAll();
  }
}

TEST(LostSession, SilenceIsLostOnlyAfterThePongLimit) {
  LogCapture log;
  Peer peer(neverPongScript);
  TunnelTimes t = testTimes();
  t.PingOther = 50ms;
  t.PongWait = 20ms;
  t.PongPoll = 50ms;
  t.PongPolls = 2;
  t.PongRounds = 4;
  Tunnel tun(t, tcpOpener());
  tun.SetCurrent(serverAt(peer.Addr()));
  auto sink = std::make_shared<SinkConn>();
  const auto began = std::chrono::steady_clock::now();
  auto [ec, stream] = run(tun.getProxyConnWs3("quiet.test:80", false, sink));
  ASSERT_FALSE(ec) << ec.message();
  auto session = static_cast<tunnel::localConn*>(stream.get())->ws;
  // Unanswered pings first move it aside, streams kept ...
  EXPECT_TRUE(eventually([&] { return session->blocking.load(); }, 5s));
  EXPECT_FALSE(session->closed());
  EXPECT_FALSE(sink->Closed());
  // ... and after the rounds (50 + 20 + 4 x 2 x 50 ms) it is lost.
  ASSERT_TRUE(eventually([&] { return session->closed(); }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 400ms);
  EXPECT_TRUE(sink->Closed());
  EXPECT_NE(log.Text().find(" lost: no pong for "), std::string::npos) << log.Text();
  tun.CloseAll();
}

// Opens that the server never completes end at the caller's deadline
// (SlotWait), not at the bound of the step they are in: every step here is
// bounded by an hour, so an open that returns at all was ended by SlotWait.
TEST(OpenDeadline, NothingHoldsAnOpenPastIt) {
  struct Case {
    const char* name;
    Peer::Script server;
    bool hangingOpener;
  };
  auto untilGone = [](tcp::socket& s) {
    char b;
    while (readExact(s, &b, 1)) {
    }
  };
  const Case cases[] = {
      {"upgrade never answered",
       [&](tcp::socket& s) {
         if (readHead(s).empty()) return;
         untilGone(s);
       },
       false},
      {"open request never answered",
       [](tcp::socket& s) {
         if (readHead(s).empty()) return;
         writeAll(s, k101);
         Frame f;
         while (readFrameSkipPad(s, f)) {
           if (f.cmd == 5) writeAll(s, frameBytes(5, 0, ""));
         }
       },
       false},
      {"connection never made", echoScript, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.server);
    TunnelTimes t = testTimes();
    t.UpgradeRead = 1h;
    t.OpenWait = 1h;
    t.SlotWait = 600ms;
    tunnel::Opener opener = tcpOpener();
    if (c.hangingOpener) {
      opener = [](std::string, std::string, std::string) -> asio::awaitable<tunnel::ConnResult> {
        asio::steady_timer wait(co_await asio::this_coro::executor, 1h);
        co_await wait.async_wait(asio::use_awaitable);
        co_return tunnel::ConnResult{core::Errc::timeout, nullptr};
      };
    }
    Tunnel tun(t, opener);
    tun.SetCurrent(serverAt(peer.Addr()));
    auto sink = std::make_shared<SinkConn>();
    auto [ec, s] = run(tun.getProxyConnWs3("a.test:80", false, sink));
    EXPECT_EQ(ec, tunnel::Errc::gave_up) << ec.message();
    EXPECT_FALSE(s);
    // The caller's connection stays with the caller.
    EXPECT_FALSE(sink->Closed());
    tun.CloseAll();
  }
}

// A port nobody listens on, for now.
unsigned short freePort() {
  Peer gone(echoScript);
  return static_cast<unsigned short>(std::stoi(gone.Addr().substr(gone.Addr().rfind(':') + 1)));
}

// The tunnel's own opener, counting its calls.
tunnel::Opener countingOpener(std::shared_ptr<std::atomic<int>> opens) {
  return [opens, inner = tcpOpener()](std::string addr, std::string kind,
                                      std::string name) -> asio::awaitable<tunnel::ConnResult> {
    ++*opens;
    co_return co_await inner(addr, kind, name);
  };
}

// Unreachable: after an opening failed with no session up, for the hold.
// A request that fails fast then gives up without trying, one that is
// patient still tries; a new server, a successful opening or the end of the
// hold ends the state.
TEST(Unreachable, KnownFromAFailedOpeningForTheHold) {
  LogCapture log;
  const unsigned short port = freePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto opens = std::make_shared<std::atomic<int>>(0);
  TunnelTimes t = testTimes();
  t.UnreachableHold = 1h;
  t.SlotWait = 300ms;
  Tunnel tun(t, countingOpener(opens));
  auto sink = std::make_shared<SinkConn>();
  auto fast = [&] {
    return run(tun.getProxyConnWs3("a.test:80", false, sink, tunnel::OpenWait::failFast));
  };
  EXPECT_FALSE(tun.Unreachable());  // no server: nothing to reach
  tun.SetCurrent(serverAt(addr));
  EXPECT_FALSE(tun.Unreachable());  // not tried yet

  // The first request's own opening fails: it gives up at once after it.
  auto [ec1, s1] = fast();
  EXPECT_EQ(ec1, tunnel::Errc::unreachable) << ec1.message();
  EXPECT_EQ(opens->load(), 1);
  EXPECT_TRUE(tun.Unreachable());
  // The next one does not try at all.
  auto [ec2, s2] = fast();
  EXPECT_EQ(ec2, tunnel::Errc::unreachable) << ec2.message();
  EXPECT_EQ(opens->load(), 1);
  // A patient request still tries until its own deadline.
  auto [ec3, s3] = run(tun.getProxyConnWs3("a.test:80", false, sink));
  EXPECT_EQ(ec3, tunnel::Errc::gave_up) << ec3.message();
  EXPECT_GT(opens->load(), 1);
  EXPECT_FALSE(sink->Closed());

  // The server is back; selecting it again forgets what was known.
  Peer back(echoScript, port);
  tun.SetCurrent(serverAt(addr));
  EXPECT_FALSE(tun.Unreachable());
  auto [ec4, s4] = fast();
  ASSERT_FALSE(ec4) << ec4.message();
  EXPECT_FALSE(tun.Unreachable());
  s4->Close();
  tun.CloseAll();

  // The state lasts for the hold only.
  TunnelTimes shortHold = testTimes();
  shortHold.UnreachableHold = 100ms;
  Tunnel other(shortHold, tcpOpener());
  other.SetCurrent(serverAt("127.0.0.1:" + std::to_string(freePort())));
  auto [ec5, s5] = run(other.getProxyConnWs3("a.test:80", false, sink, tunnel::OpenWait::failFast));
  EXPECT_EQ(ec5, tunnel::Errc::unreachable) << ec5.message();
  EXPECT_TRUE(eventually([&] { return !other.Unreachable(); }, 5s));
}

TEST(ServerBack, NewSessionsOpenSoonAfterAServerComesBack) {
  LogCapture log;
  const unsigned short port = freePort();
  TunnelTimes t = testTimes();
  t.SlotWait = 10s;
  Tunnel tun(t, tcpOpener());
  tun.SetCurrent(serverAt("127.0.0.1:" + std::to_string(port)));
  auto sink = std::make_shared<SinkConn>();
  auto opening = std::async(std::launch::async,
                            [&] { return run(tun.getProxyConnWs3("a.test:80", false, sink)); });
  // Long enough for the refused tries to take every token of the budget.
  std::this_thread::sleep_for(1500ms);
  Peer back(echoScript, port);
  const auto up = std::chrono::steady_clock::now();
  ASSERT_EQ(opening.wait_for(5s), std::future_status::ready);
  auto [ec, s] = opening.get();
  const auto took = std::chrono::steady_clock::now() - up;
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_LT(took, 2s);
  run(s->Write(asio::buffer(std::string("ping"))));
  EXPECT_TRUE(sink->WaitData(4));
  tun.CloseAll();
}

}  // namespace
