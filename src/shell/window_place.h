// Where the main window was: kept in a small file (JSON {"x":…,"y":…}, the
// window's root position as GTK reports it) and used at the next start only
// when the window would still be reachable on one of the monitors.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace webview {

struct Place {
  int x = 0;
  int y = 0;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// nullopt for anything but an object with integer x and y (a hand-edited or
// cut-off file is ignored).
std::optional<Place> ParsePlace(std::string_view text);
std::string FormatPlace(Place p);

// The strip along the window's top edge that a user grabs to move it.
inline constexpr int kGrabHeight = 32;
inline constexpr int kGrabWidth = 64;

// True when a window of `width` at `p` has its top edge on one monitor with
// at least kGrabWidth pixels of it there, and kGrabHeight below the edge.
bool Reachable(Place p, int width, std::span<const Rect> monitors);

}  // namespace webview
