/*
 * Keeps the main window's last position in a small JSON file and, at the next start, checks that
 * position against the monitors. ParsePlace reads the saved text and FormatPlace writes it.
 * Reachable decides whether the window's top strip would still land on a monitor.
 */
#include "shell/window_place.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace webview {

std::optional<Place> ParsePlace(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  auto x = j.find("x");
  auto y = j.find("y");
  if (x == j.end() || y == j.end() || !x->is_number_integer() || !y->is_number_integer()) {
    return std::nullopt;
  }
  // Beyond any screen: also keeps the sums below from overflowing.
  constexpr long long kFar = 1 << 20;
  auto vx = x->get<long long>();
  auto vy = y->get<long long>();
  // The checked range is far inside int, so the narrowing casts below keep every value.
  if (vx < -kFar || vx > kFar || vy < -kFar || vy > kFar) return std::nullopt;
  return Place{static_cast<int>(vx), static_cast<int>(vy)};
}

// The JSON text ends with a newline.
std::string FormatPlace(Place p) { return nlohmann::json{{"x", p.x}, {"y", p.y}}.dump() + "\n"; }

bool Reachable(Place p, int width, std::span<const Rect> monitors) {
  for (const Rect& m : monitors) {
    // left and right bound the part of the top edge that lies over this monitor; right - left is
    // negative when the two do not overlap.
    const int left = std::max(p.x, m.x);
    const int right = std::min(p.x + width, m.x + m.width);
    const bool topInside = p.y >= m.y && p.y + kGrabHeight <= m.y + m.height;
    // Each monitor is tested on its own, so a strip split across two monitors does not count.
    // Example: a window at x=1900 with width 800 over a monitor spanning 0..1920 gives left 1900
    // and right 1920. That is 20 pixels, under 64, so the test fails.
    if (topInside && right - left >= kGrabWidth) return true;
  }
  return false;
}

}  // namespace webview
