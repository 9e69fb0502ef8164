// Replies of the account service: a raw DEFLATE body (login, server list),
// the object of texts inside, and the expiry time it carries. What inflates
// stays within its limit; an object of texts reads back the same after it
// is written; an expiry is "0" or a time and a day count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "service/account_codec.h"
#include "util/log.h"

namespace {

void checkObject(std::string_view text) {
  std::map<std::string, std::string> obj;
  if (!service::ParseTextObject(text, obj)) return;
  std::map<std::string, std::string> back;
  if (!service::ParseTextObject(service::DumpTextObject(obj), back) || back != obj) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    util::SetLogFd(-1);
    return true;
  }();
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A small limit, so that the limit's path is reached and bombs stay cheap.
  constexpr std::size_t kLimit = 1 << 20;
  if (auto inflated = service::gzdeflate(text, kLimit)) {
    if (inflated->size() > kLimit) std::abort();
    checkObject(*inflated);
  }
  checkObject(text);
  std::string expiry = service::ExpiryText(text, 1700000000);
  if (expiry != "0") {
    // "2025-03-01 08:00:00(N天后)"
    if (expiry.size() < 19 + 2 + 6 || expiry[4] != '-' || expiry[10] != ' ' || expiry[19] != '(')
      std::abort();
  }
  return 0;
}
