// TUN mode's UDP path on a scripted device: its flow table, what reaches a
// flow and what goes back, what outside datagrams may leave behind, and
// forwarding to a real socket on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "capture/datagram.h"
#include "capture/direct_udp_conn.h"
#include "capture/packet_dispatcher.h"
#include "capture/udp_flow_table.h"
#include "core/error.h"
#include "core/runtime.h"
#include "fake_device.h"
#include "packet_builder.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tun2socks::kProtoUDP;

tun2socks::FlowKey key(const char* src, std::uint16_t sport, const char* dst, std::uint16_t dport) {
  tun2socks::FlowKey k;
  k.proto = kProtoUDP;
  k.src = {tun2socks::IpAddr::FromAsio(asio::ip::make_address(src)), sport};
  k.dst = {tun2socks::IpAddr::FromAsio(asio::ip::make_address(dst)), dport};
  return k;
}

TEST(UdpFlowTableTest, EachKeyItsOwnFlowWithinCapacity) {
  struct Flow {
    int id;
  };
  // Keys that differ in one part each: all distinct flows.
  const tun2socks::FlowKey keys[] = {
      key("10.0.0.2", 5000, "198.51.100.7", 53),
      key("10.0.0.2", 5001, "198.51.100.7", 53),
      key("10.0.0.2", 5000, "198.51.100.7", 54),
      key("10.0.0.3", 5000, "198.51.100.7", 53),
      key("10.0.0.2", 5000, "198.51.100.8", 53),
      key("2001:db8::2", 5000, "2001:db8::7", 53),
      key("::ffff:10.0.0.2", 5000, "::ffff:198.51.100.7", 53),
  };
  constexpr std::size_t kCount = std::size(keys);
  // The capacity is exactly kCount (7), so once the loop has inserted every key the table is full
  // and an eighth key is refused.
  tun2socks::UdpFlowTable<Flow> table(kCount);
  std::vector<std::shared_ptr<Flow>> flows;
  for (std::size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    // Finding nothing before the insert shows that this key matches none of the keys inserted
    // before it.
    EXPECT_EQ(table.Find(keys[i]), nullptr);
    flows.push_back(std::make_shared<Flow>(Flow{static_cast<int>(i)}));
    EXPECT_TRUE(table.Insert(keys[i], flows.back()));
    // The refused second insert must leave the first flow in place, which the check below confirms
    // for every key.
    EXPECT_FALSE(table.Insert(keys[i], std::make_shared<Flow>(Flow{-1})));  // the key has one
  }
  for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ(table.Find(keys[i]), flows[i]);
  EXPECT_TRUE(table.Full());

  const auto extra = key("10.0.0.9", 1, "198.51.100.7", 53);
  EXPECT_FALSE(table.Insert(extra, std::make_shared<Flow>(Flow{99})));  // full
  EXPECT_EQ(table.Find(extra), nullptr);

  // Only the flow itself takes its key out: a late end of an old flow leaves
  // the key's new flow alone.
  EXPECT_FALSE(table.Remove(keys[0], flows[1].get()));
  // Remove succeeds only when the stored flow is this very pointer. A second call returns false
  // because the key is already gone.
  EXPECT_TRUE(table.Remove(keys[0], flows[0].get()));
  EXPECT_FALSE(table.Remove(keys[0], flows[0].get()));
  auto renewed = std::make_shared<Flow>(Flow{100});
  EXPECT_TRUE(table.Insert(keys[0], renewed));
  // After the reinsert, the old flow's pointer no longer matches what is stored, so the stale
  // Remove leaves the renewed flow alone.
  EXPECT_FALSE(table.Remove(keys[0], flows[0].get()));
  EXPECT_EQ(table.Find(keys[0]), renewed);

  // Clear returns the flows it took out: one was removed and one reinserted, so the count is again
  // kCount (7).
  EXPECT_EQ(table.Clear().size(), kCount);
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.Find(keys[3]), nullptr);
}

