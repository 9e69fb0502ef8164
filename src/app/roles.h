// The two roles of the executable: the watchdog and the worker.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace app {

// The process entry: no argument makes the watchdog, any argument the worker;
// the single argument "--tray" makes a watchdog whose worker starts in the
// tray without showing its window.
int Main(int argc, char** argv);

// The data directory for an executable path: its directory + "/clientdata".
std::string DataDirFor(const std::string& executablePath);

// Starts `executable` with the argument "main-process" (and "--tray" when
// `tray`), waits, and records a crash. Returns the worker's exit status
// (128 + signal for a signal).
int RunWatchdog(const std::string& executable, const std::string& dataDir, bool tray = false);

// What the watchdog does with a finished worker: when it failed with more than
// 20 bytes on its error stream, writes them to a crash log named by the local
// date and time `now`, copies them to standard error and tells the user.
// Returns the crash log's path, or empty when there is none.
std::string RecordWorkerEnd(const platform::ChildResult& r, const std::string& dataDir,
                            std::time_t now);

// Takes the single-instance lock. A second instance asks the first to show
// its window and ends with status -1; when the first does not answer, the
// user is told "重复运行" first.
void setSysLimit();

// The lock holder's side: `show` runs for each second launch of this user.
void ServeSecondLaunches(std::function<void()> show);

// Runs once per process: creates the data directory and starts the
// background start task (UTC+8 zone, run.log, cookie filler, then `then`).
void PreInit(const std::string& dataDir, std::function<void()> then = {});

// True once the background start task has opened the log and made the filler.
bool PreInitDone();

// The tray icon image (an ICO) that the worker hands to the tray; released
// 300 seconds after start, after which this is null.
std::shared_ptr<const std::vector<std::uint8_t>> TrayIconImage();

// Keeps the tray icon image for TrayIconImage and starts its release timer.
void KeepTrayIconImage();

// The worker role's body; `tray`: start without showing the window.
int RunWorker(bool tray = false);

}  // namespace app
