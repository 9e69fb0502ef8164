// Sessions against an in-process peer on loopback, with short times: the
// write path, the upgrade, the reader, the keep-alive and closing.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "common/log_capture.h"
#include "peer.h"
#include "tunnel/registry.h"
#include "util/process_info.h"

namespace {

using namespace tunneltest;
using tunnel::Tunnel;
using tunnel::TunnelTimes;

// Builds n deterministic bytes from the index and the seed, so every length in a test gets
// different content. The i >> 9 term shifts the pattern every 512 bytes. For example, i = 0 with
// seed 10 gives 170.
std::string patternText(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 9)) & 0xFF);
  return s;
}

// Opens a stream to `dest` and returns it (null on failure).
core::ConnPtr open(Tunnel& tun, std::shared_ptr<SinkConn> sink, std::string dest = "a.test:80",
                   bool udp = false) {
  // Runs the coroutine to completion on the calling thread. A failure is recorded as a non-fatal
  // expectation, and whatever connection came back is still returned.
  auto [ec, s] = run(tun.getProxyConnWs3(dest, udp, sink));
  EXPECT_FALSE(ec) << ec.message();
  return s;
}

// The peer answers each open request (command 1, other than on the padding id 100) and records
// every frame. This lets the test check both the sizes the client wrote and what the server
// decoded.
TEST(Session, WriteSizesPaddingAndPayloads) {
  std::mutex mu;
  std::vector<Frame> got;
  Peer peer([&](tcp::socket& s) {
    if (readHead(s).empty()) return;
    writeAll(s, k101);
    Frame f;
    while (readFrame(s, f)) {
      if (f.cmd == 1 && f.id != 100) writeAll(s, frameBytes(1, f.id, ""));
      std::lock_guard lock(mu);
      got.push_back(f);
    }
  });
  // The opener is given this holder and the test reaches the opener's recording connection through
  // it. That connection holds the sizes of the socket writes made for each stream Write.
  auto rec = std::make_shared<std::shared_ptr<RecordingConn>>();
  Tunnel tun(testTimes(), tcpOpener(rec));
  tun.SetCurrent(serverAt(peer.Addr()));
  auto sink = std::make_shared<SinkConn>();
  auto stream = open(tun, sink);
  ASSERT_TRUE(stream);

  const std::size_t lengths[] = {0, 10, 695, 696, 1024, 1025, 65535, 65536, 100000};
  std::string all;
  for (std::size_t len : lengths) {
    SCOPED_TRACE(len);
    (*rec)->ClearSizes();
    std::string data = patternText(len, static_cast<unsigned>(len));
    all += data;
    auto w = run(stream->Write(asio::buffer(data)));
    ASSERT_FALSE(w.ec);
    EXPECT_EQ(w.n, len);
    // Holds only the socket writes caused by this one Write, because the sizes are cleared just
    // before it.
    auto sizes = (*rec)->Sizes();
    // A short frame plus its padding frame totals (L+4) + (696+r-L+4) = 704 + r bytes. With r from
    // 0 to 499, that gives 704..1203.
    auto padded = [](std::size_t n) { return n >= 704 && n <= 1203; };
    // Below 696 bytes a write is padded. Up to 65535 bytes it is one frame with a 4-byte header.
    // 65536 bytes splits into 65535 + 4 = 65539 and a padded 1-byte rest. 100000 bytes gives 65539
    // and 100000 - 65535 + 4 = 34469.
    if (len < 696) {
      ASSERT_EQ(sizes.size(), 1u);
      EXPECT_TRUE(padded(sizes[0])) << sizes[0];
    } else if (len <= 65535) {
      EXPECT_EQ(sizes, std::vector<std::size_t>{len + 4});
    } else if (len == 65536) {
      ASSERT_EQ(sizes.size(), 2u);
      EXPECT_EQ(sizes[0], 65539u);
      EXPECT_TRUE(padded(sizes[1])) << sizes[1];
    } else {
      EXPECT_EQ(sizes, (std::vector<std::size_t>{65539, 34469}));
    }
  }
  // The client closes abortively: wait for everything to arrive first.
  auto received = [&] {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    // Counts only data frames (command 2) and leaves out the padding on id 100.
    for (auto& f : got) n += f.cmd == 2 && f.id != 100 ? f.payload.size() : 0;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return received() == all.size(); }));
  stream->Close();
  tun.CloseAll();
  // Waits for the single accepted connection's handler to return, so got is complete before it is
  // read.
  ASSERT_TRUE(peer.WaitFinished(1));
  // The peer's own decoding: data arrives whole and in order; every short
  // frame is followed by padding of 696 + r - L bytes, r below 500.
  std::string data;
  std::lock_guard lock(mu);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Frame& f = got[i];
    if (f.id == 100) continue;
    if (f.cmd == 2) data += f.payload;
    // Pings (command 5) are not padded. Every other short frame, open requests included, must be
    // followed at once by a padding frame.
    if (f.payload.size() < 696 && f.cmd != 5) {
      ASSERT_LT(i + 1, got.size());
      ASSERT_EQ(got[i + 1].id, 100);
      // For example, a 10-byte frame followed by 900 bytes of padding gives r = 900 + 10 - 696 =
      // 214.
      const long r = long(got[i + 1].payload.size()) + long(f.payload.size()) - 696;
      EXPECT_GE(r, 0);
      EXPECT_LT(r, 500);
    }
  }
  EXPECT_EQ(data.size(), all.size());
  EXPECT_TRUE(data == all);
}

