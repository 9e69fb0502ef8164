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

// Brings the main window back to the front with the keyboard focus. Any
// thread; nothing while there is no window.
void ShowMainWindow();

}  // namespace app