// A capture on a scripted device whose UDP handler the test gives.
struct Scripted {
  std::shared_ptr<testdev::FakeDevice> dev = std::make_shared<testdev::FakeDevice>();
  std::shared_ptr<iobased::Endpoint> ep;
  std::shared_ptr<tun2socks::PacketDispatcher> capture;

  // maxFlows becomes the capture's UDP flow capacity. hdrSize is the per-frame header length set
  // on the fake device, and Inject must be given the same length.
  Scripted(tun2socks::UdpHandler onUdp, std::size_t hdrSize = 0, std::size_t maxFlows = 16384) {
    // Called only for its effect, so the process runtime is got before the endpoint and capture
    // are made.
    core::Runtime::Get();
    dev->hdrSize = hdrSize;
    auto [eerr, e] = iobased::Endpoint::New(dev, 1500, 0);
    EXPECT_FALSE(eerr);
    ep = e;
    tun2socks::CaptureOptions opts;
    opts.udpFlows = maxFlows;
    opts.handlers = std::make_shared<const tun2socks::Handlers>(
        tun2socks::Handlers{.tcp = {}, .udp = std::move(onUdp)});
    auto [serr, c] = tun2socks::OpenCapture(ep, opts);
    EXPECT_FALSE(serr) << serr.message();
    capture = c;
  }
  // The check allows for OpenCapture having failed and left capture null. The device is closed
  // after the capture, and the endpoint is waited on last.
  ~Scripted() {
    if (capture) capture->Close();
    dev->Close();
    ep->Wait();
  }
  // Prepends hdrSize zero bytes as the device header, so frames match a device opened with that
  // header size.
  void Inject(std::vector<std::byte> packet, std::size_t hdrSize = 0) {
    packet.insert(packet.begin(), hdrSize, std::byte{0});
    dev->Inject(std::move(packet));
  }
};

// Describes a plain UDP packet for testpkt::Build, with the remaining fields left at 0 and false.
testpkt::Desc udp(const char* src, std::uint16_t sport, const char* dst, std::uint16_t dport,
                  std::string payload) {
  return {kProtoUDP, src, sport, dst, dport, 0, std::move(payload), false};
}

// Records what a test's handlers saw, under one lock.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<std::string>> byFlow;  // "local|remote" -> datagrams
  // Keyed "idle" or "closed" by the forwarding test, holding the error code each forwarding ended
  // with.
  std::map<std::string, std::error_code> ends;
  // Counts handler starts, which is one per flow the capture created.
  int flows = 0;

  void Datagram(const core::ConnPtr& c, std::string d) {
    std::lock_guard lock(mu);
    byFlow[c->LocalAddr().String() + "|" + c->RemoteAddr().String()].push_back(std::move(d));
    cv.notify_all();
  }
  template <class Pred>
  bool WaitFor(Pred p) {
    std::unique_lock lock(mu);
    // Returns the predicate's value when the wait ends, so a 10 s timeout yields false and the
    // ASSERT fails instead of hanging.
    return cv.wait_for(lock, 10s, p);
  }
};

// Any read error, such as the 5 s deadline or the flow's close, becomes an empty string. Handlers
// take that as the end of the flow, so an empty datagram would end their loop too.
asio::awaitable<std::string> readText(const core::ConnPtr& c) {
  char buf[2048];
  c->SetReadDeadline(core::SteadyClock::now() + 5s);
  auto r = co_await c->Read(asio::buffer(buf));
  co_return r.ec ? std::string() : std::string(buf, r.n);
}

