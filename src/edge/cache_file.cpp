/*
 * Reads and writes the edge cache files. Parsing skips lines without an address and keeps an RTT
 * only when one can be read. Formatting orders the lines by RTT.
 */
#include "edge/cache_file.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "core/address.h"
#include "util/duration_text.h"
#include "util/text.h"

namespace cdnIp {
namespace {

constexpr std::chrono::nanoseconds kUnmeasured = std::chrono::seconds(60);

}  // namespace

std::vector<CacheLine> ParseCacheFile(std::string_view text) {
  std::vector<CacheLine> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::size_t comma = line.find(',');
    std::string_view ip = util::TrimSpace(line.substr(0, comma));
    if (!core::IsIpLiteral(ip)) continue;
    CacheLine cl{std::string(ip), std::nullopt};
    if (comma != std::string_view::npos) {
      std::string_view rest = line.substr(comma + 1);
      std::string_view rtt = util::TrimSpace(rest.substr(0, rest.find(',')));
      // A one-character field is not parsed, so a line with just one character after the comma
      // keeps an empty RTT.
      if (rtt.size() > 1) cl.rtt = util::ParseDuration(rtt);
    }
    out.push_back(std::move(cl));
  }
  return out;
}

std::string FormatCacheLine(const CacheLine& line) {
  std::string out = line.ip;
  out += ',';
  if (line.rtt) out += util::FormatDuration(*line.rtt);
  return out;
}

std::string FormatCacheFile(std::vector<CacheLine> lines) {
  // stable_sort keeps the file order among equal RTTs. Example: 80ms sorts before an unmeasured
  // line, which sorts before 90s.
  std::stable_sort(lines.begin(), lines.end(), [](const CacheLine& a, const CacheLine& b) {
    return a.rtt.value_or(kUnmeasured) < b.rtt.value_or(kUnmeasured);
  });
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += FormatCacheLine(lines[i]);
  }
  return out;
}

}  // namespace cdnIp
