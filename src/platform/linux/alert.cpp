#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/platform.h"
#include "util/log.h"

namespace platform {
namespace {

std::mutex gMu;
AlertHandler gHandler;
AlertHandler gSink;

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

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
  AlertHandler handler, sink;
  {
    std::lock_guard lock(gMu);
    handler = gHandler;
    sink = gSink;
  }
  if (handler && HasDisplay()) {
    handler(message);
    return;
  }
  util::WriteStrLog("alertError:", message);
  if (util::LogFd() != STDOUT_FILENO) {
    std::string line = "提示: ";
    line.append(message).push_back('\n');
    writeAll(STDOUT_FILENO, line);
  }
  if (sink) sink(message);
}

}  // namespace platform
