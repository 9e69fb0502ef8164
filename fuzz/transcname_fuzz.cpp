// CNAME targets as any resolver may answer them: a decoded base is always
// https, with a sane port and a host of name characters only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/update_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  auto [url, ok] = service::DecodeCnameBase(name, ".vxcdn");
  if (!ok) {
    if (!url.empty()) __builtin_trap();
    return 0;
  }
  constexpr std::string_view kScheme = "https://";
  if (url.rfind(kScheme, 0) != 0 || url.back() != '/') __builtin_trap();
  std::string_view rest = std::string_view(url).substr(kScheme.size());
  rest.remove_suffix(1);
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) __builtin_trap();
  if (rest.substr(0, colon).find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") !=
      std::string_view::npos) {
    __builtin_trap();
  }
  std::string port(rest.substr(colon + 1));
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) __builtin_trap();
  long p = std::stol(port);
  if (p < 20 || p > 65530) __builtin_trap();
  return 0;
}
