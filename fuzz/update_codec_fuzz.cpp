// Version texts of the update record against the client's own: the input's
// two lines are both versions. No version is newer than itself, and of two
// versions at most one is newer than the other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/update_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto nl = text.find('\n');
  std::string_view a = text.substr(0, nl);
  std::string_view b = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  if (service::IsNewerVersion(a, a) || service::IsNewerVersion(b, b)) std::abort();
  if (service::IsNewerVersion(a, b) && service::IsNewerVersion(b, a)) std::abort();
  return 0;
}
