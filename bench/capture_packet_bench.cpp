// Cost of the stack's address translation per packet: parsing the headers
// and rewriting addresses and ports with incremental checksum updates.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <vector>

#include "capture/packet.h"

namespace {

// Builds a minimal IPv4/TCP packet: 0x45 means version 4 with a 20-byte IP header. Bytes 2–3 carry
// the big-endian total length, so a payload of 1460 gives 1500 (0x05, 0xdc). Protocol 6 is TCP,
// the destination port is 80, the data offset 0x50 gives a 20-byte TCP header, and 0x10 sets ACK.
// Both checksum fields stay zero.
std::vector<std::byte> tcpSegment(std::size_t payload) {
  std::vector<std::byte> p(40 + payload);
  p[0] = std::byte{0x45};
  p[2] = std::byte((p.size() >> 8) & 0xff);
  p[3] = std::byte(p.size() & 0xff);
  p[9] = std::byte{6};
  const unsigned char src[4] = {10, 0, 0, 2}, dst[4] = {203, 0, 113, 10};
  std::memcpy(p.data() + 12, src, 4);
  std::memcpy(p.data() + 16, dst, 4);
  p[20] = std::byte{0x9c};
  p[23] = std::byte{80};
  p[32] = std::byte{0x50};
  p[33] = std::byte{0x10};
  return p;
}

void BM_ParseAndRewrite(benchmark::State& state) {
  auto pkt = tcpSegment(static_cast<std::size_t>(state.range(0)));
  tun2socks::AddrPort a{tun2socks::IpAddr::FromAsio(boost::asio::ip::make_address("198.19.0.1")),
                        1};
  tun2socks::AddrPort b{tun2socks::IpAddr::FromAsio(boost::asio::ip::make_address("198.18.0.1")),
                        7};
  for (auto _ : state) {
    tun2socks::PacketInfo info;
    // The parse result goes through DoNotOptimize so that the call cannot be dropped.
    benchmark::DoNotOptimize(tun2socks::ParsePacket(pkt, info));
    tun2socks::RewritePacket(pkt, info, a, b);
    // Swapping the two endpoints makes the next iteration rewrite the same buffer with the
    // arguments reversed.
    std::swap(a, b);
  }
  // Counts whole packets, for example 1500 bytes per iteration for Arg(1460) and 40 for Arg(0).
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pkt.size()));
}
BENCHMARK(BM_ParseAndRewrite)->Arg(0)->Arg(1460);

}  // namespace
