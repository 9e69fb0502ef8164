// The main window's behaviour: fixed size, the program's icon, and closing
// asks whether to quit or to hide in the tray.
#pragma once

#include "shell/webview.h"

namespace app {

// The question asked when the window is closed.
inline constexpr const char* kCloseQuestion = "退出程序?\n是(退出程序)\n否(最小化到托盘)";

// Window's thread. Makes the window fixed-size, gives it the icon and
// installs the close prompt: Yes ends the client, No hides the window.
void SetUpMainWindow(webview::WebView view);

// Main thread, after the desktop is up. When the connection to the X display
// breaks (the session ends and its X server with it), TUN mode is stopped and
// the process ends with status 0, where the toolkit would end it at once with
// status 1 and leave the interface's policy rules behind. Nothing on other
// display kinds.
void EndWithTheDisplay();

// Brings the main window back to the front with the keyboard focus. Any
// thread; nothing while there is no window.
void ShowMainWindow();

}  // namespace app
