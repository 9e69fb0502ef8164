// The edge cache file and the duration notation on arbitrary bytes: what is
// read, written and read again stays the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "edge/cache_file.h"
#include "util/duration_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lines = cdnIp::ParseCacheFile(text);
  std::string written = cdnIp::FormatCacheFile(lines);
  auto again = cdnIp::ParseCacheFile(written);
  if (again.size() != lines.size()) __builtin_trap();
  if (cdnIp::FormatCacheFile(again) != written) __builtin_trap();
  if (auto d = util::ParseDuration(text)) {
    auto back = util::ParseDuration(util::FormatDuration(*d));
    if (!back || *back != *d) __builtin_trap();
  }
  return 0;
}
