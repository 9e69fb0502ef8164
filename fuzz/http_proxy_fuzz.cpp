// HTTP proxy request heads (CONNECT and absolute form) as a client sends them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxy/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = proxy::ParseHttpProxyRequest(in);
  if (r.status != proxy::ParseStatus::ok) return 0;
  if (r.headSize == 0 || r.headSize > size) __builtin_trap();
  if (!r.target.ip && !proxy::IsHostName(r.target.host)) __builtin_trap();
  // The forwarded head is one head: no empty line before its end.
  if (!r.connect && r.forward.find("\r\n\r\n") + 4 != r.forward.size()) __builtin_trap();
  return 0;
}