TEST(TunUdpTest, DatagramsReachTheirFlowAndRepliesComeFromTheDestination) {
  struct Case {
    const char* name;
    const char* app;
    const char* dst;
    std::size_t hdrSize;  // with a virtio-net header the device completes the checksum
  };
  const Case cases[] = {
      {"ipv4", "10.0.0.2", "198.51.100.7", 0},
      {"ipv6", "2001:db8::2", "2001:db8::7", 0},
      {"ipv4 vnet", "10.0.0.2", "198.51.100.7", tun2socks::kVnetHdrSize},
      {"ipv6 vnet", "2001:db8::2", "2001:db8::7", tun2socks::kVnetHdrSize},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Seen seen;
    // Echoes each datagram back with an "echo:" prefix on the same flow until a read fails.
    auto onUdp = [&seen](core::ConnPtr c) -> asio::awaitable<void> {
      for (;;) {
        auto d = co_await readText(c);
        if (d.empty()) break;
        seen.Datagram(c, d);
        const std::string reply = "echo:" + d;
        co_await c->Write(asio::buffer(reply));
      }
    };
    Scripted s(onUdp, tc.hdrSize);
    // Two sources to one destination: two flows, each in order.
    for (int i = 0; i < 3; ++i) {
      for (std::uint16_t port : {40000, 40001}) {
        s.Inject(testpkt::Build(udp(tc.app, port, tc.dst, 5353,
                                    std::to_string(port) + "#" + std::to_string(i))),
                 tc.hdrSize);
      }
    }
    auto written = s.dev->Written(6);
    ASSERT_EQ(written.size(), 6u);
    std::map<std::uint16_t, std::vector<std::string>> replies;
    for (auto frame : written) {
      std::span<std::byte> packet(frame);
      // With a virtio-net header, the written frame carries a checksum the device must complete.
      // CompleteChecksum has to run before ChecksumsValid can pass.
      if (tc.hdrSize > 0) {
        tun2socks::VnetHdr h;
        ASSERT_TRUE(tun2socks::VnetHdr::Parse(frame, h));
        packet = packet.subspan(tc.hdrSize);
        ASSERT_TRUE(h.NeedsCsum());
        ASSERT_TRUE(tun2socks::CompleteChecksum(packet, h));
      }
      EXPECT_TRUE(tun2socks::ChecksumsValid(packet));
      tun2socks::PacketInfo info;
      ASSERT_TRUE(tun2socks::ParsePacket(packet, info));
      EXPECT_EQ(info.flow.proto, kProtoUDP);
      // The reply's source must be the original destination and port 5353, and its destination the
      // app, so it looks as if the server answered.
      EXPECT_EQ(info.flow.src.ip.ToAsio(), asio::ip::make_address(tc.dst));
      EXPECT_EQ(info.flow.src.port, 5353);
      EXPECT_EQ(info.flow.dst.ip.ToAsio(), asio::ip::make_address(tc.app));
      // Skips the 8-byte UDP header to reach the payload.
      auto payload = packet.subspan(info.l4Offset + 8);
      replies[info.flow.dst.port].emplace_back(reinterpret_cast<const char*>(payload.data()),
                                               payload.size());
    }
    for (std::uint16_t port : {40000, 40001}) {
      const std::string p = std::to_string(port);
      // Each port's replies keep the order of its datagrams, even though the two flows' datagrams
      // were interleaved.
      EXPECT_EQ(replies[port], (std::vector<std::string>{"echo:" + p + "#0", "echo:" + p + "#1",
                                                         "echo:" + p + "#2"}));
      // Built in Seen's "local|remote" form: the destination first, then the app.
      const std::string flow = core::Endpoint{asio::ip::make_address(tc.dst), 5353}.String() + "|" +
                               core::Endpoint{asio::ip::make_address(tc.app), port}.String();
      std::lock_guard lock(seen.mu);
      EXPECT_EQ(seen.byFlow[flow].size(), 3u) << flow;
    }
    // Two source ports make two flows, one per port.
    EXPECT_EQ(tun2socks::Counts().udpFlows, 2u);
  }
}

