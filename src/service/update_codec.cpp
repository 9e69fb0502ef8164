/*
 * Decodes discovery CNAME targets into an https base URL and compares dotted version strings, both
 * without I/O or shared state. DecodeCnameBase strips and validates in stages and returns an empty
 * pair on any failure; transCname only adds the settings' marker suffix; IsNewerVersion relies on
 * splitDots.
 */
#include "service/update_codec.h"

#include <charconv>
#include <vector>

#include "util/settings.h"

namespace service {
namespace {

// Every dot yields a part, so "" gives one empty part and "1.2." ends with an empty one.
std::vector<std::string_view> splitDots(std::string_view v) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = v.find('.');
    parts.push_back(v.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    v.remove_prefix(dot + 1);
  }
}

bool hostChars(std::string_view h) {
  if (h.empty()) return false;
  for (unsigned char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::pair<std::string, bool> DecodeCnameBase(std::string_view name, std::string_view markerSuffix) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (!markerSuffix.empty() && name.size() >= markerSuffix.size() &&
      name.substr(name.size() - markerSuffix.size()) == markerSuffix) {
    name.remove_suffix(markerSuffix.size());
  }
  auto us = name.find('_');
  if (us == std::string_view::npos || us == 0) return {{}, false};
  // The port runs from after the leading digit up to the underscore: "1443_h.example" gives "443"
  // and host "h.example".
  std::string_view port = name.substr(1, us - 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos)
    return {{}, false};
  unsigned value = 0;
  // An overflowing port fails here and is rejected like one out of range.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value < 20 || value > 65530)
    return {{}, false};
  if (name.front() != '1') return {{}, false};
  std::string_view host = name.substr(us + 1);
  if (!hostChars(host)) return {{}, false};
  return {"https://" + std::string(host) + ":" + std::string(port) + "/", true};
}

std::pair<std::string, bool> transCname(std::string_view name) {
  return DecodeCnameBase(name, util::CurrentSettings()->MarkerSuffix);
}

bool IsNewerVersion(std::string_view current, std::string_view received) {
  auto cur = splitDots(current);
  auto got = splitDots(received);
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (i >= cur.size()) {
      // Extra parts count only when not all zeros: "1.2.0" is not newer than "1.2", but "1.2.1"
      // is.
      if (got[i].find_first_not_of('0') != std::string_view::npos) return true;
      continue;
    }
    if (got[i] == cur[i]) continue;
    // Length first stands in for numeric order: "10" beats "9".
    return got[i].size() > cur[i].size() || (got[i].size() == cur[i].size() && got[i] > cur[i]);
  }
  return false;
}

}  // namespace service
