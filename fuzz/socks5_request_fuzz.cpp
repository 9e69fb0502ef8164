// SOCKS5 greetings and requests as a client sends them to the local proxy.
#include <cstddef>
#include <cstdint>
#include <span>

#include "proxy/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto g = proxy::ParseSocks5Greeting(in);
  if (g.status == proxy::ParseStatus::ok && g.size > size) __builtin_trap();
  auto r = proxy::ParseSocks5Request(in);
  if (r.status == proxy::ParseStatus::needMore && r.size <= size) __builtin_trap();
  if (r.status == proxy::ParseStatus::ok) {
    // Never reads past the request; names that reach route selection are names.
    if (r.size > size || r.addressPart.size() + 3 != r.size) __builtin_trap();
    if (!r.target.ip && !proxy::IsHostName(r.target.host)) __builtin_trap();
  }
  return 0;
}
