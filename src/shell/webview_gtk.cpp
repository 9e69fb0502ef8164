// The main window with GTK 3 and WebKitGTK, and its headless stand-in.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "platform/gui.h"
#include "platform/platform.h"
#include "shell/color_scheme.h"
#include "shell/main_thread.h"
#include "shell/webview.h"
#include "shell/window_place.h"
#include "util/files.h"
#include "util/json_file.h"
#include "util/log.h"

namespace webview {

struct native {
  std::string title;
  std::string url;
  int width = 0;
  int height = 0;
  bool resizable = false;
  Callback callback;
  bool headless = false;
  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;

  WebView handle() { return WebView(this); }
};

namespace {

std::atomic<bool> gStartHidden{false};
std::mutex gPlaceMu;
std::string gPlaceFile;  // empty: the position is not remembered

std::string placeFile() {
  std::lock_guard lock(gPlaceMu);
  return gPlaceFile;
}

bool isX11(GtkWidget* window) { return GDK_IS_X11_DISPLAY(gtk_widget_get_display(window)); }

// Moves the window to where it was, when that is still on a monitor.
// Returns whether it did.
bool restorePlace(GtkWidget* window, int width) {
  std::string path = placeFile();
  if (path.empty() || !isX11(window)) return false;
  std::string text;
  if (util::ReadFile(path, text)) return false;
  auto place = ParsePlace(text);
  if (!place) {
    util::WriteStrLog("window place: ignored ", path);
    return false;
  }
  GdkDisplay* display = gtk_widget_get_display(window);
  std::vector<Rect> monitors;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle g{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &g);
    monitors.push_back({g.x, g.y, g.width, g.height});
  }
  if (!Reachable(*place, width, monitors)) return false;
  gtk_window_move(GTK_WINDOW(window), place->x, place->y);
  return true;
}

// The window's position is written a moment after it last changed (a drag
// moves it many times), so that it is kept however the process ends.
constexpr guint kPlaceSaveDelayMs = 500;
std::optional<Place> gLastPlace;   // main thread
std::optional<Place> gSavedPlace;  // main thread
guint gPlaceTimer = 0;             // main thread

gboolean savePlace(gpointer) {
  gPlaceTimer = 0;
  std::string path = placeFile();
  if (path.empty() || !gLastPlace) return G_SOURCE_REMOVE;
  if (gSavedPlace && gSavedPlace->x == gLastPlace->x && gSavedPlace->y == gLastPlace->y) {
    return G_SOURCE_REMOVE;
  }
  if (auto ec = util::WriteFileAtomic(path, FormatPlace(*gLastPlace), 0600)) {
    util::WriteStrLog("window place: ", ec.message());
  } else {
    gSavedPlace = gLastPlace;
  }
  return G_SOURCE_REMOVE;
}

gboolean notePlace(GtkWidget* window, GdkEvent*, gpointer) {
  if (!gtk_widget_get_mapped(window) || !isX11(window)) return FALSE;
  Place p;
  gtk_window_get_position(GTK_WINDOW(window), &p.x, &p.y);
  gLastPlace = p;
  if (gPlaceTimer == 0) gPlaceTimer = g_timeout_add(kPlaceSaveDelayMs, savePlace, nullptr);
  return FALSE;
}

class category : public std::error_category {
 public:
  const char* name() const noexcept override { return "webview"; }
  std::string message(int ev) const override {
    switch (static_cast<Error>(ev)) {
      case Error::evaluationFailed: return "evaluation failed";
    }
    return "webview error";
  }
};

// Defines window.external.invoke in every page and frame. Like the native
// bridge it stands for, it passes on exactly one string argument and ignores
// other calls.
constexpr const char* kBridgeScript = R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.external) return;
  var post = handlers.external;
  var external = {
    invoke: function (text) {
      if (arguments.length === 1 && typeof text === 'string') post.postMessage(text);
    }
  };
  try {
    Object.defineProperty(window, 'external', { value: external, configurable: true, writable: true });
  } catch (e) {
    window.external = external;
  }
})();)JS";

std::mutex gChannelMu;
std::shared_ptr<PageChannel> gChannel;

std::shared_ptr<PageChannel> channel() {
  std::lock_guard lock(gChannelMu);
  return gChannel;
}

// Parses without running, in a script engine of this process: the page runs
// in another process, so this is how Eval learns at once that a script
// cannot run.
bool parses(const std::string& script) {
  static std::mutex mu;
  static JSCContext* ctx = nullptr;
  std::lock_guard lock(mu);
  if (!ctx) ctx = jsc_context_new();
  JSCException* exception = nullptr;
  auto r = jsc_context_check_syntax(ctx, script.data(), static_cast<gssize>(script.size()),
                                    JSC_CHECK_SYNTAX_MODE_SCRIPT, nullptr, 1, &exception);
  if (exception) g_object_unref(exception);
  return r == JSC_CHECK_SYNTAX_RESULT_SUCCESS;
}

