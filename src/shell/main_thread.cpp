#include "shell/main_thread.h"

#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace webview::detail {
namespace {

std::once_flag gAdopt;
std::thread::id gMainThread;
std::atomic<bool> gQuit{false};

std::mutex gMu;
std::deque<std::function<void()>> gQueue;
bool gScheduled = false;

// One idle source drains the queue front to back; calls queued while it runs
// are taken in the same pass, so the order is the order of Post.
gboolean drain(gpointer) {
  for (;;) {
    std::function<void()> f;
    {
      std::lock_guard lock(gMu);
      if (gQueue.empty() || gQuit.load()) {
        gScheduled = false;
        return G_SOURCE_REMOVE;
      }
      f = std::move(gQueue.front());
      gQueue.pop_front();
    }
    if (f) f();
  }
}

}  // namespace

void AdoptMainThread() {
  std::call_once(gAdopt, [] {
    gMainThread = std::this_thread::get_id();
    // Held for good: g_main_context_invoke from other threads (dialogs,
    // library internals) then always queues instead of running the work on
    // the calling thread between two loop steps.
    g_main_context_acquire(g_main_context_default());
  });
}

bool OnMainThread() { return std::this_thread::get_id() == gMainThread; }

void Post(std::function<void()> f) {
  std::lock_guard lock(gMu);
  gQueue.push_back(std::move(f));
  if (!gScheduled) {
    gScheduled = true;
    GSource* s = g_idle_source_new();
    g_source_set_priority(s, G_PRIORITY_DEFAULT);
    // A modal dialog opened by one call runs a nested loop; the calls queued
    // behind it still run there, as they would in any other loop step.
    g_source_set_can_recurse(s, TRUE);
    g_source_set_callback(s, drain, nullptr, nullptr);
    g_source_attach(s, g_main_context_default());
    g_source_unref(s);
  }
}

void RunOrPost(std::function<void()> f) {
  if (OnMainThread()) {
    f();
  } else {
    Post(std::move(f));
  }
}

void PostQuit() {
  gQuit.store(true);
  g_main_context_wakeup(g_main_context_default());
}

bool QuitPosted() { return gQuit.load(); }

bool Step(bool blocking) {
  if (gQuit.load()) return false;
  g_main_context_iteration(g_main_context_default(), blocking);
  return true;
}

}  // namespace webview::detail
