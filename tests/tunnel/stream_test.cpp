// Streams and finding sessions for them, against the in-process peer.
#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "peer.h"
#include "tunnel/registry.h"

namespace {

using namespace tunneltest;
using tunnel::Tunnel;
using tunnel::TunnelTimes;

// Returns the error and the connection without asserting, so tests can check refusals and failures
// themselves.
std::pair<std::error_code, core::ConnPtr> open(Tunnel& tun, core::ConnPtr local,
                                               std::string dest = "a.test:80", bool udp = false) {
  auto r = run(tun.getProxyConnWs3(dest, udp, local));
  return {r.first, r.second};
}

// The peer answers TCP opens (command 1) and UDP opens (command 6) and echoes each data frame in
// brackets. This shows the order of writes and that each write becomes one frame.
TEST(Stream, EchoBothWaysAndUdpDatagrams) {
  std::atomic<int> udpOpens{0};
  Peer peer([&](tcp::socket& s) {
    if (readHead(s).empty()) return;
    writeAll(s, k101);
    Frame f;
    while (readFrame(s, f)) {
      if (f.id == 100) continue;
      if (f.cmd == 6) ++udpOpens;
      if (f.cmd == 1 || f.cmd == 6) writeAll(s, frameBytes(1, f.id, ""));
      if (f.cmd == 2) writeAll(s, frameBytes(2, f.id, "[" + f.payload + "]"));
    }
  });
  Tunnel tun(testTimes(), tcpOpener());
  tun.SetCurrent(serverAt(peer.Addr()));
  for (bool udp : {false, true}) {
    auto sink = std::make_shared<SinkConn>();
    auto [ec, s] = open(tun, sink, "echo.test:7", udp);
    ASSERT_FALSE(ec) << ec.message();
    for (const char* d : {"one", "two"}) run(s->Write(asio::buffer(std::string(d))));
    // Each write is one frame: one datagram on a UDP stream.
    ASSERT_TRUE(sink->WaitData(10));
    EXPECT_EQ(sink->Data(), "[one][two]");
    s->Close();
  }
  // Only the UDP pass sends command 6, so exactly one such open is seen.
  EXPECT_EQ(udpOpens, 1);
  // A datagram that does not fit one frame is refused, not split.
  auto [ec, s] = open(tun, std::make_shared<SinkConn>(), "echo.test:7", true);
  ASSERT_FALSE(ec);
  std::string big(70000, 'x');
  // 70000 bytes exceeds the 65535-byte frame payload that larger TCP writes are split at.
  EXPECT_EQ(run(s->Write(asio::buffer(big))).ec, tunnel::Errc::too_long);
  tun.CloseAll();
}

// A pending read must end with zero bytes and an error. The error is end of file when the server
// sends 103, and closed when the client closes.
TEST(Stream, ReadWaitsForTheEndAndNeverReturnsZeroBytesWithoutError) {
  Peer peer([](tcp::socket& s) {
    if (readHead(s).empty()) return;
    writeAll(s, k101);
    Frame f;
    while (readFrameSkipPad(s, f)) {
      if (f.cmd == 1) writeAll(s, frameBytes(1, f.id, ""));
      if (f.cmd == 2 && f.payload == "bye") writeAll(s, frameBytes(103, f.id, ""));
    }
  });
  Tunnel tun(testTimes(), tcpOpener());
  tun.SetCurrent(serverAt(peer.Addr()));
  for (bool byServer : {false, true}) {
    auto sink = std::make_shared<SinkConn>();
    auto [ec, s] = open(tun, sink);
    ASSERT_FALSE(ec);
    char buf[16];
    // The read runs on its own strand behind a future, so this thread can check that it is still
    // pending and then end the stream.
    auto reading = asio::co_spawn(core::Runtime::Get().NewStrand(), s->Read(asio::buffer(buf)),
                                  asio::use_future);
    EXPECT_EQ(reading.wait_for(100ms), std::future_status::timeout);
    if (byServer) {
      // The peer answers "bye" with a 103 for this stream.
      run(s->Write(asio::buffer(std::string("bye"))));
    } else {
      s->Close();
    }
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
    auto r = reading.get();
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(byServer ? core::IsEof(r.ec) : core::IsClosed(r.ec)) << r.ec.message();
    // Writing after the end fails and sends nothing.
    EXPECT_TRUE(core::IsClosed(run(s->Write(asio::buffer(std::string("late")))).ec));
    EXPECT_TRUE(sink->Closed());
  }
  tun.CloseAll();
}

// The echo peer refuses this destination. The open must fail at once with refused, on the existing
// session, which keeps no slot in use and leaves the caller's connection untouched.
TEST(Stream, RefusalReturnsAtOnceWithoutAnotherSession) {
  LogCapture log;
  Peer peer(echoScript);
  Tunnel tun(testTimes(), tcpOpener());
  tun.SetCurrent(serverAt(peer.Addr()));
  auto sink = std::make_shared<SinkConn>();
  auto [ec, s] = open(tun, sink, "refuse.test:443");
  EXPECT_EQ(ec, tunnel::Errc::refused);
  EXPECT_FALSE(s);
  EXPECT_FALSE(sink->Closed());
  EXPECT_EQ(peer.Accepted(), 1);
  EXPECT_NE(log.Text().find("refuse.test:443 server connect:no such host"), std::string::npos);
  EXPECT_EQ(tun.Impl().fastSessions().at(0)->getConnCount(), 0);
  tun.CloseAll();
}

// With four streams per session, nine opens take three sessions holding 4, 4 and 1 streams.
TEST(Stream, FourStreamsPerSessionThenANewOneAndRotatingIds) {
  Peer peer(echoScript);
  Tunnel tun(testTimes(), tcpOpener());
  tun.SetCurrent(serverAt(peer.Addr()));
  std::vector<core::ConnPtr> streams;
  for (int i = 0; i < 9; ++i) {
    auto [ec, s] = open(tun, std::make_shared<SinkConn>());
    ASSERT_FALSE(ec);
    streams.push_back(s);
  }
  auto sessions = tun.Impl().fastSessions();
  ASSERT_EQ(sessions.size(), 3u);
  std::multiset<int> counts;
  for (auto& s : sessions) counts.insert(s->getConnCount());
  EXPECT_EQ(counts, (std::multiset<int>{1, 4, 4}));
  tun.CloseAll();
}

// Allocates 31 slots, frees id 2, then fills the rest. This shows the counter wraps through 0
// before reusing the freed id, and that a 33rd allocation fails with all 32 ids (0..31) in use.
TEST(Stream, SlotIdsRotate) {
  Peer peer(echoScript);
  Tunnel tun(testTimes(), tcpOpener());
  tun.SetCurrent(serverAt(peer.Addr()));
  auto session = run(tun.Impl().newWebsocketConn());
  ASSERT_TRUE(session);
  std::vector<std::shared_ptr<tunnel::localConn>> streams;
  for (int i = 0; i < 31; ++i)
    streams.push_back(session->allocate(std::make_shared<SinkConn>(), "x:1", false));
  EXPECT_EQ(streams[0]->id, 1);
  EXPECT_EQ(streams[1]->id, 2);
  EXPECT_EQ(streams[30]->id, 31);
  streams[1]->recycleId();  // id 2 is free again
  // After 31 comes 0; the freed id only when the counter comes round to it.
  auto next = session->allocate(std::make_shared<SinkConn>(), "x:1", false);
  EXPECT_EQ(next->id, 0);
  auto again = session->allocate(std::make_shared<SinkConn>(), "x:1", false);
  EXPECT_EQ(again->id, 2);
  // 31 allocated, minus 1 freed, plus 2 more gives 32.
  EXPECT_EQ(session->getConnCount(), 32);
  EXPECT_EQ(session->allocate(std::make_shared<SinkConn>(), "x:1", false), nullptr);
  tun.CloseAll();
}

// The first connection takes the open request and drops without answering, and the second runs the
// echo script. The open must succeed on a new session without ending the caller's connection.
TEST(Stream, PendingOpenSurvivesItsSessionClosing) {
  LogCapture log;
  std::atomic<int> conns{0};
  Peer peer([&](tcp::socket& s) {
    if (++conns == 1) {
      // Takes the open request and drops the session without answering.
      if (readHead(s).empty()) return;
      writeAll(s, k101);
      Frame f;
      readFrameSkipPad(s, f);
      return;
    }
    echoScript(s);
  });
  Tunnel tun(testTimes(), tcpOpener());
  tun.SetCurrent(serverAt(peer.Addr()));
  auto sink = std::make_shared<SinkConn>();
  auto [ec, s] = open(tun, sink);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_FALSE(sink->Closed());
  // A second connection shows the open was retried on a new session.
  EXPECT_EQ(conns, 2);
  EXPECT_NE(log.Text().find("a.test:80 conn closed ["), std::string::npos) << log.Text();
  // The caller's connection works through the new session.
  run(s->Write(asio::buffer(std::string("ping"))));
  EXPECT_TRUE(sink->WaitData(4));
  tun.CloseAll();
}

// The first server answers only pings. After OpenWait (300 ms) the unanswered open moves that
// session to the slow list and retries on a new fast session.
TEST(Stream, UnansweredOpenMovesTheSessionToTheSlowListAndRetries) {
  LogCapture log;
  std::atomic<int> conns{0};
  Peer peer([&](tcp::socket& s) {
    if (++conns == 1) {
      if (readHead(s).empty()) return;
      writeAll(s, k101);
      Frame f;
      while (readFrameSkipPad(s, f)) {
        if (f.cmd == 5) writeAll(s, frameBytes(5, 0, ""));
      }
      return;
    }
    echoScript(s);
  });
  TunnelTimes t = testTimes();
  t.OpenWait = 300ms;
  Tunnel tun(t, tcpOpener());
  tun.SetCurrent(serverAt(peer.Addr()));
  auto [ec, s] = open(tun, std::make_shared<SinkConn>());
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(tun.SlowSessions(), 1u);
  EXPECT_EQ(tun.FastSessions(), 1u);
  EXPECT_NE(log.Text().find("a.test:80 server timeout [127.0.0.1:"), std::string::npos)
      << log.Text();
  EXPECT_NE(log.Text().find("] reconnecting... "), std::string::npos);
  tun.CloseAll();
}

TEST(Stream, WaitForASessionIsBounded) {
  // Nobody listens: every session opening fails.
  std::string addr;
  {
    // The peer is destroyed at the end of this block, so its address has no listener.
    Peer gone(echoScript);
    addr = gone.Addr();
  }
  TunnelTimes t = testTimes();
  t.SlotWait = 500ms;
  Tunnel tun(t, tcpOpener());
  tun.SetCurrent(serverAt(addr));
  auto sink = std::make_shared<SinkConn>();
  auto began = std::chrono::steady_clock::now();
  auto [ec, s] = open(tun, sink);
  // SlotWait bounds the search for a session, and after it the open gives up.
  EXPECT_EQ(ec, tunnel::Errc::gave_up);
  EXPECT_FALSE(s);
  EXPECT_FALSE(sink->Closed());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  // The failed attempts spent the budget, but reached no server: the tokens
  // come back after RetryOpen, not TokenReturn.
  EXPECT_EQ(tun.Impl().tokensAvailable(), 0);
  EXPECT_TRUE(
      eventually([&] { return tun.Impl().tokensAvailable() == tunnel::kSessionBudget; }, 3s));
}

// Without SetCurrent there is no server, and the open fails with no_server.
TEST(Stream, NoServerNoStream) {
  Tunnel tun(testTimes(), tcpOpener());
  EXPECT_EQ(tun.Current(), nullptr);
  auto [ec, s] = open(tun, std::make_shared<SinkConn>());
  EXPECT_EQ(ec, tunnel::Errc::no_server);
}

// Close and recycleId race on the same stream, 50 rounds over. The slot count must end at zero, so
// the slot is freed exactly once.
TEST(Stream, SlotFreedOnceWhenCloseAndRecycleRace) {
  Peer peer(echoScript);
  Tunnel tun(testTimes(), tcpOpener());
  tun.SetCurrent(serverAt(peer.Addr()));
  for (int round = 0; round < 50; ++round) {
    auto [ec, s] = open(tun, std::make_shared<SinkConn>());
    ASSERT_FALSE(ec);
    auto l = std::static_pointer_cast<tunnel::localConn>(s);
    std::atomic<int> ready{0};
    std::thread a([&] {
      ++ready;
      while (ready < 2) {
      }
      l->Close();
    });
    std::thread b([&] {
      ++ready;
      while (ready < 2) {
      }
      l->recycleId();
    });
    a.join();
    b.join();
    ASSERT_EQ(l->ws->getConnCount(), 0) << "round " << round;
  }
  tun.CloseAll();
}

// A default Tunnel has no server and no tokens. Each SetCurrent normalises the URL to host:port,
// with 443 added for https. Host is the fourth field when set, otherwise the URL host without IPv6
// brackets. The ping interval follows the Cdn field in the cases shown, and the budget resets to
// 15.
TEST(Current, RecordPingIntervalAndBudget) {
  Tunnel tun;
  EXPECT_EQ(tun.Current(), nullptr);
  EXPECT_EQ(tun.Impl().tokensAvailable(), 0);
  struct Case {
    tunnel::CdnInfo in;
    std::string url, host;
    std::chrono::seconds ping;
  };
  const Case cases[] = {
      {{"1", "A", "https://a.test:8443/ws", "", "1"}, "a.test:8443", "a.test", 45s},
      {{"2", "B", "https://b.test:443", "front.test", "2"}, "b.test:443", "front.test", 55s},
      {{"3", "C", "http://[2001:db8::1]:80", "", "8"}, "[2001:db8::1]:80", "2001:db8::1", 26s},
      {{"4", "D", "https://d.test", "", "7"}, "d.test:443", "d.test", 26s},
  };
  for (const auto& c : cases) {
    tun.SetCurrent(c.in);
    auto cur = tun.Current();
    ASSERT_TRUE(cur);
    EXPECT_EQ(cur->Id, c.in.Id);
    EXPECT_EQ(cur->Name, c.in.Name);
    EXPECT_EQ(cur->Url, c.url);
    EXPECT_EQ(cur->Host, c.host);
    EXPECT_EQ(cur->Cdn, c.in.Cdn);
    EXPECT_EQ(tun.Impl().PingInterval(), c.ping);
    EXPECT_EQ(tun.Impl().tokensAvailable(), 15);
  }
  tun.SetSessionQuery("7", "a&b");
  // The token value is percent-escaped, so & becomes %26.
  EXPECT_EQ(tun.SessionQuery(), "?id=7&token=a%26b");
}

// Setting the same server id keeps the sessions. A new id closes them, and by the time the
// stream's close runs, Current already returns the new server.
TEST(Current, NewServerIsPublishedBeforeOldSessionsClose) {
  Peer peer(echoScript);
  Tunnel tun(testTimes(), tcpOpener());
  tun.SetCurrent(serverAt(peer.Addr(), "s1"));
  auto sink = std::make_shared<SinkConn>();
  auto [ec, s] = open(tun, sink);
  ASSERT_FALSE(ec);
  auto kept = std::make_shared<SinkConn>();
  std::string seenAtClose;
  sink->onClose = [&] { seenAtClose = tun.Current()->Id; };
  // The same server again keeps its sessions; another closes them.
  tun.SetCurrent(serverAt(peer.Addr(), "s1"));
  EXPECT_FALSE(sink->Closed());
  tun.SetCurrent(serverAt(peer.Addr(), "s2"));
  EXPECT_TRUE(sink->Closed());
  EXPECT_EQ(seenAtClose, "s2");
  EXPECT_EQ(tun.FastSessions(), 0u);
  tun.CloseAll();
}

// Each open spends one token (15 → 14), which returns after TokenReturn (1500 ms) to the queue of
// the server that spent it. The s1 token returns at about 1500 ms and does not count toward s2.
// The s2 token, spent at about 700 ms, returns at about 2200 ms, bringing the count to 15.
TEST(Current, TokenGoesBackToTheQueueItCameFrom) {
  Peer peer(echoScript);
  TunnelTimes t = testTimes();
  t.TokenReturn = 1500ms;
  Tunnel tun(t, tcpOpener());
  tun.SetCurrent(serverAt(peer.Addr(), "s1"));
  ASSERT_FALSE(open(tun, std::make_shared<SinkConn>()).first);
  EXPECT_EQ(tun.Impl().tokensAvailable(), 14);
  std::this_thread::sleep_for(700ms);
  tun.SetCurrent(serverAt(peer.Addr(), "s2"));
  ASSERT_FALSE(open(tun, std::make_shared<SinkConn>()).first);
  EXPECT_EQ(tun.Impl().tokensAvailable(), 14);
  // The first server's token has come back by now, to its own queue: the
  // second server's budget is not topped up by it.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(tun.Impl().tokensAvailable(), 14);
  EXPECT_TRUE(eventually([&] { return tun.Impl().tokensAvailable() == 15; }, 3s));
  tun.CloseAll();
}

}  // namespace
