// What a DNS-over-HTTPS resolver answers to the discovery question: the
// reply's CNAME targets, and the base URL that the first one encodes as the
// update check takes it. An accepted base is always an https URL with a port
// and a host of name characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dns/message.h"
#include "service/update_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> answers;
  if (dnsq::AnswerTexts(data, size, dnsq::kTypeCNAME, answers) || answers.empty()) return 0;
  for (const auto& a : answers) {
    if (a.empty() || a.back() != '.') std::abort();  // targets are fully qualified
  }
  auto [url, ok] = service::transCname(answers.front());
  if (!ok) return 0;
  std::string_view u(url);
  if (u.rfind("https://", 0) != 0 || u.back() != '/') std::abort();
  u.remove_prefix(8);
  u.remove_suffix(1);
  auto colon = u.rfind(':');
  if (colon == std::string_view::npos || colon == 0 ||
      u.substr(0, colon).find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") !=
          std::string_view::npos ||
      u.substr(colon + 1).find_first_not_of("0123456789") != std::string_view::npos) {
    std::abort();
  }
  return 0;
}