// Datagrams a stack would drop start no flow: any local program could
// otherwise fill the table. Beyond the table's capacity new flows wait until
// one ends.
TEST(TunUdpTest, DroppedDatagramsStartNoFlowAndTheTableIsBounded) {
  Seen seen;
  auto onUdp = [&seen](core::ConnPtr c) -> asio::awaitable<void> {
    {
      std::lock_guard lock(seen.mu);
      // Counts each flow the capture started, so refused or dropped datagrams show up as a missing
      // increment.
      ++seen.flows;
    }
    // Holds the flow until it is told "bye".
    for (;;) {
      auto d = co_await readText(c);
      if (d.empty()) break;
      seen.Datagram(c, d);
      if (d == "bye") break;
    }
  };
  constexpr std::size_t kMaxFlows = 2;
  Scripted s(onUdp, 0, kMaxFlows);
  // Each of the 100 datagrams has its own source port (10000 + i), so any one of them that got
  // through would start a new flow. Odd i are IPv4 and even i are IPv6.
  for (int i = 0; i < 100; ++i) {
    auto pkt = testpkt::Build(udp(i % 2 ? "10.0.0.2" : "2001:db8::2",
                                  static_cast<std::uint16_t>(10000 + i),
                                  i % 2 ? "198.51.100.7" : "2001:db8::7", 53, "query"));
    if (i % 3 == 0) {
      // For i divisible by 3, flipping a byte after the checksum was filled makes the checksum
      // wrong.
      pkt.back() ^= std::byte{0x55};  // payload changed after the checksum
    } else {
      // The UDP header starts after 20 bytes of IPv4 header or 40 of IPv6, and its length field
      // sits 4 bytes in. For example, i = 4 is IPv6 with 4 % 3 == 1, so 200 is written at byte 44.
      // The checksums are recomputed so that only the length is wrong.
      const std::size_t l4 = i % 2 ? 20 : 40;
      testpkt::put16(pkt, l4 + 4, i % 3 == 1 ? 200 : 7);  // UDP length beyond or short
      testpkt::FillChecksums(pkt);
    }
    s.Inject(std::move(pkt));
  }
  const char* const sources[] = {"10.0.0.2", "10.0.0.3", "10.0.0.4"};
  // Three valid datagrams from distinct sources. With capacity 2, the first two take the table.
  for (const char* src : sources) s.Inject(testpkt::Build(udp(src, 9, "198.51.100.7", 53, "hi")));
  // Two flows hold the table; the third source's datagram was dropped.
  ASSERT_TRUE(seen.WaitFor([&] { return seen.byFlow.size() == 2; }));
  // Gives the third source's datagram, and any malformed one, time to wrongly start a flow before
  // the count is checked.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.flows, 2);
  }
  EXPECT_EQ(tun2socks::Counts().udpFlows, 2u);

  // One flow ends; the third source's next datagram gets a flow.
  s.Inject(testpkt::Build(udp(sources[0], 9, "198.51.100.7", 53, "bye")));
  // Polls for up to 2 s (200 × 10 ms) until the flow count drops to 1.
  for (int i = 0; i < 200 && tun2socks::Counts().udpFlows != 1; ++i)
    std::this_thread::sleep_for(10ms);
  s.Inject(testpkt::Build(udp(sources[2], 9, "198.51.100.7", 53, "again")));
  ASSERT_TRUE(seen.WaitFor([&] { return seen.byFlow.size() == 3; }));
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.flows, 3);
  // Only "again" arrives: the third source's earlier "hi" was dropped, not kept for later.
  EXPECT_EQ(seen.byFlow["198.51.100.7:53|10.0.0.4:9"], std::vector<std::string>{"again"});
}

// A UDP socket on loopback that the forwarded datagrams reach.
struct Receiver {
  // Bound below to port 0 on loopback, so the kernel picks the port, which getsockname reads back
  // into at.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  asio::ip::udp::endpoint at;
  Receiver() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    at = {asio::ip::address_v4::loopback(), ntohs(a.sin_port)};
    // The 5 s receive timeout makes Next return an empty string instead of blocking forever when a
    // datagram is missing.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Room for every datagram of the test while it reads.
    const int size = 4 << 20;
    // SO_RCVBUFFORCE needs privilege on Linux. Without it, SO_RCVBUF is tried, which the kernel
    // may cap below the 4 MiB asked for.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~Receiver() { ::close(fd); }
  std::string Next() {
    char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A timeout or other error gives an empty string, which then fails the caller's comparison.
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
  }
};