// Eight streams each write six 100000-byte chunks from their own strand while pings run every 5
// ms. The peer rebuilds each stream by id and checks that nothing unexpected arrived.
TEST(Session, ConcurrentLargeWritesAndPingsArriveIntact) {
  std::mutex mu;
  // The key is unique because each stream's first 8 bytes are replaced by "stream-" plus one
  // digit, which is exactly 8 characters for ids 0..7.
  std::map<std::string, std::string> streams;  // first 8 bytes -> all data
  int pings = 0;
  bool garbage = false;
  Peer peer([&](tcp::socket& s) {
    if (readHead(s).empty()) return;
    writeAll(s, k101);
    std::map<int, std::string> byId;
    Frame f;
    while (readFrame(s, f)) {
      if (f.id == 100) continue;
      if (f.cmd == 1) {
        writeAll(s, frameBytes(1, f.id, ""));
      } else if (f.cmd == 2) {
        byId[f.id] += f.payload;
      } else if (f.cmd == 5) {
        std::lock_guard lock(mu);
        ++pings;
        writeAll(s, frameBytes(5, 0, ""));
      } else if (f.cmd != 4 || f.id > 31) {
        std::lock_guard lock(mu);
        garbage = true;
      }
    }
    std::lock_guard lock(mu);
    // Runs after the connection ends. Each connection's streams are merged into the shared map
    // under the lock.
    for (auto& [id, d] : byId) streams[d.substr(0, 8)] = d;
  });
  TunnelTimes t = testTimes();
  t.PingOther = 5ms;  // pings go out between the data frames
  t.PongWait = 5ms;
  Tunnel tun(t, tcpOpener());
  tun.SetCurrent(serverAt(peer.Addr()));
  constexpr int kStreams = 8, kChunks = 6;
  constexpr std::size_t kChunk = 100000;
  std::vector<std::future<bool>> writers;
  std::vector<std::string> expected(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    for (int k = 0; k < kChunks; ++k) {
      std::string chunk = patternText(kChunk, static_cast<unsigned>(i * 100 + k));
      if (k == 0) chunk.replace(0, 8, "stream-" + std::to_string(i));
      expected[i] += chunk;
    }
  }
  // Each writer opens its own stream and writes its six chunks in order. It returns false on the
  // first error.
  auto writer = [&tun, &expected](int i) -> asio::awaitable<bool> {
    auto [ec, s] = co_await tun.getProxyConnWs3("w.test:1", false, std::make_shared<SinkConn>());
    if (ec) co_return false;
    for (int k = 0; k < kChunks; ++k) {
      auto w = co_await s->Write(asio::buffer(expected[i].data() + k * kChunk, kChunk));
      if (w.ec) co_return false;
    }
    co_return true;
  };
  for (int i = 0; i < kStreams; ++i) {
    // A separate strand per writer lets the eight streams' frames interleave on the shared
    // sessions.
    writers.push_back(
        asio::co_spawn(core::Runtime::Get().NewStrand(), writer(i), asio::use_future));
  }
  for (auto& w : writers) EXPECT_TRUE(w.get());
  // The client closes abortively: let the last frames land first.
  std::this_thread::sleep_for(500ms);
  tun.CloseAll();
  // Waits for every accepted connection, since the streams may have been spread over several
  // sessions.
  ASSERT_TRUE(peer.WaitFinished(peer.Accepted()));
  std::lock_guard lock(mu);
  EXPECT_FALSE(garbage);
  EXPECT_GT(pings, 0);
  ASSERT_EQ(streams.size(), std::size_t(kStreams));
  for (int i = 0; i < kStreams; ++i) {
    auto it = streams.find(expected[i].substr(0, 8));
    ASSERT_NE(it, streams.end()) << i;
    EXPECT_TRUE(it->second == expected[i]) << "stream " << i << " got " << it->second.size();
  }
}

