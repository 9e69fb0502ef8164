#include "app/roles.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "core/runtime.h"
#include "shell/app_icon.h"
#include "platform/gui.h"
#include "util/files.h"
#include "util/log.h"
#include "util/process_info.h"

namespace app {
namespace {

constexpr const char* kInstanceLock = "____vox_tera____vpn____";
constexpr std::size_t kCrashReportMin = 20;

std::atomic<bool> gPreInitDone{false};
std::atomic<std::shared_ptr<const std::vector<std::uint8_t>>> gTrayIcon;
constexpr auto kTrayIconLifetime = std::chrono::seconds(300);

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string DataDirFor(const std::string& executablePath) {
  std::string p = executablePath;
  for (auto& c : p) {
    if (c == '\\') c = '/';
  }
  auto slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : p.substr(0, slash);
  return dir + "/clientdata";
}

std::string RecordWorkerEnd(const platform::ChildResult& r, const std::string& dataDir,
                            std::time_t now) {
  if (!r.Failed() || r.errorOutput.size() <= kCrashReportMin) return {};
  std::string path = dataDir + "/" + util::FormatLocalCompact(now) + ".log";
  // The watchdog never creates the data directory; a failed write is ignored.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
  if (fd >= 0) {
    writeAll(fd, r.errorOutput);
    ::close(fd);
  }
  writeAll(STDERR_FILENO, r.errorOutput);
  platform::AlertError("检测到程序异常退出\r\n详细信息已保存到文件:\r\n" + path);
  return path;
}

int RunWatchdog(const std::string& executable, const std::string& dataDir) {
  auto r = platform::RunCapturingStderr(executable, {executable, "main-process"});
  RecordWorkerEnd(r, dataDir, std::time(nullptr));
  if (r.startError) return 1;
  return r.exited ? r.exitStatus : 128 + r.signal;
}

void setSysLimit() {
  if (!platform::AcquireInstanceLock(kInstanceLock)) {
    platform::AlertError("重复运行");
    std::exit(-1);
  }
}

void PreInit(const std::string& dataDir, std::function<void()> then) {
  static std::once_flag once;
  std::call_once(once, [&] {
    core::Runtime::Get();  // processors + 1 threads
    util::SetDataDir(dataDir);
    util::MakeDirs(dataDir, 0777);
    core::Spawn([](std::string dir, std::function<void()> next) -> boost::asio::awaitable<void> {
      util::SetChinaZone();
      std::string path = dir + "/run.log";
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
      if (fd >= 0) {
        util::SetLogFd(fd);
      } else {
        util::WriteStrLog("打开log文件错误:", std::error_code(errno, std::system_category()).message());
      }
      util::MakeCookieFiller();
      gPreInitDone.store(true);
      if (next) next();
      co_return;
    }(dataDir, std::move(then)));
  });
}

bool PreInitDone() { return gPreInitDone.load(); }

std::shared_ptr<const std::vector<std::uint8_t>> TrayIconImage() { return gTrayIcon.load(); }

int RunWorker() {
  platform::InstallCrashHandler();
  const bool gui = platform::InitGui();
  sigset_t ends;
  sigemptyset(&ends);
  sigaddset(&ends, SIGTERM);
  sigaddset(&ends, SIGINT);
  sigaddset(&ends, SIGHUP);
  if (!gui) {
    // Taken synchronously below; blocked before any thread starts so that
    // every thread inherits the mask.
    pthread_sigmask(SIG_BLOCK, &ends, nullptr);
  }

  setSysLimit();
  auto icon = systray::AppIcon();
  gTrayIcon.store(std::make_shared<const std::vector<std::uint8_t>>(icon.begin(), icon.end()));
  PreInit(util::DataDir(), [] { util::WriteStrLog("start version:", util::VersionText()); });
  core::Spawn([]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, kTrayIconLifetime);
    co_await t.async_wait(boost::asio::use_awaitable);
    gTrayIcon.store(nullptr);
  }());

  int sig = 0;
  if (gui) {
    sig = platform::RunMainLoopUntilSignal();
  } else {
    sigwait(&ends, &sig);
  }
  util::WriteStrLog("exit by signal:", std::to_string(sig));
  return 0;
}

int Main(int argc, char** argv) {
  (void)argv;
  std::error_code ec;
  std::string exe = platform::ExecutablePath(ec);
  if (ec) {
    platform::AlertError("获取启动路径错误:" + ec.message());
    return 1;
  }
  std::string dataDir = DataDirFor(exe);
  if (argc < 2) return RunWatchdog(exe, dataDir);
  util::SetDataDir(dataDir);
  return RunWorker();
}

}  // namespace app
