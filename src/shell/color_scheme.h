// The desktop's light or dark preference for the window and its page.
// WebKitGTK tells the page (prefers-color-scheme) what the GTK settings say:
// the dark variant is asked for (gtk-application-prefer-dark-theme) or the
// theme's name ends in "-dark". Desktops that keep the preference in the
// settings portal (org.freedesktop.appearance color-scheme) with a light
// GTK theme, as GNOME does, reach GTK 3 only through this part.
#pragma once

#include <cstdint>
#include <optional>

namespace webview {

// The portal's color-scheme values.
enum class ColorScheme : std::uint32_t { NoPreference = 0, PreferDark = 1, PreferLight = 2 };

// gtk-application-prefer-dark-theme for a portal value, given what the GTK
// settings said before this part changed anything; nullopt for a value the
// portal does not define (left as it is).
std::optional<bool> PreferDarkFor(std::uint32_t scheme, bool gtkDefault);

// Main thread, with GTK up. Reads the portal's color-scheme from the session
// bus without waiting, applies it, and follows its changes; without a portal
// the GTK settings stay as they are. Once; later calls do nothing.
void FollowDesktopColorScheme();

}  // namespace webview
