// The worker's whole life: its parts brought up in order on the main thread,
// the one loop of the process, and the orderly ways out.
#pragma once

#include <functional>
#include <string>

namespace app {

// The worker role after the crash handler is in place: lock, tray, PreInit,
// TUN check, command table, page server and window, the loop, then the end.
// Returns only through the process's end (status 0). `tray`: the window is
// made hidden (started at login) until the tray or a second launch shows it.
[[noreturn]] void WorkerMain(bool tray = false);

// Ends the worker: the tray quits and the window closes, and the process
// ends with status 0 within one second whatever happens. Any thread, any
// number of times; never waits.
void exitVoxtera();

// How the worker leaves: flushes nothing that could run destructors under
// live tasks. Exposed so the update flow ends the same way.
[[noreturn]] void EndProcess(int status);

// The step that stops TUN mode at the end of the loop; set by the TUN code.
void SetStopVpnAtExit(std::function<void()> stop);
// Runs that step now (the process is about to end some other way than
// through the loop's end). Once, from the thread that ends the process.
void StopVpnForExit();

}  // namespace app
