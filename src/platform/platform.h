// The operating system services the client uses. platform/linux implements
// them; nothing outside this folder calls the OS for these.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

// The absolute path of the running executable.
std::string ExecutablePath(std::error_code& ec);

struct ChildResult {
  std::error_code startError;  // the program could not be started
  bool exited = false;         // ended by exit (else by a signal)
  int exitStatus = 0;          // valid when exited
  int signal = 0;              // valid when !exited
  std::string errorOutput;     // the end of its standard error stream (up to 1 MiB)
  bool Failed() const { return startError || !exited || exitStatus != 0; }
};

// Starts `path` with the given arguments (argv[0] included), no shell; its
// standard output is ours, its standard error is captured. Waits for it, and
// no longer: what descendants that kept the stream write later is not read.
ChildResult RunCapturingStderr(const std::string& path, const std::vector<std::string>& argv);

// From now on SIGTERM, SIGINT and SIGHUP are passed on to the child that
// RunCapturingStderr waits for (the watchdog's worker), which ends in order.
void ForwardTerminationSignals();

// Takes the per-user single-instance lock `name`, held until the process ends.
// False when another process of this user holds it.
bool AcquireInstanceLock(std::string_view name);

// The lock's holder answers a second launch on it: each "show" request from a
// process of the same user runs `onShow` (on a thread of its own) and is
// answered "ok". Requests of other users are closed unanswered. Call once,
// after AcquireInstanceLock succeeded.
void ServeInstanceRequests(std::function<void()> onShow);

// A second launch: asks the holder of the lock `name` to show its window.
// True when it answered within `timeout`.
bool AskInstanceToShow(std::string_view name, std::chrono::milliseconds timeout);

// True when a graphical display can be opened.
bool HasDisplay();

// The kinds of box.
enum class GuiBox { Error, Question, Info };

// Shows an error to the user: a modal dialog with the caption "提示" when a
// desktop is available, otherwise the run log and standard output (standard
// error is kept for crash reports). Returns when the user has seen it, except
// on an io thread of the runtime, where it returns at once and the alert is
// shown from the blocking pool (tasks wait through core::RunBlocking).
void AlertError(std::string_view message);

// Where an alert goes without a desktop: the run log, standard output and the
// headless sink.
void AlertHeadless(std::string_view message);

// The desktop shell installs the dialog implementation here.
using AlertHandler = std::function<void(std::string_view message)>;
void SetAlertHandler(AlertHandler handler);
// Extra places a headless alert goes to (for example pages connected to the
// page server).
void SetHeadlessAlertSink(AlertHandler sink);

// Asks a Yes/No question: a modal dialog with the title when a desktop is
// available, else the headless question sink (the connected pages), else No,
// and the question is logged. Blocks until answered: never call it on an I/O
// thread (go through core::RunBlocking).
bool AskYesNo(std::string_view title, std::string_view message);
using QuestionHandler = std::function<bool(std::string_view title, std::string_view message)>;
void SetQuestionHandler(QuestionHandler handler);
void SetHeadlessQuestionSink(QuestionHandler sink);

// An information box with the title; headless, the message goes to the run
// log, standard output and the headless info sink (the connected pages, until
// one of them closes it), else the headless alert sink. Returns when the user
// has closed it. Blocks: never call it on an I/O thread.
void ShowInfo(std::string_view title, std::string_view message);
using InfoHandler = std::function<void(std::string_view title, std::string_view message)>;
void SetInfoHandler(InfoHandler handler);
void SetHeadlessInfoSink(AlertHandler sink);

// The same boxes without waiting: each returns at once and calls `done` (on
// any thread) when the user has answered or closed the box. No thread waits
// meanwhile, so any number of open boxes holds no worker thread.
void AskYesNoAsync(std::string title, std::string message, std::function<void(bool yes)> done);
void AlertErrorAsync(std::string message, std::function<void()> done);
void ShowInfoAsync(std::string title, std::string message, std::function<void()> done);
// What the desktop shell and the page channel install for them.
using BoxHandlerAsync = std::function<void(GuiBox box, std::string title, std::string message,
                                           std::function<void(bool yes)> done)>;
void SetBoxHandlerAsync(BoxHandlerAsync handler);
using PageBoxSinkAsync =
    std::function<void(GuiBox box, std::string message, std::function<void(bool yes)> done)>;
void SetHeadlessBoxSinkAsync(PageBoxSinkAsync sink);

// Prints a report with a symbolised stack trace to standard error when the
// process dies of a fatal signal or an uncaught exception.
void InstallCrashHandler();

}  // namespace platform