// Each case is one server answer to the upgrade. The test checks whether a session opens, whether
// it is listed as fast, and which log line appears. UpgradeRead bounds the whole answer at 300 ms.
TEST(Session, UpgradeAnswers) {
  struct Case {
    const char* name;
    std::function<void(tcp::socket&)> answer;
    bool opens;
    const char* log;
  };
  const Case cases[] = {
      {"101 byte by byte",
       [](tcp::socket& s) {
         s.set_option(tcp::no_delay(true));
         for (char c : k101) {
           writeAll(s, std::string(1, c));
           std::this_thread::sleep_for(1ms);
         }
       },
       true, ""},
      {"403",
       [](tcp::socket& s) { writeAll(s, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"); },
       false, "newConn badHeader:HTTP/1.1 403 Forbidden"},
      {"101 outside the status line",
       [](tcp::socket& s) {
         writeAll(s, "HTTP/1.1 200 OK\r\nX-Say: 101 Switching Protocols\r\n\r\n");
       },
       false, "newConn badHeader:HTTP/1.1 200 OK"},
      {"no blank line within the buffer",
       [](tcp::socket& s) { writeAll(s, std::string(70000, 'a')); }, false, "newConn start>buf"},
      {"silent", [](tcp::socket&) {}, false, "newConn Read:i/o timeout"},
      // Each read gets a byte well within the bound, but the whole answer
      // takes far longer: the bound is on the answer.
      {"101 trickled past the bound",
       [](tcp::socket& s) {
         s.set_option(tcp::no_delay(true));
         writeAll(s, "HTTP/1.1 101 Switching Protocols\r\nX-Pad: ");
         for (int i = 0; i < 40; ++i) {
           writeAll(s, "a");
           std::this_thread::sleep_for(50ms);
         }
         writeAll(s, "\r\n\r\n");
       },
       false, "newConn Read:i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Peer peer([&](tcp::socket& s) {
      if (readHead(s).empty()) return;
      c.answer(s);
      char b;
      readExact(s, &b, 1);  // until the client goes away
    });
    TunnelTimes t = testTimes();
    t.UpgradeRead = 300ms;
    Tunnel tun(t, tcpOpener());
    tun.SetCurrent(serverAt(peer.Addr()));
    // Opens a session directly, with no stream on it, so only the upgrade is exercised.
    auto session = run(tun.Impl().newWebsocketConn());
    EXPECT_EQ(session != nullptr, c.opens);
    EXPECT_EQ(tun.FastSessions(), c.opens ? 1u : 0u);
    // An empty expected log means the log is not checked for that case.
    if (*c.log) {
      EXPECT_NE(log.Text().find(c.log), std::string::npos) << log.Text();
    }
    tun.CloseAll();
  }
}

TEST(Session, FramesInTheSameReadAsTheAnswerAreRead) {
  std::mutex mu;
  std::set<int> closes;
  Peer peer([&](tcp::socket& s) {
    if (readHead(s).empty()) return;
    // The head and a data frame for an empty slot in one write: the client
    // must read the frame and answer it with a close request.
    writeAll(s, k101 + frameBytes(2, 5, "early"));
    // Collects the client's frames for one second. The handler then returns, which lets
    // WaitFinished(1) report it done.
    framesFor(s, 1000ms, [&](const Frame& f) {
      std::lock_guard lock(mu);
      if (f.cmd == 4) closes.insert(f.id);
    });
  });
  Tunnel tun(testTimes(), tcpOpener());
  tun.SetCurrent(serverAt(peer.Addr()));
  ASSERT_TRUE(run(tun.Impl().newWebsocketConn()));
  ASSERT_TRUE(peer.WaitFinished(1));
  std::lock_guard lock(mu);
  // Exactly one close request is expected, for slot 5, which carried the early frame.
  EXPECT_EQ(closes, std::set<int>{5});
  tun.CloseAll();
}

// Each case sends frames once stream 1 is open. The test then checks the close requests, whether
// the caller's connection ended, and the log, which must stay empty when no line is expected.
TEST(Session, ReaderHandlesEachFrame) {
  struct Case {
    const char* name;
    std::string frames;  // sent once stream 1 is open
    const char* log;     // expected in the run log ("" for nothing at all)
    bool streamEnds;
    std::set<int> closes;  // close requests the client sends
  };
  // Stream 1 is the first slot the new session allocates, so the 102/103 cases and the duplicate
  // answer all target the open stream.
  const Case cases[] = {
      {"pong with any id and payload", frameBytes(5, 9, "xyz"), "", false, {}},
      {"data for an empty slot", frameBytes(2, 9, "hi"), "", false, {9}},
      {"stream id 40", frameBytes(2, 40, "x"), "big id:40", false, {}},
      {"102 with text",
       frameBytes(102, 1, "reset by peer"),
       "a.test:80 read 102:reset by peer",
       true,
       {1}},
      {"102 without text", frameBytes(102, 1, ""), "", true, {1}},
      {"103 with text",
       frameBytes(103, 1, "broken pipe"),
       "a.test:80 write 103:broken pipe",
       true,
       {1}},
      {"103 without text", frameBytes(103, 1, ""), "", true, {1}},
      {"unknown command", frameBytes(77, 1, "?"), "readLoop cmd:77", false, {}},
      {"padding, whatever its command",
       frameBytes(2, 100, "pad") + frameBytes(5, 100, ""),
       "",
       false,
       {}},
      {"second answer ignored", frameBytes(1, 1, "late reason"), "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::mutex mu;
    std::set<int> closes;
    int closeFrames = 0;
    std::atomic<bool> collected{false}, release{false};
    Peer peer([&](tcp::socket& s) {
      if (readHead(s).empty()) return;
      writeAll(s, k101);
      Frame f;
      // The first non-padding frame must be the open request. Otherwise the handler returns and
      // the case's expectations fail.
      if (!readFrameSkipPad(s, f) || f.cmd != 1) return;
      writeAll(s, frameBytes(1, f.id, ""));
      writeAll(s, c.frames);
      framesFor(s, 500ms, [&](const Frame& g) {
        std::lock_guard lock(mu);
        if (g.cmd == 4) {
          closes.insert(g.id);
          ++closeFrames;
        }
      });
      // Stay connected until the test has looked, so that no end of stream
      // adds to the log.
      collected = true;
      while (!release) std::this_thread::sleep_for(5ms);
    });
    Tunnel tun(testTimes(), tcpOpener());
    tun.SetCurrent(serverAt(peer.Addr()));
    auto sink = std::make_shared<SinkConn>();
    auto stream = open(tun, sink);
    EXPECT_TRUE(stream);
    EXPECT_TRUE(eventually([&] { return collected.load(); }));
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(closes, c.closes);
      // Comparing the frame count with the set size also rules out duplicate close requests for
      // the same id.
      EXPECT_EQ(closeFrames, static_cast<int>(c.closes.size()));
    }
    EXPECT_EQ(sink->Closed(), c.streamEnds);
    if (*c.log) {
      EXPECT_NE(log.Text().find(c.log), std::string::npos) << log.Text();
    } else {
      EXPECT_EQ(log.Text(), "");
    }
    release = true;
    tun.CloseAll();
  }
}

// A server that floods the session with frames the client does not know
// fills no disk: a few lines a second, each short.
TEST(Session, AFloodOfBadFramesLeavesAFewShortLines) {
  // Sends 20 bursts of 1000 × 3 bad frames: an unknown command with 300 bytes, data for slot 200,
  // and a 103 with 4000 bytes of text for a slot other than the open one.
  LogCapture log;
  std::atomic<bool> sent{false}, release{false};
  Peer peer([&](tcp::socket& s) {
    if (readHead(s).empty()) return;
    writeAll(s, k101);
    Frame f;
    if (!readFrameSkipPad(s, f) || f.cmd != 1) return;
    writeAll(s, frameBytes(1, f.id, ""));
    std::string burst;
    for (int i = 0; i < 1000; ++i) {
      burst += frameBytes(77, 1, std::string(300, 'x'));
      burst += frameBytes(2, 200, "x");
      // Aims the 103 at a slot that is not the open stream, so the stream itself stays open.
      burst += frameBytes(103, f.id == 1 ? 2 : 1, std::string(4000, 'y'));
    }
    for (int round = 0; round < 20; ++round) writeAll(s, burst);
    sent = true;
    while (!release) std::this_thread::sleep_for(5ms);
  });
  Tunnel tun(testTimes(), tcpOpener());
  tun.SetCurrent(serverAt(peer.Addr()));
  auto sink = std::make_shared<SinkConn>();
  auto stream = open(tun, sink);
  EXPECT_TRUE(stream);
  EXPECT_TRUE(eventually([&] { return sent.load(); }));
  // Gives the reader time to work through the backlog before the log is counted.
  std::this_thread::sleep_for(300ms);
  std::string text = log.Text();
  std::size_t lines = std::count(text.begin(), text.end(), '\n');
  // 60,000 bad frames; five lines a kind a second.
  EXPECT_LE(lines, 40u) << text.substr(0, 2000);
  // The average line must stay at or below 300 bytes, so the 300- and 4000-byte payloads are not
  // copied into the log whole.
  EXPECT_LE(text.size(), lines * 300) << text.substr(0, 2000);
  release = true;
  tun.CloseAll();
}

// For about 600 ms both sides send a data frame every 10 ms, and PingOther is 150 ms. No ping may
// be sent then, and one must follow once the traffic stops.
TEST(KeepAlive, NoPingWhileBothDirectionsAreBusyThenPings) {
  std::atomic<int> pingsBusy{0}, pingsQuiet{0};
  std::atomic<bool> busy{true};
  Peer peer([&](tcp::socket& s) {
    if (readHead(s).empty()) return;
    writeAll(s, k101);
    Frame f;
    if (!readFrameSkipPad(s, f)) return;
    writeAll(s, frameBytes(1, f.id, ""));
    // Writing from its own thread lets the peer keep sending while the loop below reads.
    std::thread sender([&s, &busy, id = f.id] {
      while (busy) {
        writeAll(s, frameBytes(2, id, "tick"));
        std::this_thread::sleep_for(10ms);
      }
    });
    while (readFrameSkipPad(s, f)) {
      if (f.cmd == 5) (busy ? pingsBusy : pingsQuiet)++;
    }
    // The test clears busy before CloseAll, so the sender loop ends and this join returns.
    sender.join();
  });
  TunnelTimes t = testTimes();
  t.PingOther = 150ms;
  t.PongWait = 20ms;
  Tunnel tun(t, tcpOpener());
  tun.SetCurrent(serverAt(peer.Addr()));
  auto sink = std::make_shared<SinkConn>();
  auto stream = open(tun, sink);
  ASSERT_TRUE(stream);
  for (int i = 0; i < 60; ++i) {
    run(stream->Write(asio::buffer("tock", 4)));
    std::this_thread::sleep_for(10ms);
  }
  busy = false;
  EXPECT_TRUE(eventually([&] { return pingsQuiet > 0; }, 3s));
  EXPECT_EQ(pingsBusy, 0);
  tun.CloseAll();
}

TEST(KeepAlive, IdleSessionWithoutStreamsCloses) {
  Peer peer(echoScript);
  TunnelTimes t = testTimes();
  t.PingOther = 50ms;
  t.PongWait = 10ms;
  t.IdleNoStreams = 400ms;
  Tunnel tun(t, tcpOpener());
  tun.SetCurrent(serverAt(peer.Addr()));
  const auto began = std::chrono::steady_clock::now();
  auto session = run(tun.Impl().newWebsocketConn());
  ASSERT_TRUE(session);
  // With a stream it would stay: here nothing is carried, so it goes once
  // both directions have been quiet long enough (pongs do not count).
  ASSERT_TRUE(eventually([&] { return session->closed(); }, 5s));
  // The session must not close before IdleNoStreams (400 ms) has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 400ms);
  EXPECT_EQ(tun.FastSessions(), 0u);
  EXPECT_TRUE(peer.WaitFinished(1));
}

// One open stream keeps the session fast through 800 ms, four times the 200 ms idle limit.
TEST(KeepAlive, SessionWithStreamsOutlivesTheIdleLimit) {
  Peer peer(echoScript);
  TunnelTimes t = testTimes();
  t.PingOther = 50ms;
  t.PongWait = 10ms;
  t.IdleNoStreams = 200ms;
  Tunnel tun(t, tcpOpener());
  tun.SetCurrent(serverAt(peer.Addr()));
  auto stream = open(tun, std::make_shared<SinkConn>());
  ASSERT_TRUE(stream);
  // Idle time passes with the stream open and no traffic on it.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(tun.FastSessions(), 1u);
  tun.CloseAll();
}

// The peer never answers pings. With a stream, the session must move to the slow list and be
// marked blocking, while both it and its stream stay open. Without streams, it must close and
// leave both lists.
TEST(KeepAlive, MissedPong) {
  for (bool withStream : {true, false}) {
    SCOPED_TRACE(withStream ? "with a stream" : "without streams");
    Peer peer(neverPongScript);
    TunnelTimes t = testTimes();
    t.PingOther = 50ms;
    t.PongWait = 20ms;
    t.PongPoll = 10ms;
    t.PongPolls = 3;
    // Not lost while this looks (LostSession covers the limit).
    t.PongRounds = 1000;
    Tunnel tun(t, tcpOpener());
    tun.SetCurrent(serverAt(peer.Addr()));
    auto sink = std::make_shared<SinkConn>();
    core::ConnPtr stream;
    std::shared_ptr<tunnel::websocketConn> session;
    if (withStream) {
      stream = open(tun, sink);
      ASSERT_TRUE(stream);
      // Taken while the session is still in the fast list, because it leaves that list when it is
      // moved.
      session = tun.Impl().fastSessions().at(0);
      // Moved to the slow list, still carrying its stream.
      EXPECT_TRUE(
          eventually([&] { return tun.SlowSessions() == 1 && tun.FastSessions() == 0; }, 5s));
      EXPECT_TRUE(session->blocking);
      EXPECT_FALSE(sink->Closed());
      EXPECT_FALSE(session->closed());
    } else {
      session = run(tun.Impl().newWebsocketConn());
      ASSERT_TRUE(session);
      EXPECT_TRUE(eventually([&] { return session->closed(); }, 5s));
      EXPECT_EQ(tun.FastSessions() + tun.SlowSessions(), 0u);
    }
    tun.CloseAll();
  }
}

// Three threads close the same session at once, ten rounds over. Each stream on it must end, its
// slot count must fall to zero, and it must leave the fast list.
TEST(Session, CloseFromThreeTasksAtOnce) {
  Peer peer(echoScript);
  Tunnel tun(testTimes(), tcpOpener());
  tun.SetCurrent(serverAt(peer.Addr()));
  for (int round = 0; round < 10; ++round) {
    std::vector<std::shared_ptr<SinkConn>> sinks;
    std::vector<core::ConnPtr> streams;
    for (int i = 0; i < 3; ++i) {
      sinks.push_back(std::make_shared<SinkConn>());
      streams.push_back(open(tun, sinks.back()));
      ASSERT_TRUE(streams.back());
    }
    // The stream returned is treated as a localConn to reach the session it was placed on.
    auto session = static_cast<tunnel::localConn*>(streams[0].get())->ws;
    std::atomic<int> ready{0};
    std::vector<std::thread> closers;
    for (int i = 0; i < 3; ++i) {
      closers.emplace_back([&] {
        ++ready;
        // Spins until all three threads are running, so the Close calls overlap as much as
        // possible.
        while (ready < 3) {
        }
        session->Close();
      });
    }
    for (auto& c : closers) c.join();
    // Only the streams placed on the closed session are checked, because another stream may be on
    // a different session.
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (static_cast<tunnel::localConn*>(streams[i].get())->ws == session) {
        EXPECT_TRUE(sinks[i]->Closed());
      }
    }
    EXPECT_EQ(session->getConnCount(), 0);
    EXPECT_FALSE(tun.Impl().inFast(session.get()));
    tun.CloseAll();
    EXPECT_EQ(tun.FastSessions() + tun.SlowSessions(), 0u);
  }
}

// Four threads race to move the same session. Exactly one call may report the move, which leaves
// one slow session and two fast ones.
TEST(Session, MoveToSlowOnceWhenTwoCallersRace) {
  Peer peer(echoScript);
  Tunnel tun(testTimes(), tcpOpener());
  tun.SetCurrent(serverAt(peer.Addr()));
  for (int round = 0; round < 10; ++round) {
    std::vector<std::shared_ptr<tunnel::websocketConn>> sessions;
    for (int i = 0; i < 3; ++i) sessions.push_back(run(tun.Impl().newWebsocketConn()));
    std::atomic<int> moved{0}, ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        ++ready;
        while (ready < 4) {
        }
        if (sessions[1]->moveToSlow()) ++moved;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(moved, 1);
    EXPECT_EQ(tun.SlowSessions(), 1u);
    EXPECT_EQ(tun.FastSessions(), 2u);
    tun.CloseAll();
    EXPECT_EQ(tun.FastSessions() + tun.SlowSessions(), 0u);
  }
}

}  // namespace
