// Helpers shared by the shell's tests.
#pragma once

#include <glib.h>

#include <chrono>
#include <thread>

// Serves the main loop on this thread until pred() holds. The limit only
// keeps a broken build from hanging; no test depends on how fast this is.
template <typename Pred>
bool PumpUntil(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return true;
}

// Serves whatever is pending for a moment, so that work that should not
// happen has its chance to show.
inline void PumpFor(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}
