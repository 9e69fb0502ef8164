// Server lists as the service (or a damaged server.cache) may carry them,
// and the server URLs in them: every entry of a list is read, and a URL that
// splits gives a host and a port of digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/server_list.h"

namespace {

void checkUrl(std::string_view url) {
  std::string host = "unset", port = "unset";
  if (!service::ServerHostPort(url, host, port)) {
    if (host != "unset" || port != "unset") std::abort();  // nothing set on failure
    return;
  }
  if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto list = service::ParseServerList(text)) {
    for (const auto& e : *list) checkUrl(e.Url);
  }
  checkUrl(text);
  return 0;
}
