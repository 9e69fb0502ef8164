// The link endpoint on a scripted device: dispatch by version nibble, the
// outbound queue's limit and order, Attach once, and the end of both tasks at
// the device's first read error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "capture/endpoint.h"
#include "core/error.h"
#include "fake_device.h"

namespace {

using namespace std::chrono_literals;
using testdev::FakeDevice;

// Records each packet handed up by the endpoint, with its protocol and parsed device header, under
// one mutex; each delivery wakes any thread blocked in Wait.
class Recorder final : public iobased::NetworkDispatcher {
 public:
  // The packet bytes are copied out of frame.Packet(), so a stored record does not depend on the
  // frame once this call returns.
  void DeliverNetworkPacket(std::uint16_t protocol, iobased::Frame& frame) override {
    std::lock_guard lock(mu_);
    auto packet = frame.Packet();
    got_.emplace_back(protocol, std::vector<std::byte>(packet.begin(), packet.end()));
    hdrs_.push_back(frame.hdr);
    cv_.notify_all();
  }
  std::vector<tun2socks::VnetHdr> Headers() {
    std::lock_guard lock(mu_);
    return hdrs_;
  }
  // Gives up after 10s and returns whatever has arrived, so a test fails on the size check instead
  // of hanging; Wait(0) returns at once.
  std::vector<std::pair<std::uint16_t, std::vector<std::byte>>> Wait(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::uint16_t, std::vector<std::byte>>> got_;
  std::vector<tun2socks::VnetHdr> hdrs_;
};

// Each value is converted to std::byte, so only values up to 0xff are kept as written.
std::vector<std::byte> bytes(std::initializer_list<unsigned> v) {
  std::vector<std::byte> out;
  for (auto b : v) out.push_back(std::byte(b));
  return out;
}

// The first member of New's result is an error code: an MTU of 0, a negative offset and a null
// device are each refused, and only the valid settings give no error.
TEST(EndpointTest, NewRefusesBadSettings) {
  auto dev = std::make_shared<FakeDevice>();
  EXPECT_TRUE(iobased::Endpoint::New(dev, 0, 0).first);
  EXPECT_TRUE(iobased::Endpoint::New(dev, 1500, -1).first);
  EXPECT_TRUE(iobased::Endpoint::New(nullptr, 1500, 0).first);
  EXPECT_FALSE(iobased::Endpoint::New(dev, 1500, 0).first);
}

TEST(EndpointTest, DispatchesByVersionNibble) {
  auto dev = std::make_shared<FakeDevice>();
  auto [ec, ep] = iobased::Endpoint::New(dev, 1500, 0);
  ASSERT_FALSE(ec);
  Recorder rec;
  ep->Attach(&rec);
  // The last packet only marks the end: every one before it was handled.
  const std::vector<std::vector<std::byte>> in = {
      bytes({0x00, 1}), bytes({0x45, 2}), {}, bytes({0x5f, 3}), bytes({0x60, 4}),
      bytes({0xf0, 5}), bytes({0x46, 6})};
  // Version nibbles 0, 5 and 15 and the empty packet are dropped; 0x45 has nibble 4 (IPv4) and
  // 0x60 has nibble 6 (IPv6).
  for (const auto& p : in) dev->Inject(p);
  auto got = rec.Wait(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_pair(iobased::kProtocolIPv4, bytes({0x45, 2})));
  EXPECT_EQ(got[1], std::make_pair(iobased::kProtocolIPv6, bytes({0x60, 4})));
  EXPECT_EQ(got[2], std::make_pair(iobased::kProtocolIPv4, bytes({0x46, 6})));
  // Close makes the blocked read return closed, which ends the tasks; calling Wait before Close
  // would block.
  dev->Close();
  ep->Wait();
}

TEST(EndpointTest, OffsetBytesAreSkipped) {
  auto dev = std::make_shared<FakeDevice>();
  // With offset 4, the four leading 9s are skipped and the packet starts at 0x45.
  auto [ec, ep] = iobased::Endpoint::New(dev, 1500, 4);
  ASSERT_FALSE(ec);
  Recorder rec;
  ep->Attach(&rec);
  dev->Inject(bytes({9, 9, 9, 9, 0x45, 1, 2}));
  auto got = rec.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, bytes({0x45, 1, 2}));
  dev->Close();
  ep->Wait();
}

// With a virtio-net header on the device, the header read in front of a
// packet reaches the stack parsed, and every packet the stack sends gets one.
TEST(EndpointTest, DeviceHeaderIsParsedAndAlwaysWritten) {
  auto dev = std::make_shared<FakeDevice>();
  // Set before the endpoint is made, so the 10-byte header is expected in front of every read and
  // write.
  dev->hdrSize = tun2socks::kVnetHdrSize;
  auto [ec, ep] = iobased::Endpoint::New(dev, 1500, 0);
  ASSERT_FALSE(ec);
  Recorder rec;
  ep->Attach(&rec);
  // NEEDS_CSUM, TCPv4 GSO, hdr_len 54, gso_size 1448, csum 34+16.
  dev->Inject(bytes({1, 1, 54, 0, 0xa8, 5, 34, 0, 16, 0, 0x45, 7}));
  dev->Inject(bytes({0, 0, 0, 0, 0, 0, 0, 0, 0}));  // shorter than a header: dropped
  dev->Inject(bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x60, 8}));
  auto got = rec.Wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second, bytes({0x45, 7}));
  EXPECT_EQ(got[1].second, bytes({0x60, 8}));
  auto hdrs = rec.Headers();
  // Fields are little-endian: 0xa8,5 is 0x05a8 = 1448 for gso_size; 54 is hdr_len; 34 and 16 are
  // the checksum start and offset.
  EXPECT_EQ(hdrs[0], (tun2socks::VnetHdr{1, 1, 54, 1448, 34, 16}));
  EXPECT_EQ(hdrs[1], tun2socks::VnetHdr{});

  // A false error code means the packet was queued; on the device it appears behind an all-zero
  // header.
  ASSERT_FALSE(ep->WritePacket(bytes({0x45, 9})));
  auto out = dev->Written(1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x45, 9}));
  dev->Close();
  ep->Wait();
}

