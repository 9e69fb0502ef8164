// The one event loop of the process: the GLib main context, served by the
// thread that creates the window and the tray. The window and the tray share
// it, as they share its end.
#pragma once

#include <functional>

namespace webview::detail {

// Makes the calling thread the window's thread and lets it own the main
// context for the rest of the process, so that work handed over from other
// threads always runs here. The first caller wins.
void AdoptMainThread();
bool OnMainThread();

// Queues f to run on the window's thread during a later loop step; calls run
// in the order they were queued. Any thread.
void Post(std::function<void()> f);

// Runs f now when called on the window's thread, else queues it.
void RunOrPost(std::function<void()> f);

// Ends the loop: the next loop step reports the end, and queued calls that
// have not run yet are dropped.
void PostQuit();
bool QuitPosted();

// One loop step; false once the loop has ended.
bool Step(bool blocking);

}  // namespace webview::detail
