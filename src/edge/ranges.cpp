#include "edge/ranges.h"

#include <re2/re2.h>

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <map>

namespace cdnIp {
namespace {

namespace asio = boost::asio;

const RE2& blockPattern() {
  static const RE2 re("(\\d[^/]+)/(\\d+)");
  return re;
}

const RE2& dottedQuadPattern() {
  static const RE2 re("^\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}");
  return re;
}

// The address as a 32-bit value when it is IPv4, dotted or IPv4-mapped.
bool parseV4(std::string_view text, std::uint32_t& out) {
  // Scoped IPv6 texts ("fe80::1%eth0") are not addresses here.
  if (text.find('%') != std::string_view::npos) return false;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(text, ec);
  if (ec) return false;
  if (ip.is_v4()) {
    out = ip.to_v4().to_uint();
    return true;
  }
  auto v6 = ip.to_v6();
  if (!v6.is_v4_mapped()) return false;
  out = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint();
  return true;
}

}  // namespace

std::vector<IpRange> ParseRanges(std::string_view text) {
  std::vector<IpRange> out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece addr, prefix;
  while (RE2::FindAndConsume(&input, blockPattern(), &addr, &prefix)) {
    std::uint32_t first = 0;
    if (!parseV4(std::string_view(addr.data(), addr.size()), first)) continue;
    unsigned bits = 0;
    auto [p, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
    if (ec != std::errc() || p != prefix.data() + prefix.size() || bits > 32) continue;
    std::uint64_t last = std::uint64_t(first) + (std::uint64_t(1) << (32 - bits)) - 1;
    out.push_back({first, static_cast<std::uint32_t>(std::min<std::uint64_t>(last, 0xFFFFFFFFu))});
  }
  return out;
}

bool BeginsWithDottedQuad(std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), dottedQuadPattern());
}

std::vector<Chunk> MakeChunks(const std::vector<IpRange>& ranges) {
  std::map<std::uint32_t, Chunk> byFirst;
  for (const auto& r : ranges) {
    if (r.last < r.first) continue;
    std::uint64_t b = r.first;
    while (b + 255 < r.last) {
      byFirst[static_cast<std::uint32_t>(b)] = {static_cast<std::uint32_t>(b),
                                                static_cast<std::uint32_t>(b + 255)};
      b += 256;
    }
    byFirst[static_cast<std::uint32_t>(b)] = {static_cast<std::uint32_t>(b), r.last};
  }
  std::vector<Chunk> out;
  out.reserve(byFirst.size());
  for (const auto& [first, c] : byFirst) out.push_back(c);
  return out;
}

std::string Ipv4Text(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

}  // namespace cdnIp
