#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <atomic>

#include "app/worker.h"
#include "app/worker_window.h"
#include "platform/gui.h"
#include "platform/platform.h"
#include "shell/app_icon.h"
#include "shell/main_thread.h"
#include "util/log.h"

namespace app {
namespace {

std::atomic<GtkWindow*> gWindow{nullptr};

gboolean onDelete(GtkWidget* widget, GdkEvent*, gpointer) {
  if (platform::AskYesNo("提示", kCloseQuestion)) {
    exitVoxtera();
  } else {
    gtk_widget_hide(widget);
  }
  return TRUE;  // the window itself is never destroyed this way
}

void setIcon(GtkWindow* window) {
  auto ico = systray::AppIcon();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("ico", nullptr);
  if (!loader) return;
  if (gdk_pixbuf_loader_write(loader, ico.data(), ico.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, image);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

// Xlib calls it once the connection is gone, on whichever thread noticed
// (here the main thread: only it talks to the display); it must not return.
int onDisplayLost(Display*) {
  util::WriteStrLog("exit: the display went away");
  StopVpnForExit();
  util::WriteStrLog("exit");
  EndProcess(0);
}

}  // namespace

void EndWithTheDisplay() {
  GdkDisplay* display = gdk_display_get_default();
  // GDK put its own handler in place when it opened the display.
  if (display && GDK_IS_X11_DISPLAY(display)) XSetIOErrorHandler(onDisplayLost);
}

void SetUpMainWindow(webview::WebView view) {
  auto* window = static_cast<GtkWindow*>(view.NativeWindow());
  if (!window) return;
  gtk_window_set_resizable(window, FALSE);
  setIcon(window);
  g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), nullptr);
  platform::SetDialogOwner(window);  // the close prompt and error boxes sit over it
  gWindow.store(window);
}

void ShowMainWindow() {
  webview::detail::RunOrPost([] {
    GtkWindow* window = gWindow.load();
    if (!window) return;
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_present(window);
  });
}

}  // namespace app
