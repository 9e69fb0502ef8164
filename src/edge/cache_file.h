// The edge cache files: one address per line, ",", and its measured RTT in the
// compact duration notation (empty when not measured), best first.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cdnIp {

struct CacheLine {
  std::string ip;
  std::optional<std::chrono::nanoseconds> rtt;
  bool operator==(const CacheLine&) const = default;
};

// Lines are split at "\n" and fields at ","; a line whose first field, trimmed,
// is not an IP address is skipped. The second field, trimmed, is the RTT when
// it is longer than one character and a valid duration.
std::vector<CacheLine> ParseCacheFile(std::string_view text);

// "ip,rtt" lines joined by "\n" without a final line break, by ascending RTT;
// a line without an RTT sorts as 60 seconds.
std::string FormatCacheFile(std::vector<CacheLine> lines);

// One line: "ip," and the RTT text.
std::string FormatCacheLine(const CacheLine& line);

}  // namespace cdnIp
