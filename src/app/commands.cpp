#include "app/commands.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <mutex>
#include <variant>

#include "app/config.h"
#include "app/dialogs.h"
#include "core/runtime.h"
#include "platform/platform.h"
#include "rules/rules.h"
#include "service/web.h"
#include "util/json_file.h"
#include "util/log.h"

extern char** environ;

namespace app {
namespace {

using namespace asio::experimental::awaitable_operators;

std::mutex gPushMu;
std::function<void(std::string)> gPushTarget;
// Held while a script is recorded and sent, and while a page gets the
// replay: pages see scripts in the order they were recorded, so a page
// loaded again ends where the others are.
std::mutex gOrderMu;
// One mode change at a time: the rules, conf.json and the page end on the
// same (the last) choice.
std::mutex gModeMu;

}  // namespace

PageState& PushedState() {
  static auto* s = new PageState;  // never destroyed: tasks may push until the end
  return *s;
}

void SetPushTarget(std::function<void(std::string)> target) {
  std::lock_guard lock(gPushMu);
  gPushTarget = std::move(target);
}

void pushFuncChan(const std::string& script) {
  std::lock_guard order(gOrderMu);
  PushedState().Remember(script);
  pushToPage(script);
}

void pushToPage(const std::string& script) {
  std::function<void(std::string)> target;
  {
    std::lock_guard lock(gPushMu);
    target = gPushTarget;
  }
  if (target) target(script);
}

asio::awaitable<std::pair<std::string, std::error_code>> ExecCmd(std::string program,
                                                                 std::vector<std::string> args,
                                                                 std::size_t maxOutput) {
  auto fail = [](int e) {
    return std::pair{std::string(), std::error_code(e, std::system_category())};
  };
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) co_return fail(errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
  // Nothing of the client's reaches the program: not its sockets, the TUN
  // device or the run log.
  posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    co_return fail(rc);
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int e = errno;
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    co_return fail(e);
  }
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);

  // The program's output until the program itself ends: a program it starts
  // and leaves running (a browser xdg-open starts) may keep the pipe open
  // for hours, and nobody waits for that.
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(ex, fds[0]), child(ex, pidfd);
  std::string text;
  char buf[4096];
  auto keep = [&](std::size_t n) {
    // Read on past the limit so that the program never blocks on a full pipe.
    std::size_t room = maxOutput > text.size() ? maxOutput - text.size() : 0;
    text.append(buf, std::min(room, n));
  };
  bool pipeOpen = true;
  for (;;) {
    if (!pipeOpen) {
      co_await child.async_wait(asio::posix::descriptor_base::wait_read,
                                asio::as_tuple(asio::use_awaitable));
      break;
    }
    auto r = co_await (child.async_wait(asio::posix::descriptor_base::wait_read,
                                        asio::as_tuple(asio::use_awaitable)) ||
                       out.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) break;
    auto [ec, n] = std::get<1>(r);
    if (ec) {
      pipeOpen = false;  // the end of the output, or nothing more to read
      continue;
    }
    keep(n);
  }
  for (;;) {
    ssize_t n = ::read(out.native_handle(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    keep(static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) co_return std::pair{text, std::error_code(errno, std::system_category())};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) co_return std::pair{text, std::error_code()};
  if (WIFEXITED(status)) {
    co_return std::pair{text, std::error_code(WEXITSTATUS(status), std::generic_category())};
  }
  co_return std::pair{text, std::make_error_code(std::errc::interrupted)};
}

std::pair<bool, std::string> UrlToOpen(const std::string& url, const std::string& relayBase) {
  bool relative = url.find("://") == std::string::npos;
  std::string full = relative ? relayBase + url : url;
  // The opener reads a leading "-" as an option, and a relative text before
  // the relay listens would name a local file.
  if (full.empty() || full[0] == '-' || (relative && relayBase.empty())) return {false, full};
  return {true, full};
}

Actions DefaultActions() {
  Actions a;
  a.setProxyMode = [](int mode) -> asio::awaitable<void> {
    std::lock_guard one(gModeMu);
    rules::SetProxyMode(mode);
    UpdateConfig([mode](Config& c) { c.Mode = mode; });
    if (mode >= 1 && mode <= 3) {
      pushFuncChan("document.querySelectorAll('input[name=mode]')[" + std::to_string(mode - 1) +
                   "].checked = true");
    }
    co_return;
  };
  a.LoadPrsFromFile = []() -> asio::awaitable<void> {
    auto load = [] {
      rules::LoadPrsFromFile();
      return 0;
    };
    co_await core::RunBlocking(std::move(load));
  };
  a.showLogin = []() -> asio::awaitable<void> {
    pushFuncChan("login.style.display='block'");
    co_return;
  };
  a.alertError = [](std::string message) -> asio::awaitable<void> {
    co_await AlertUser(std::move(message));
  };
  a.openFile = [](std::string path) -> asio::awaitable<void> {
    std::vector<std::string> args{path};
    auto [out, ec] = co_await ExecCmd("xdg-open", std::move(args));
    if (ec) util::WriteStrLog("xdg-open ", path, ":", ec.message(), " ", out);
  };
  a.OpenUrl = [](std::string url) -> asio::awaitable<void> {
    auto [ok, full] = UrlToOpen(url, service::RelayBaseUrl());
    std::error_code ec = std::make_error_code(std::errc::invalid_argument);
    if (ok) {
      std::vector<std::string> args{full};
      auto r = co_await ExecCmd("xdg-open", std::move(args));
      ec = r.second;
    }
    if (ec) co_await AlertUser("打开网址失败:" + ec.message() + " \n请手动打开网址:" + full);
  };
  return a;
}

CommandChannel::CommandChannel(Actions actions, std::string dataDir,
                               std::function<void(std::string)> push, PageState* state,
                               std::function<void(std::string)> replay)
    : a_(std::move(actions)),
      dataDir_(std::move(dataDir)),
      push_(std::move(push)),
      state_(state),
      replay_(std::move(replay)) {
  initFunc();
}

void CommandChannel::initFunc() {
  auto mode = [this](int m) {
    return [this, m]() -> asio::awaitable<void> { co_await a_.setProxyMode(m); };
  };
  auto open = [this](std::string name) {
    return [this, name]() -> asio::awaitable<void> { co_await a_.openFile(dataDir_ + "/" + name); };
  };
  funcTable_[1] = a_.refreshServer;
  funcTable_[2] = mode(1);
  funcTable_[3] = mode(2);
  funcTable_[4] = [this]() -> asio::awaitable<void> {
    bool on = co_await a_.startVpn();
    co_await a_.updateVpnStatus(on);
  };
  funcTable_[5] = [this]() -> asio::awaitable<void> {
    co_await a_.stopVpn();
    co_await a_.updateVpnStatus(false);
  };
  funcTable_[6] = a_.showLogin;
  funcTable_[7] = open("run.log");
  funcTable_[8] = open(rules::kRulesFile);
  funcTable_[9] = mode(3);
  funcTable_[10] = a_.testLatency;
  funcTable_[11] = a_.LoadPrsFromFile;
}

std::function<asio::awaitable<void>()> CommandChannel::Slot(int n) const {
  if (n < 1 || n > 11) return {};
  return funcTable_[static_cast<std::size_t>(n)];
}

void CommandChannel::Post(std::string text) { core::Spawn(processData(std::move(text))); }

asio::awaitable<void> CommandChannel::start() {
  if (initDone_.load()) {
    // A page loaded after start-up gets the state it missed instead of a
    // load dialog whose "init:" would be ignored.
    std::lock_guard order(gOrderMu);
    for (auto& s : state_->Replay()) replay_(s);
    co_return;
  }
  std::string text;
  util::ReadFile(dataDir_ + "/netinfo", text);
  NetInfo n = ParseNetInfo(text);
  push_("document.getElementById(\"loadspd\").value = " + std::to_string(n.Speed));
  push_("document.getElementById(\"loaddk\").value = " + std::to_string(n.Workers));
  push_("document.getElementById(\"muti_count\").value = " + std::to_string(n.PerConn));
  push_("document.getElementById(\"loadset\").style.display = \"block\"");
}

asio::awaitable<void> CommandChannel::init(std::string arg) {
  if (initDone_.load()) co_return;
  InitArgs values{};
  if (auto parsed = ParseInitArgs(arg)) values = *parsed;
  if (!InitArgsValid(values)) {
    co_await a_.alertError("参数错误,加载失败");
    co_return;
  }
  // Check and set in one step: two "init:" at once start one sequence.
  if (initDone_.exchange(true)) co_return;
  // The page hid its load dialog itself; pages loaded later must not show it.
  state_->Remember("document.getElementById(\"loadset\").style.display = \"none\"");
  NetInfo n{values[0], values[1], values[2]};
  if (auto ec = util::WriteFileAtomic(dataDir_ + "/netinfo", FormatNetInfo(n), 0600)) {
    util::WriteStrLog("write netinfo:", ec.message());
  }
  co_await a_.initEnv(n, RemovalFlags(values));
}

asio::awaitable<void> CommandChannel::processData(std::string text) {
  Command c = ParseCommand(text);
  switch (c.Kind) {
    case CommandKind::Ignored: co_return;
    case CommandKind::Start: co_await start(); co_return;
    case CommandKind::Init: co_await init(std::move(c.Arg)); co_return;
    case CommandKind::Func:
      if (auto f = Slot(c.Slot)) co_await f();
      co_return;
    case CommandKind::Login:
      co_await a_.doLogin(std::move(c.Arg));
      push_("dologin.innerHTML='登陆'");
      co_return;
    case CommandKind::OpenUrl: co_await a_.OpenUrl(std::move(c.Arg)); co_return;
    case CommandKind::Change: {
      co_await a_.changeTo(std::move(c.Arg));
      std::string id = a_.selectedServer();
      if (!id.empty()) {
        push_(
            "var cs=document.getElementsByClassName('item c');for(var i=0;i<cs.length;i++) "
            "{cs[i].className='item';};document.getElementById(" +
            JsSingleQuoted(id) + ").className='item c'");
      }
      co_return;
    }
  }
}

}  // namespace app