TEST(EndpointTest, FullQueueRefusesAndKeepsOrder) {
  auto dev = std::make_shared<FakeDevice>();
  auto [ec, ep] = iobased::Endpoint::New(dev, 1500, 0);
  ASSERT_FALSE(ec);
  // Not attached yet: nothing drains the queue.
  for (unsigned i = 0; i < iobased::kQueueSize; ++i) {
    // The index is written in its low and high byte, so order is checked for every slot even if
    // kQueueSize exceeds 256.
    ASSERT_FALSE(ep->WritePacket(bytes({0x45, i & 0xff, i >> 8}))) << i;
  }
  // The packet past the limit is refused and not added: Queued stays at kQueueSize.
  EXPECT_EQ(ep->WritePacket(bytes({0x45, 0xff, 0xff})), std::errc::no_buffer_space);
  EXPECT_EQ(ep->Queued(), iobased::kQueueSize);

  Recorder rec;
  ep->Attach(&rec);
  // Attach starts the task that drains the queued packets to the device in FIFO order.
  auto out = dev->Written(iobased::kQueueSize);
  ASSERT_EQ(out.size(), iobased::kQueueSize);
  for (unsigned i = 0; i < iobased::kQueueSize; ++i) {
    ASSERT_EQ(out[i], bytes({0x45, i & 0xff, i >> 8})) << i;
  }
  dev->Close();
  ep->Wait();
}

TEST(EndpointTest, AttachTwiceStartsNoMoreTasks) {
  auto dev = std::make_shared<FakeDevice>();
  auto [ec, ep] = iobased::Endpoint::New(dev, 1500, 0);
  ASSERT_FALSE(ec);
  Recorder first, second;
  ep->Attach(&first);
  // The second Attach must be ignored: second receives nothing, and the device never sees two
  // Reads at once.
  ep->Attach(&second);
  for (unsigned i = 0; i < 200; ++i) dev->Inject(bytes({0x45, i}));
  EXPECT_EQ(first.Wait(200).size(), 200u);
  EXPECT_TRUE(second.Wait(0).empty());
  EXPECT_EQ(dev->MaxReaders(), 1);
  dev->Close();
  ep->Wait();
}

TEST(EndpointTest, ReadErrorEndsBothTasks) {
  auto dev = std::make_shared<FakeDevice>();
  auto [ec, ep] = iobased::Endpoint::New(dev, 1500, 0);
  ASSERT_FALSE(ec);
  Recorder rec;
  ep->Attach(&rec);
  ASSERT_FALSE(ep->WritePacket(bytes({0x45, 1})));
  ASSERT_EQ(dev->Written(1).size(), 1u);
  // Once the input is empty, blocked and later Reads return io_error.
  dev->FailReads();
  ep->Wait();  // returns only when both tasks have ended
  // After both tasks have ended, a write still reports no error, but nothing more reaches the
  // device.
  EXPECT_FALSE(ep->WritePacket(bytes({0x45, 2})));
  EXPECT_EQ(dev->WrittenNow(), 1u);
}

}  // namespace
