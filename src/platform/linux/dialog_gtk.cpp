// Message boxes with GTK. Dialogs run on the thread that owns the GLib main
// context (the main thread); callers on other threads wait for the answer.
#include <gtk/gtk.h>

#include <future>
#include <string>
#include <thread>
#include <vector>
#include <csignal>

#include "platform/gui.h"
#include "platform/platform.h"

namespace platform {
namespace {

std::thread::id gMainThread;

void runDialog(const std::string& message) {
  GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                          GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dlg), "提示");
  gtk_window_set_position(GTK_WINDOW(dlg), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dlg), TRUE);
  gtk_dialog_run(GTK_DIALOG(dlg));
  gtk_widget_destroy(dlg);
  while (gtk_events_pending()) gtk_main_iteration();
}

struct Call {
  std::string message;
  std::promise<void> done;
};

gboolean onMain(gpointer p) {
  auto* c = static_cast<Call*>(p);
  runDialog(c->message);
  c->done.set_value();
  return G_SOURCE_REMOVE;
}

}  // namespace

bool InitGui() {
  if (!HasDisplay()) return false;
  if (!gtk_init_check(nullptr, nullptr)) return false;
  gMainThread = std::this_thread::get_id();
  SetAlertHandler([](std::string_view message) {
    std::string text(message);
    if (std::this_thread::get_id() == gMainThread) {
      runDialog(text);
      return;
    }
    Call call{text, {}};
    auto f = call.done.get_future();
    g_main_context_invoke(nullptr, onMain, &call);
    f.wait();
  });
  return true;
}

}  // namespace platform

#include <glib-unix.h>

namespace platform {
namespace {
struct LoopEnd {
  GMainLoop* loop;
  int sig;
};
}  // namespace

int RunMainLoopUntilSignal() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  LoopEnd end{loop, 0};
  std::vector<guint> ids;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct Ctx {
      LoopEnd* end;
      int sig;
    };
    auto* c = new Ctx{&end, sig};
    ids.push_back(g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, sig,
        [](gpointer p) -> gboolean {
          auto* c = static_cast<Ctx*>(p);
          c->end->sig = c->sig;
          g_main_loop_quit(c->end->loop);
          return G_SOURCE_CONTINUE;
        },
        c, [](gpointer p) { delete static_cast<Ctx*>(p); }));
  }
  g_main_loop_run(loop);
  for (auto id : ids) g_source_remove(id);
  g_main_loop_unref(loop);
  return end.sig;
}

}  // namespace platform
