// What the tray shows, read back for tests. Window's thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <span>
#include <string>

namespace systray::detail {

GtkMenu* RootMenu();                  // null when headless
GtkWidget* Widget(std::uint32_t id);  // an entry's menu item
std::string IconPath();               // the file the indicator shows
std::string Tooltip();                // the indicator's text
// The file an icon's bytes are kept in: the user's runtime directory,
// "systray_temp_icon_" and the MD5 of the bytes in hex.
std::string IconFile(std::span<const std::uint8_t> ico);

}  // namespace systray::detail
