// The main window: a top-level window with an embedded browser that shows the
// page of the local page server. The page calls window.external.invoke(text)
// to reach the client; the client changes the page with Eval. Without a
// display the same interface works headless: scripts go to the pages
// connected on the page server's "/ws".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace webview {

enum class Error {
  evaluationFailed = 1,  // "evaluation failed"
};
const std::error_category& Category();
inline std::error_code make_error_code(Error e) { return {static_cast<int>(e), Category()}; }

struct native;  // the native view record; lives until the process ends

class WebView;
// Receives each text the page passes to window.external.invoke, as UTF-8, on
// the window's thread.
using Callback = std::function<void(WebView view, const std::string& text)>;

class WebView {
 public:
  WebView() = default;

  // Handles one event of the window's thread, waiting for one when
  // `blocking`. False once the window has ended (after Exit, or when the
  // tray has quit), true otherwise.
  bool Loop(bool blocking);

  // Runs f on the window's thread during a later Loop call, in the order the
  // calls were made. Any thread may call it.
  void Dispatch(std::function<void()> f);

  // Runs `script` in the page, wrapped in a function of its own. Returns
  // "evaluation failed" when the script cannot be parsed or there is no page
  // to run it in. Window's thread only; other threads use Dispatch.
  std::error_code Eval(std::string_view script);

  // Closes the window; the next Loop returns false. Window's thread only.
  void Exit();

  // The GtkWindow, for the window behaviour of the application (hide, show,
  // close prompt, icon); null when headless. Its widget name is "WebView".
  void* NativeWindow() const;
  bool Headless() const;

  bool operator==(const WebView& o) const { return w == o.w; }

 private:
  friend struct native;
  explicit WebView(native* n) : w(n) {}
  native* w = nullptr;
};

// Creates and shows the window (width × height is the client area, centred
// on the screen) and starts loading `url`. Must be called on the thread that
// will run Loop. Without a display no window is made: the view is headless
// and the URL is printed for the user to open. A window that cannot be made
// is reported to the user and ends the process.
WebView New(std::string title, std::string url, int width, int height, bool resizable,
            Callback callback);

// When set before New, the window is made but not shown (the client started
// in the tray); showing it later (gtk_widget_show) shows it whole.
void SetStartHidden(bool hidden);

// When set before New, the window's position is read from this file at
// creation (used only while still reachable on a monitor, else the window is
// centred) and written to it half a second after the window last moved. X11
// only: elsewhere windows do not choose their position.
void RememberPlaceIn(std::string path);

// The page server's side of headless mode: it carries scripts to the pages
// connected on "/ws", which run what they receive.
class PageChannel {
 public:
  virtual ~PageChannel() = default;
  // Hands the script to every connected page without waiting; false when no
  // page is connected.
  virtual bool SendScript(std::string_view script) = 0;
};

// Installs the page server's channel (null removes it). Headless Eval sends
// through it, and headless alerts are shown on the connected pages too.
void SetPageChannel(std::shared_ptr<PageChannel> channel);

// The text Eval runs for `script`.
std::string WrapScript(std::string_view script);

}  // namespace webview

template <>
struct std::is_error_code_enum<webview::Error> : std::true_type {};