[[noreturn]] void creationFailed(const std::string& why) {
  platform::AlertError("创建窗口失败:" + why);
  std::exit(1);
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* n = static_cast<native*>(data);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!n->callback || !jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string s = text ? text : "";
  g_free(text);
  n->callback(n->handle(), s);
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer) {
  return TRUE;  // handled: the page never gets a context menu
}

void onDestroy(GtkWidget*, gpointer data) {
  auto* n = static_cast<native*>(data);
  n->window = nullptr;
  n->view = nullptr;
  detail::PostQuit();
}

void createWindow(native* n) {
  FollowDesktopColorScheme();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) creationFailed("gtk_window_new");
  gtk_widget_set_name(window, "WebView");
  gtk_window_set_role(GTK_WINDOW(window), "WebView");
  gtk_window_set_title(GTK_WINDOW(window), n->title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), n->width, n->height);
  gtk_window_set_resizable(GTK_WINDOW(window), n->resizable);
  if (!restorePlace(window, n->width))
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::external", G_CALLBACK(onScriptMessage), n);
  if (!webkit_user_content_manager_register_script_message_handler(content, "external")) {
    creationFailed("script message handler");
  }
  WebKitUserScript* bridge =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_object_unref(content);  // the view holds it
  if (!view) creationFailed("webkit_web_view_new");
  if (!n->resizable) gtk_widget_set_size_request(view, n->width, n->height);
  g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "configure-event", G_CALLBACK(notePlace), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), n);

  n->window = window;
  n->view = WEBKIT_WEB_VIEW(view);
  webkit_web_view_load_uri(n->view, n->url.c_str());
  if (gStartHidden.load()) {
    gtk_widget_show(view);
  } else {
    gtk_widget_show_all(window);
  }
  gtk_widget_grab_focus(view);
}

}  // namespace

void SetStartHidden(bool hidden) { gStartHidden.store(hidden); }

void RememberPlaceIn(std::string path) {
  std::lock_guard lock(gPlaceMu);
  gPlaceFile = std::move(path);
}

const std::error_category& Category() {
  static category c;
  return c;
}

std::string WrapScript(std::string_view script) {
  // The line feed ends a line comment at the script's end, which would
  // otherwise swallow the closing of the wrapper.
  std::string s = "(function(){";
  s.append(script);
  s.append("\n;})();");
  return s;
}

void SetPageChannel(std::shared_ptr<PageChannel> c) {
  {
    std::lock_guard lock(gChannelMu);
    gChannel = c;
  }
  if (!c) {
    platform::SetHeadlessAlertSink({});
    return;
  }
  platform::SetHeadlessAlertSink([](std::string_view message) {
    if (auto ch = channel()) {
      auto text = nlohmann::json(std::string(message))
                      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      ch->SendScript(WrapScript("alert(" + text + ")"));
    }
  });
}

WebView New(std::string title, std::string url, int width, int height, bool resizable,
            Callback callback) {
  detail::AdoptMainThread();
  // Never freed: handles to it may be held by any task until the process
  // ends. Kept in a list so that it stays reachable.
  static auto* all = new std::vector<native*>;
  auto* n = new native;
  all->push_back(n);
  n->title = std::move(title);
  n->url = std::move(url);
  n->width = width;
  n->height = height;
  n->resizable = resizable;
  n->callback = std::move(callback);

  if (!gdk_display_get_default()) platform::InitGui();
  n->headless = gdk_display_get_default() == nullptr;
  if (n->headless) {
    // The address's query carries the page's key: it stays out of the log.
    util::WriteStrLog("headless page:", n->url.substr(0, n->url.find('?')));
    // One line that scripts wait for: "page: " and the address.
    if (util::LogFd() != STDOUT_FILENO) util::WriteAll(STDOUT_FILENO, "page: " + n->url + "\n");
  } else {
    createWindow(n);
  }
  return n->handle();
}

bool WebView::Loop(bool blocking) {
  if (!w) return false;
  return detail::Step(blocking);
}

void WebView::Dispatch(std::function<void()> f) { detail::Post(std::move(f)); }

std::error_code WebView::Eval(std::string_view script) {
  if (!w || detail::QuitPosted()) return Error::evaluationFailed;
  std::string wrapped = WrapScript(script);
  if (!parses(wrapped)) return Error::evaluationFailed;
  if (w->headless) {
    auto ch = channel();
    if (!ch || !ch->SendScript(wrapped)) return Error::evaluationFailed;
    return {};
  }
  if (!w->view) return Error::evaluationFailed;
  webkit_web_view_evaluate_javascript(w->view, wrapped.data(), static_cast<gssize>(wrapped.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

void WebView::Exit() {
  if (!w) return;
  if (w->window) {
    gtk_widget_destroy(w->window);  // its destroy handler ends the loop
  } else {
    detail::PostQuit();
  }
}

void* WebView::NativeWindow() const { return w ? w->window : nullptr; }

bool WebView::Headless() const { return w && w->headless; }

}  // namespace webview
