// Message boxes with GTK. Dialogs run on the thread that owns the GLib main
// context (the main thread); callers on other threads wait for the answer.
#include <gtk/gtk.h>

#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/gui.h"
#include "platform/platform.h"

namespace platform {
namespace {

std::thread::id gMainThread;
GtkWindow* gOwner = nullptr;  // main thread only

// The message is passed through "%s", so nothing in it is read as a format.
int runBox(const std::string& title, const std::string& message, GtkMessageType type,
           GtkButtonsType buttons) {
  GtkWidget* dlg =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
  // A hidden owner would take the box out of sight with it.
  if (gOwner && gtk_widget_get_visible(GTK_WIDGET(gOwner))) {
    gtk_window_set_transient_for(GTK_WINDOW(dlg), gOwner);
    gtk_window_set_position(GTK_WINDOW(dlg), GTK_WIN_POS_CENTER_ON_PARENT);
  } else {
    gtk_window_set_position(GTK_WINDOW(dlg), GTK_WIN_POS_CENTER);
  }
  gtk_window_set_keep_above(GTK_WINDOW(dlg), TRUE);
  int response = gtk_dialog_run(GTK_DIALOG(dlg));
  gtk_widget_destroy(dlg);
  while (gtk_events_pending()) gtk_main_iteration();
  return response;
}

void runDialog(const std::string& message) {
  runBox("提示", message, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK);
}

// Runs fn on the main thread, now when called there, else queued; waits.
template <typename Fn>
auto onMainThread(Fn fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (std::this_thread::get_id() == gMainThread) return fn();
  struct Work {
    Fn fn;
    std::promise<R> done;
  } work{std::move(fn), {}};
  auto f = work.done.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        auto* w = static_cast<Work*>(p);
        w->done.set_value(w->fn());
        return G_SOURCE_REMOVE;
      },
      &work);
  return f.get();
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

void SetDialogOwner(void* window) {
  gOwner = static_cast<GtkWindow*>(window);
  if (!gOwner) return;
  g_signal_connect(gOwner, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     if (GTK_WIDGET(gOwner) == w) gOwner = nullptr;
                   }),
                   nullptr);
}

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
    // Only a thread running the main loop can show it; with none running,
    // waiting would never end, so the alert goes where headless ones go.
    if (g_main_context_acquire(nullptr)) {
      g_main_context_release(nullptr);
      AlertHeadless(text);
      return;
    }
    Call call{text, {}};
    auto f = call.done.get_future();
    g_main_context_invoke(nullptr, onMain, &call);
    f.wait();
  });
  SetQuestionHandler([](std::string_view title, std::string_view message) {
    return onMainThread([t = std::string(title), m = std::string(message)] {
      return runBox(t, m, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO) == GTK_RESPONSE_YES;
    });
  });
  SetInfoHandler([](std::string_view title, std::string_view message) {
    onMainThread([t = std::string(title), m = std::string(message)] {
      return runBox(t, m, GTK_MESSAGE_INFO, GTK_BUTTONS_OK);
    });
  });
  // Boxes nobody waits for: queued to the main loop, which shows them when it
  // runs and then calls back.
  SetBoxHandlerAsync([](GuiBox box, std::string title, std::string message,
                        std::function<void(bool)> done) {
    struct Box {
      GuiBox box;
      std::string title, message;
      std::function<void(bool)> done;
    };
    auto* b = new Box{box, std::move(title), std::move(message), std::move(done)};
    g_idle_add(
        [](gpointer p) -> gboolean {
          std::unique_ptr<Box> b(static_cast<Box*>(p));
          GtkMessageType type = b->box == GuiBox::Question ? GTK_MESSAGE_QUESTION
                                : b->box == GuiBox::Info   ? GTK_MESSAGE_INFO
                                                           : GTK_MESSAGE_ERROR;
          GtkButtonsType buttons = b->box == GuiBox::Question ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK;
          bool yes = runBox(b->title, b->message, type, buttons) == GTK_RESPONSE_YES;
          b->done(yes);
          return G_SOURCE_REMOVE;
        },
        b);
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
