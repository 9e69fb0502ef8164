// The lwIP stack on a scripted device (no TUN interface, so TCP goes through
// lwIP, and UDP as asked): what outside packets may leave behind.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "capture/packet_dispatcher.h"
#include "core/error.h"
#include "core/runtime.h"
#include "fake_device.h"
#include "packet_builder.h"

namespace {

using namespace std::chrono_literals;

// Datagrams that lwIP drops must not leave translations behind: any local
// program could otherwise grow the table without bound.
TEST(LwipStackTest, DroppedDatagramsLeaveNoTranslation) {
  core::Runtime::Get();
  auto dev = std::make_shared<testdev::FakeDevice>();
  auto [eerr, ep] = iobased::Endpoint::New(dev, 1500, 0);
  ASSERT_FALSE(eerr);
  std::mutex mu;
  std::condition_variable cv;
  int flows = 0;
  tun2socks::CaptureOptions opts;
  opts.sweepInterval = 50ms;
  opts.lwipUdp = true;
  tun2socks::UdpHandler onUdp = [&](core::ConnPtr c) -> boost::asio::awaitable<void> {
    {
      std::lock_guard lock(mu);
      ++flows;
    }
    cv.notify_all();
    // Takes the datagram, then holds the flow open until the stack closes.
    char buf[64];
    co_await c->Read(boost::asio::buffer(buf));
    co_await c->Read(boost::asio::buffer(buf));
  };
  opts.handlers =
      std::make_shared<const tun2socks::Handlers>(tun2socks::Handlers{.tcp = {}, .udp = onUdp});
  auto [serr, stack] = tun2socks::OpenCapture(ep, opts);
  ASSERT_FALSE(serr) << serr.message();

  constexpr int kBad = 300;
  for (int i = 0; i < kBad; ++i) {
    testpkt::Desc d{tun2socks::kProtoUDP,
                    i % 2 ? "10.0.0.2" : "2001:db8::2",
                    static_cast<std::uint16_t>(10000 + i),
                    i % 2 ? "198.51.100.7" : "2001:db8::7",
                    53,
                    0,
                    "query",
                    false};
    auto pkt = testpkt::Build(d);
    if (i % 3 == 0) {
      pkt.back() ^= std::byte{0x55};  // payload changed after the checksum
    } else {
      const std::size_t l4 = i % 2 ? 20 : 40;
      testpkt::put16(pkt, l4 + 4, 200);  // UDP length beyond the packet
      testpkt::FillChecksums(pkt);
    }
    dev->Inject(std::move(pkt));
  }
  // A good one last: once its flow runs, every bad one was handled before.
  dev->Inject(testpkt::Build(
      testpkt::Desc{tun2socks::kProtoUDP, "10.0.0.2", 9, "198.51.100.7", 53, 0, "good", false}));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return flows == 1; }));
  }
  std::this_thread::sleep_for(200ms);  // a few sweeps
  auto c = tun2socks::Counts();
  EXPECT_EQ(c.translations, 1u);
  EXPECT_EQ(c.udpPcbs, 1u);  // the stack's one bound endpoint
  EXPECT_EQ(flows, 1);

  stack->Close();
  dev->Close();
  ep->Wait();
}

}  // namespace
