#include "app/roles.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "app/autostart.h"
#include "app/worker.h"
#include "core/published.h"
#include "core/runtime.h"
#include "platform/gui.h"
#include "shell/app_icon.h"
#include "util/files.h"
#include "util/log.h"
#include "util/process_info.h"

namespace app {
namespace {

constexpr const char* kInstanceLock = "____vox_tera____vpn____";
constexpr std::size_t kCrashReportMin = 20;
constexpr auto kShowAnswerWait = std::chrono::milliseconds(3000);

std::atomic<bool> gPreInitDone{false};
// None until KeepTrayIconImage. Never destroyed: a worker task may still
// replace it while static destructors run.
core::Published<std::vector<std::uint8_t>>& trayIcon() {
  static auto* v = [] {
    auto* p = new core::Published<std::vector<std::uint8_t>>();
    p->Store(std::shared_ptr<const std::vector<std::uint8_t>>());
    return p;
  }();
  return *v;
}
constexpr auto kTrayIconLifetime = std::chrono::seconds(300);

// The worker's crash handler prints symbol names as they are stored (it may
// not allocate); the watchdog makes them readable.
std::string demangleNames(const std::string& report) {
  auto isNameChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '$';
  };
  std::string out;
  out.reserve(report.size());
  std::size_t i = 0;
  while (i < report.size()) {
    bool start = report.compare(i, 2, "_Z") == 0 && (i == 0 || !isNameChar(report[i - 1]));
    if (!start) {
      out.push_back(report[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < report.size() && isNameChar(report[end])) ++end;
    std::string name = report.substr(i, end - i);
    int status = 0;
    char* readable = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    out += status == 0 && readable ? readable : name;
    std::free(readable);
    i = end;
  }
  return out;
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
  std::string report = demangleNames(r.errorOutput);
  // The watchdog never creates the data directory; a failed write is ignored.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    util::WriteAll(fd, report);
    ::close(fd);
  }
  util::WriteAll(STDERR_FILENO, report);
  platform::AlertError("检测到程序异常退出\r\n详细信息已保存到文件:\r\n" + path);
  return path;
}

int RunWatchdog(const std::string& executable, const std::string& dataDir, bool tray) {
  platform::ForwardTerminationSignals();
  std::vector<std::string> argv{executable, "main-process"};
  if (tray) argv.emplace_back(kTrayArg);
  auto r = platform::RunCapturingStderr(executable, argv);
  // The crash message is a dialog when there is a desktop to show it on.
  if (r.Failed() && r.errorOutput.size() > kCrashReportMin && platform::HasDisplay()) {
    platform::InitGui();
  }
  RecordWorkerEnd(r, dataDir, std::time(nullptr));
  if (r.startError) return 1;
  return r.exited ? r.exitStatus : 128 + r.signal;
}

void setSysLimit() {
  if (!platform::AcquireInstanceLock(kInstanceLock)) {
    // A second launch brings the running client's window to the front and
    // ends; only when the running one does not answer is the user told.
    if (platform::AskInstanceToShow(kInstanceLock, kShowAnswerWait)) {
      util::WriteStrLog("already running: its window was brought to the front");
    } else {
      platform::AlertError("重复运行");
    }
    std::exit(-1);
  }
  // Every relayed connection holds two descriptors (and a pipe pair while
  // it moves data): the soft limit's usual 1024 would end a busy proxy's
  // accepting long before its own connection limits do.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
      util::WriteStrLog("setrlimit NOFILE:",
                        std::error_code(errno, std::system_category()).message());
    }
  }
}

namespace {

// The data directory holds the user's login, tokens and logs: the user's
// alone, whatever an earlier version or the umask left there.
void keepPrivate(const std::string& dir) {
  ::chmod(dir.c_str(), 0700);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mode & 077) ::chmod(e.path().c_str(), st.st_mode & 0700);
  }
}

}  // namespace

void PreInit(const std::string& dataDir, std::function<void()> then) {
  static std::once_flag once;
  std::call_once(once, [&] {
    core::Runtime::Get();  // processors + 1 threads
    util::SetDataDir(dataDir);
    util::MakeDirs(dataDir, 0700);
    keepPrivate(dataDir);
    core::Spawn([](std::string dir, std::function<void()> next) -> boost::asio::awaitable<void> {
      util::SetChinaZone();
      std::string path = dir + "/run.log";
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::fchmod(fd, 0600);
        util::SetLogFd(fd);
      } else {
        util::WriteStrLog("打开log文件错误:",
                          std::error_code(errno, std::system_category()).message());
      }
      util::MakeCookieFiller();
      gPreInitDone.store(true);
      if (next) next();
      co_return;
    }(dataDir, std::move(then)));
  });
}

bool PreInitDone() { return gPreInitDone.load(); }

std::shared_ptr<const std::vector<std::uint8_t>> TrayIconImage() { return trayIcon().Load(); }

void KeepTrayIconImage() {
  auto icon = systray::AppIcon();
  trayIcon().Store(std::vector<std::uint8_t>(icon.begin(), icon.end()));
  core::Spawn([]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, kTrayIconLifetime);
    co_await t.async_wait(boost::asio::use_awaitable);
    trayIcon().Store(std::shared_ptr<const std::vector<std::uint8_t>>());
  }());
}

void ServeSecondLaunches(std::function<void()> show) {
  platform::ServeInstanceRequests(std::move(show));
}

int RunWorker(bool tray) {
  platform::InstallCrashHandler();
  WorkerMain(tray);
}

int Main(int argc, char** argv) {
  // Everything the client creates is the user's alone (the update it
  // downloads sets its own mode).
  ::umask(077);
  std::error_code ec;
  std::string exe = platform::ExecutablePath(ec);
  if (ec) {
    platform::AlertError("获取启动路径错误:" + ec.message());
    return 1;
  }
  util::Placement place = util::ChoosePlacement(util::ProbePlacement(exe));
  // No argument, or only the tray's: the watchdog. Any other: the worker,
  // which starts in the tray when the watchdog passed that on.
  const bool trayOnly = argc == 2 && std::string_view(argv[1]) == kTrayArg;
  if (argc < 2 || trayOnly) return RunWatchdog(exe, place.dataDir, trayOnly);
  util::SetDataDir(place.dataDir);
  util::SetUpdateDir(place.updateDir);
  return RunWorker(argc > 2 && std::string_view(argv[2]) == kTrayArg);
}

}  // namespace app
