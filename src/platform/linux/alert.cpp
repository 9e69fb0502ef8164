/*
 * Routes the platform's message boxes (errors, yes/no questions and information) to whichever
 * handler is installed: a GUI handler when the environment names a display, otherwise a headless
 * sink, otherwise the run log and standard output. The handlers live in globals guarded by one
 * mutex. Each call copies the handler it needs under the lock and calls it after releasing the
 * lock, so a handler may take long, or install handlers itself, without blocking other callers.
 * The Async variants give the handler a completion callback instead of waiting for an answer, and
 * they call that callback themselves when no handler takes it.
 */
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "core/runtime.h"
#include "platform/platform.h"
#include "util/files.h"
#include "util/log.h"

namespace platform {
namespace {

namespace asio = boost::asio;

// Guards every handler global below; they are read only as copies taken under it.
std::mutex gMu;
AlertHandler gHandler;
// Besides errors, ShowInfo falls back to this sink when no info sink is set, and ShowInfoAsync
// uses it when no page box sink is set.
AlertHandler gSink;
QuestionHandler gQuestion;
QuestionHandler gQuestionSink;
InfoHandler gInfo;
AlertHandler gInfoSink;
// These two serve only the Async calls; the page sink is never given a title.
BoxHandlerAsync gBoxAsync;
PageBoxSinkAsync gPageBoxAsync;

// What a headless box shows: the run log and, unless the log is standard
// output, a line there.
void printHeadless(const char* logPrefix, std::string_view message) {
  util::WriteStrLog(logPrefix, message);
  // When the log itself is standard output, the log line already shows there and a second line
  // would repeat it.
  if (util::LogFd() != STDOUT_FILENO) {
    std::string line = "提示: ";
    line.append(message).push_back('\n');
    util::WriteAll(STDOUT_FILENO, line);
  }
}

}  // namespace

// Only the environment is checked: a variable that is set but empty counts as absent, so
// DISPLAY="" with WAYLAND_DISPLAY unset gives false.
bool HasDisplay() {
  // A display is there when the desktop session names one; the dialog code
  // itself still checks that it can be opened.
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

void SetAlertHandler(AlertHandler handler) {
  std::lock_guard lock(gMu);
  gHandler = std::move(handler);
}

void SetHeadlessAlertSink(AlertHandler sink) {
  std::lock_guard lock(gMu);
  gSink = std::move(sink);
}

void AlertError(std::string_view message) {
  AlertHandler handler;
  {
    std::lock_guard lock(gMu);
    handler = gHandler;
  }
  if (handler && HasDisplay()) {
    // An io thread must not wait for the user: the dialog is shown from the
    // blocking pool, and this call returns at once. Tasks that need to wait
    // for it go through core::RunBlocking.
    if (auto* rt = core::Runtime::Current()) {
      asio::post(rt->Blocking(), [handler, text = std::string(message)] { handler(text); });
      return;
    }
    handler(message);
    return;
  }
  AlertHeadless(message);
}

void AlertHeadless(std::string_view message) {
  AlertHandler sink;
  {
    std::lock_guard lock(gMu);
    sink = gSink;
  }
  util::WriteStrLog("alertError:", message);
  if (util::LogFd() != STDOUT_FILENO) {
    std::string line = "提示: ";
    line.append(message).push_back('\n');
    util::WriteAll(STDOUT_FILENO, line);
  }
  // The sink is called after the log and standard output have been written.
  if (sink) sink(message);
}

void SetQuestionHandler(QuestionHandler handler) {
  std::lock_guard lock(gMu);
  gQuestion = std::move(handler);
}

void SetHeadlessQuestionSink(QuestionHandler sink) {
  std::lock_guard lock(gMu);
  gQuestionSink = std::move(sink);
}

void SetInfoHandler(InfoHandler handler) {
  std::lock_guard lock(gMu);
  gInfo = std::move(handler);
}

void SetHeadlessInfoSink(AlertHandler sink) {
  std::lock_guard lock(gMu);
  gInfoSink = std::move(sink);
}

bool AskYesNo(std::string_view title, std::string_view message) {
  QuestionHandler handler, sink;
  {
    std::lock_guard lock(gMu);
    handler = gQuestion;
    sink = gQuestionSink;
  }
  // The GUI is asked only when a display is named, then the headless sink; with neither, the
  // answer is No, so a question never waits on nobody.
  if (handler && HasDisplay()) return handler(title, message);
  if (sink) return sink(title, message);
  util::WriteStrLog("question answered No, nobody to ask:", title, " ", message);
  return false;
}

void ShowInfo(std::string_view title, std::string_view message) {
  InfoHandler handler;
  AlertHandler sink;
  {
    std::lock_guard lock(gMu);
    handler = gInfo;
    sink = gInfoSink ? gInfoSink : gSink;
  }
  if (handler && HasDisplay()) {
    handler(title, message);
    return;
  }
  util::WriteStrLog("info:", message);
  if (util::LogFd() != STDOUT_FILENO) {
    std::string line = "提示: ";
    line.append(message).push_back('\n');
    util::WriteAll(STDOUT_FILENO, line);
  }
  if (sink) sink(message);
}

void SetBoxHandlerAsync(BoxHandlerAsync handler) {
  std::lock_guard lock(gMu);
  gBoxAsync = std::move(handler);
}

void SetHeadlessBoxSinkAsync(PageBoxSinkAsync sink) {
  std::lock_guard lock(gMu);
  gPageBoxAsync = std::move(sink);
}

namespace {

// Both handlers are copied under one lock, so a call sees a pair that was installed together.
std::pair<BoxHandlerAsync, PageBoxSinkAsync> asyncHandlers() {
  std::lock_guard lock(gMu);
  return {gBoxAsync, gPageBoxAsync};
}

}  // namespace

void AskYesNoAsync(std::string title, std::string message, std::function<void(bool yes)> done) {
  auto [gui, page] = asyncHandlers();
  if (gui && HasDisplay()) {
    gui(GuiBox::Question, std::move(title), std::move(message), std::move(done));
    return;
  }
  if (page) {
    // The page sink receives the message only; the title is dropped.
    page(GuiBox::Question, std::move(message), std::move(done));
    return;
  }
  // Nothing has been moved from on this path, so title and message are still intact.
  util::WriteStrLog("question answered No, nobody to ask:", title, " ", message);
  done(false);
}

void AlertErrorAsync(std::string message, std::function<void()> done) {
  auto [gui, page] = asyncHandlers();
  if (gui && HasDisplay()) {
    // The GUI error box is titled "提示", and its yes/no result is ignored.
    gui(GuiBox::Error, "提示", std::move(message), [done = std::move(done)](bool) { done(); });
    return;
  }
  // Headless, nobody waits for an error to be seen.
  AlertHeadless(message);
  done();
}

void ShowInfoAsync(std::string title, std::string message, std::function<void()> done) {
  auto [gui, page] = asyncHandlers();
  if (gui && HasDisplay()) {
    gui(GuiBox::Info, std::move(title), std::move(message),
        [done = std::move(done)](bool) { done(); });
    return;
  }
  // Headless info is logged and printed even when the page sink goes on to show it.
  printHeadless("info:", message);
  if (page) {
    page(GuiBox::Info, std::move(message), [done = std::move(done)](bool) { done(); });
    return;
  }
  AlertHandler sink;
  {
    std::lock_guard lock(gMu);
    sink = gSink;
  }
  // The sink is synchronous, so done follows it at once.
  if (sink) sink(message);
  done();
}

}  // namespace platform
