// Streams of one session stay apart: a stream whose application stops
// reading holds up nobody else, and frames for an id the client has let go
// reach no other stream and draw one close request, not one per frame.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "common/log_capture.h"
#include "peer.h"
#include "tunnel/registry.h"

namespace {

using namespace tunneltest;
using tunnel::Tunnel;

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed + (i >> 11)) & 0xFF);
  return s;
}

// Counts the close requests (command 4) the client sent, by stream id.
struct Closes {
  std::mutex mu;
  std::map<int, int> byId;
  void add(int id) {
    std::lock_guard lock(mu);
    ++byId[id];
  }
  int of(int id) {
    std::lock_guard lock(mu);
    return byId.count(id) ? byId[id] : 0;
  }
  std::map<int, int> all() {
    std::lock_guard lock(mu);
    return byId;
  }
};

TEST(Isolation, AStalledStreamIsResetAloneAndItsSiblingCompletes) {
  LogCapture log;
  constexpr std::size_t kFrame = 60000;
  constexpr int kFrames = 140;  // 8.4 MB each way: twice the stalled stream's queue
  const std::string sibData = pattern(kFrame * kFrames, 3);
  Closes closes;
  std::atomic<bool> sent{false};
  Peer peer([&](tcp::socket& s) {
    if (readHead(s).empty()) return;
    writeAll(s, k101);
    std::map<std::string, int> ids;
    Frame f;
    while (ids.size() < 2 && readFrameSkipPad(s, f)) {
      if (f.cmd != 1) continue;
      ids[f.payload] = f.id;
      writeAll(s, frameBytes(1, f.id, ""));
    }
    if (ids.size() < 2) return;
    // Reads the client's frames while sending, so that its close requests
    // never hold up its own writes.
    std::thread reader([&] {
      Frame g;
      while (readFrameSkipPad(s, g)) {
        if (g.cmd == 4) closes.add(g.id);
      }
    });
    const std::string junk = pattern(kFrame, 9);
    for (int i = 0; i < kFrames; ++i) {
      writeAll(s, frameBytes(2, ids["stall.test:1"], junk) +
                      frameBytes(2, ids["sib.test:1"], sibData.substr(i * kFrame, kFrame)));
    }
    sent = true;
    reader.join();
  });
  Tunnel tun(testTimes(), tcpOpener());
  tun.SetCurrent(serverAt(peer.Addr()));
  AppLink stalled;
  auto [e1, stallStream] = run(tun.getProxyConnWs3("stall.test:1", false, stalled.local));
  ASSERT_FALSE(e1) << e1.message();
  auto sink = std::make_shared<SinkConn>();
  auto [e2, sibStream] = run(tun.getProxyConnWs3("sib.test:1", false, sink));
  ASSERT_FALSE(e2) << e2.message();
  auto* stallConn = static_cast<tunnel::localConn*>(stallStream.get());
  auto* sibConn = static_cast<tunnel::localConn*>(sibStream.get());
  ASSERT_EQ(stallConn->ws, sibConn->ws) << "both streams must share one session";

  // The sibling gets all of its data although the other stream is not read.
  EXPECT_TRUE(sink->WaitData(sibData.size(), 10s)) << sink->Data().size() << " bytes arrived";
  EXPECT_TRUE(sink->Data() == sibData);
  EXPECT_TRUE(eventually([&] { return sent.load(); }));
  // The stalled stream was ended on its own, with one close request; the
  // sibling and the session go on.
  EXPECT_TRUE(eventually([&] { return closes.of(stallConn->id) == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(closes.all(), (std::map<int, int>{{stallConn->id, 1}}));
  EXPECT_TRUE(stallConn->closed());
  EXPECT_FALSE(sibConn->closed());
  EXPECT_FALSE(sink->Closed());
  EXPECT_FALSE(sibConn->ws->closed());
  EXPECT_NE(log.Text().find("stall.test:1"), std::string::npos) << log.Text();
  auto w = run(sibStream->Write(asio::buffer(std::string("still here"))));
  EXPECT_FALSE(w.ec);

  // The application sees a reset, not a clean end, after what had reached
  // its socket.
  tun.CloseAll();
  boost::system::error_code ec;
  std::size_t got = 0;
  char buf[65536];
  while (!ec) got += stalled.app.read_some(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::connection_reset) << ec.message() << " after " << got << " bytes";
}

// An application that takes each write a little late: slower than the
// server sends, but never stopped.
class SlowConn final : public core::Conn {
 public:
  asio::awaitable<core::IoResult> Read(asio::mutable_buffer) override {
    co_return core::IoResult{core::Errc::closed, 0};
  }
  asio::awaitable<core::IoResult> Write(asio::const_buffer b) override {
    asio::steady_timer t(co_await asio::this_coro::executor, 3ms);
    co_await t.async_wait(asio::use_awaitable);
    std::lock_guard lock(mu_);
    if (closed_) co_return core::IoResult{core::Errc::closed, 0};
    data_.append(static_cast<const char*>(b.data()), b.size());
    co_return core::IoResult{{}, b.size()};
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  core::Endpoint LocalAddr() const override { return {}; }
  core::Endpoint RemoteAddr() const override { return {}; }
  void SetReadDeadline(core::Deadline) override {}
  void SetWriteDeadline(core::Deadline) override {}
  std::size_t Size() {
    std::lock_guard lock(mu_);
    return data_.size();
  }
  std::string Data() {
    std::lock_guard lock(mu_);
    return data_;
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::string data_;
  bool closed_ = false;
};

// Far more than the queue holds, sent at once to an application that keeps
// reading but more slowly: it is slowed down, not cut off.
TEST(Isolation, ASlowApplicationIsSlowedDownNotReset) {
  LogCapture log;
  const std::string data = pattern(3 * tunnel::kStreamQueueBytes, 5);
  Closes closes;
  Peer peer([&](tcp::socket& s) {
    if (readHead(s).empty()) return;
    writeAll(s, k101);
    Frame f;
    if (!readFrameSkipPad(s, f) || f.cmd != 1) return;
    writeAll(s, frameBytes(1, f.id, ""));
    std::thread reader([&] {
      Frame g;
      while (readFrameSkipPad(s, g)) {
        if (g.cmd == 4) closes.add(g.id);
      }
    });
    for (std::size_t off = 0; off < data.size(); off += 65535) {
      writeAll(s, frameBytes(2, f.id, data.substr(off, 65535)));
    }
    reader.join();
  });
  Tunnel tun(testTimes(), tcpOpener());
  tun.SetCurrent(serverAt(peer.Addr()));
  auto slow = std::make_shared<SlowConn>();
  auto [ec, stream] = run(tun.getProxyConnWs3("slow.test:1", false, slow));
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(eventually([&] { return slow->Size() >= data.size() || slow->Closed(); }, 20s));
  EXPECT_FALSE(slow->Closed());
  EXPECT_TRUE(slow->Data() == data) << slow->Size() << " of " << data.size() << " bytes";
  EXPECT_EQ(closes.all(), (std::map<int, int>{}));
  EXPECT_EQ(log.Text().find("receive queue full"), std::string::npos) << log.Text();
  tun.CloseAll();
}

// The server sends data for the id of a stream the client closed, before
// each answer to the client's next open requests (as a server does that sent
// it before it read the close). None of it reaches the new streams, however
// many are opened on that session, and it draws no close request beyond the
// one the closing stream sent.
TEST(Isolation, LateFramesForAClosedIdReachNoOtherStream) {
  Closes closes;
  std::atomic<int> oldId{-1};
  Peer peer([&](tcp::socket& s) {
    if (readHead(s).empty()) return;
    writeAll(s, k101);
    Frame f;
    while (readFrameSkipPad(s, f)) {
      if (f.cmd == 4) {
        closes.add(f.id);
      } else if (f.cmd == 1) {
        if (f.payload == "old.test:1") oldId = f.id;
        std::string out;
        if (f.payload != "old.test:1" && oldId >= 0) out = frameBytes(2, oldId, "LATE");
        writeAll(s, out + frameBytes(1, f.id, ""));
      } else if (f.cmd == 5) {
        writeAll(s, frameBytes(5, 0, ""));
      }
    }
  });
  Tunnel tun(testTimes(), tcpOpener());
  tun.SetCurrent(serverAt(peer.Addr()));
  auto oldSink = std::make_shared<SinkConn>();
  auto [ec, old] = run(tun.getProxyConnWs3("old.test:1", false, oldSink));
  ASSERT_FALSE(ec) << ec.message();
  auto session = static_cast<tunnel::localConn*>(old.get())->ws;
  const int id = static_cast<tunnel::localConn*>(old.get())->id;
  old->Close();
  ASSERT_TRUE(eventually([&] { return closes.of(id) == 1; }));

  // Opens on this session until it has no free id: the counter comes round
  // to the closed id after 31 more.
  std::vector<std::shared_ptr<SinkConn>> sinks;
  std::vector<std::shared_ptr<tunnel::localConn>> streams;
  for (int i = 0; i < tunnel::kSlots; ++i) {
    auto sink = std::make_shared<SinkConn>();
    auto s = session->allocate(sink, "new.test:1", false);
    if (!s) break;
    auto [opened, final] = run(s->connect(false));
    ASSERT_TRUE(opened) << "stream " << i;
    sinks.push_back(sink);
    streams.push_back(s);
  }
  std::this_thread::sleep_for(300ms);
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    EXPECT_EQ(sinks[i]->Data(), "") << "stream " << i << " on id " << int(streams[i]->id);
  }
  EXPECT_EQ(closes.of(id), 1);
  EXPECT_EQ(oldSink->Data(), "");
  tun.CloseAll();
}

// Data for an id the client does not hold draws one close request, however
// many frames come: for an id never used, and for the id of a stream the
// client closed (whose own close request is that one).
TEST(Isolation, DataForAClosedIdDrawsOneCloseRequest) {
  for (bool wasOpen : {false, true}) {
    SCOPED_TRACE(wasOpen ? "closed by the client" : "never opened");
    Closes closes;
    std::atomic<int> target{-1};
    std::atomic<bool> done{false};
    Peer peer([&](tcp::socket& s) {
      if (readHead(s).empty()) return;
      writeAll(s, k101);
      std::thread reader([&] {
        Frame f;
        while (readFrameSkipPad(s, f)) {
          if (f.cmd == 1) {
            writeAll(s, frameBytes(1, f.id, ""));
            if (!wasOpen) target = 9;
          }
          if (f.cmd == 4) {
            closes.add(f.id);
            if (wasOpen) target = f.id;
          }
        }
      });
      while (target < 0) std::this_thread::sleep_for(2ms);
      // One frame at a time, so that the client's replies cannot merge.
      for (int i = 0; i < 40; ++i) {
        writeAll(s, frameBytes(2, target, "stray"));
        std::this_thread::sleep_for(3ms);
      }
      done = true;
      reader.join();
    });
    Tunnel tun(testTimes(), tcpOpener());
    tun.SetCurrent(serverAt(peer.Addr()));
    auto [ec, s] = run(tun.getProxyConnWs3("a.test:80", false, std::make_shared<SinkConn>()));
    ASSERT_FALSE(ec);
    if (wasOpen) s->Close();
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(closes.of(target), 1);
    tun.CloseAll();
  }
}

}  // namespace

namespace {

// After a network change only the sessions that leave from a source address
// that is gone end: their streams are reset, and the next stream opens a
// new session.
TEST(Isolation, SessionsFromAGoneSourceEndAndNewStreamsOpenNewOnes) {
  Peer peer([](tcp::socket& s) {
    if (readHead(s).empty()) return;
    writeAll(s, k101);
    Frame f;
    while (readFrameSkipPad(s, f)) {
      if (f.cmd == 1) writeAll(s, frameBytes(1, f.id, ""));
    }
  });
  Tunnel tun(testTimes(), tcpOpener());
  tun.SetCurrent(serverAt(peer.Addr()));
  AppLink app;
  auto [e1, stream] = run(tun.getProxyConnWs3("a.test:1", false, app.local));
  ASSERT_FALSE(e1) << e1.message();
  auto* conn = static_cast<tunnel::localConn*>(stream.get());
  using Addrs = std::vector<asio::ip::address>;
  const auto loopback = asio::ip::make_address("127.0.0.1");

  // Its source is still there (in either form), or nothing changed.
  EXPECT_EQ(tun.CloseSessionsNotFrom(Addrs{loopback}), 0u);
  EXPECT_EQ(tun.CloseSessionsNotFrom(Addrs{asio::ip::make_address("::ffff:127.0.0.1")}), 0u);
  EXPECT_FALSE(conn->ws->closed());

  // Gone: the session ends and the application sees a reset.
  EXPECT_EQ(tun.CloseSessionsNotFrom(
                Addrs{asio::ip::make_address("10.0.0.9"), asio::ip::make_address("2001:db8::9")}),
            1u);
  EXPECT_TRUE(conn->ws->closed());
  EXPECT_EQ(tun.FastSessions() + tun.SlowSessions(), 0u);
  boost::system::error_code ec;
  char buf[64];
  while (!ec) app.app.read_some(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
  EXPECT_EQ(tun.CloseSessionsNotFrom(Addrs{}), 0u);  // nothing left to end

  AppLink again;
  auto [e2, next] = run(tun.getProxyConnWs3("a.test:1", false, again.local));
  ASSERT_FALSE(e2) << e2.message();
  EXPECT_NE(static_cast<tunnel::localConn*>(next.get())->ws, conn->ws);
  EXPECT_EQ(peer.Accepted(), 2);
  tun.CloseAll();
}

}  // namespace
