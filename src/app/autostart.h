// Starting the client at login: an entry in the user's autostart folder
// (XDG autostart) that starts it in the tray, without showing the window.
#pragma once

#include <string>
#include <system_error>

namespace app {

// The argument that starts the client in the tray; the watchdog passes it
// on to its worker.
inline constexpr const char* kTrayArg = "--tray";

// $XDG_CONFIG_HOME/autostart/voxtera.desktop (~/.config/... by default);
// empty without a home.
std::string AutostartPath();

// The entry's text for the executable at `exePath`, its path quoted as the
// desktop entry specification asks; empty for a path no entry can carry (a
// control character, or not absolute).
std::string AutostartEntry(const std::string& exePath);

bool AutostartEnabled(const std::string& path);

// Writes the entry (making the folder) or removes it.
std::error_code SetAutostart(const std::string& path, bool on, const std::string& exePath);

}  // namespace app