// Forwarding hands every datagram to the socket in the order sent, those
// that waited for the reader before it began first; it ends when the flow
// is idle or the path closes.
TEST(TunUdpTest, ForwardingSendsEveryDatagramInOrderUntilIdleOrClosed) {
  // Five datagrams go to each flow before forwarding starts; the idle flow then gets the rest of
  // its 200.
  constexpr int kBefore = 5, kTotal = 200;
  Receiver idleOne, closedOne;
  std::mutex mu;
  bool go = false;
  Seen seen;
  auto onUdp = [&](core::ConnPtr c) -> asio::awaitable<void> {
    // The app's source port tells the two flows apart: 1000 forwards to idleOne, anything else to
    // closedOne.
    const bool idleCase = c->RemoteAddr().port == 1000;
    auto to = idleCase ? idleOne.at : closedOne.at;
    auto [ec, up] =
        tun2socks::DirectUdpConn::Dial(co_await asio::this_coro::executor, to, std::nullopt);
    // A failed dial returns without recording an end, so the test's WaitFor fails after 10 s.
    if (ec) co_return;
    // The first datagrams queue meanwhile.
    for (asio::steady_timer t(co_await asio::this_coro::executor);;) {
      {
        std::lock_guard lock(mu);
        if (go) break;
      }
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    // If the connection is not a DatagramForwarding, end stays not_supported, which fails the
    // checks at the end.
    auto* forwarding = dynamic_cast<tun2socks::DatagramForwarding*>(c.get());
    std::error_code end = std::make_error_code(std::errc::not_supported);
    std::shared_ptr<tun2socks::DatagramSink> sink = up;
    // A 300 ms idle limit for the idle case. The other flow gets 1 h, so only closing the capture
    // can end it.
    const std::chrono::steady_clock::duration idle = idleCase ? 300ms : 1h;
    if (forwarding) end = co_await forwarding->ForwardTo(sink, idle);
    up->Close();
    std::lock_guard lock(seen.mu);
    seen.ends[idleCase ? "idle" : "closed"] = end;
    seen.cv.notify_all();
  };
  Scripted s(onUdp);
  auto send = [&s](std::uint16_t sport, int i) {
    s.Inject(testpkt::Build(udp("10.0.0.2", sport, "198.51.100.7", 443, "d" + std::to_string(i))));
  };
  for (int i = 0; i < kBefore; ++i) {
    send(1000, i);
    send(2000, i);
  }
  while (tun2socks::Counts().udpFlows < 2) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(mu);
    go = true;
  }
  // The other 195 datagrams go to port 1000 only, sent while its forwarding may already be
  // running.
  for (int i = kBefore; i < kTotal; ++i) send(1000, i);
  // d0 to d199 must arrive in order, with the five that queued before ForwardTo first.
  for (int i = 0; i < kTotal; ++i) ASSERT_EQ(idleOne.Next(), "d" + std::to_string(i));
  for (int i = 0; i < kBefore; ++i) ASSERT_EQ(closedOne.Next(), "d" + std::to_string(i));

  // The idle flow ends 300 ms after its last datagram. The other flow ends only once the capture
  // is closed.
  ASSERT_TRUE(seen.WaitFor([&] { return seen.ends.count("idle") == 1; }));
  s.capture->Close();
  ASSERT_TRUE(seen.WaitFor([&] { return seen.ends.count("closed") == 1; }));
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.ends["idle"], core::Errc::timeout);
  EXPECT_EQ(seen.ends["closed"], core::Errc::closed);
}

}  // namespace
