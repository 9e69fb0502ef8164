// Hosts files as users write them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dns/resolver.h"
#include "util/log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Runs once per process: logging goes off before the first parse, and later inputs skip it.
  static const bool quiet = [] {
    util::SetLogFd(-1);
    return true;
  }();
  (void)quiet;
  auto map = resolver::ParseHosts(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& [name, rec] : map) {
    // Every kept name must be non-empty, have a record, and carry exactly one address; anything
    // else traps.
    if (name.empty() || !rec || rec->Get()->Ips.size() != 1) __builtin_trap();
  }
  return 0;
}
