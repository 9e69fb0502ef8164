/*
 * Checks Reachable, which decides whether a window position leaves its grab strip on some monitor,
 * against a two-monitor layout and its edge cases. It also checks that ParsePlace accepts only
 * JSON objects with integer x and y, and that its output round-trips through FormatPlace.
 */
#include "shell/window_place.h"

#include <gtest/gtest.h>

#include <vector>

namespace webview {
namespace {

// Two monitors side by side, the right one lower and shorter, as after a
// laptop's lid closes on a desk setup; the window is 680 wide.
const std::vector<Rect> kTwo{{0, 0, 1920, 1080}, {1920, 200, 1280, 800}};
// The same desk with the right monitor gone.
const std::vector<Rect> kLeftOnly{{0, 0, 1920, 1080}};
constexpr int kWidth = 680;

TEST(WindowPlaceTest, ReachableOnlyWithTheGrabStripOnOneMonitor) {
  // The edge cases put the left edge at 64 - 680 = -616, leaving 64 px on screen, and one pixel
  // further left, leaving 63.
  struct Case {
    const char* name;
    Place p;
    const std::vector<Rect>& monitors;
    bool want;
  } cases[] = {
      {"inside the left monitor", {100, 100}, kTwo, true},
      {"on the right monitor", {2200, 300}, kTwo, true},
      {"the right monitor gone", {2200, 300}, kLeftOnly, false},
      {"above the right monitor's top, beside the left one", {2000, 100}, kTwo, false},
      {"across both: enough of the edge on the left one", {1800, 100}, kTwo, true},
      {"no monitors at all", {100, 100}, {}, false},
      {"63 px on the left edge", {64 - kWidth - 1, 100}, kLeftOnly, false},
      {"64 px on the left edge", {64 - kWidth, 100}, kLeftOnly, true},
      {"grab strip ends at the bottom edge", {100, 1080 - kGrabHeight}, kLeftOnly, true},
      {"grab strip one pixel past the bottom", {100, 1080 - kGrabHeight + 1}, kLeftOnly, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Reachable(c.p, kWidth, c.monitors), c.want) << c.name;
  }
}

TEST(WindowPlaceTest, ParsesOnlyIntegerCoordinates) {
  // 99999999999 does not fit a 32-bit int, so it is refused rather than wrapped; a string, a
  // fraction, a missing key or an array are refused too.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"x":-600,"y":100})", true},
      {R"({"y":2,"x":1,"other":true})", true},
      {R"({"x":10)", false},
      {R"({"x":"10","y":20})", false},
      {R"({"x":1.5,"y":2})", false},
      {R"({"x":1})", false},
      {R"([1,2])", false},
      {R"({"x":99999999999,"y":0})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParsePlace(c.text).has_value(), c.ok) << c.text;
  }
  // FormatPlace output parses back to the same values, negative x included.
  auto p = ParsePlace(FormatPlace({-600, 100}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, -600);
  EXPECT_EQ(p->y, 100);
}

}  // namespace
}  // namespace webview
