/*
 * Runs the page's commands and sends scripts back to it. Scripts go out through pushFuncChan,
 * which records them in PushedState and forwards them to the target SetPushTarget installed, under
 * gOrderMu so a page replayed in start() sees the same order. DefaultActions fills the actions
 * that need only the routing code, conf.json and xdg-open. CommandChannel maps each parsed command
 * to an action, through a slot table filled at construction or by kind in processData. The first
 * start shows the load dialog filled from netinfo; the first valid init writes netinfo and runs
 * the start-up sequence once.
 */
#include "app/commands.h"

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "app/config.h"
#include "app/conns_view.h"
#include "app/dialogs.h"
#include "core/runtime.h"
#include "platform/exec.h"
#include "platform/platform.h"
#include "rules/rules.h"
#include "service/web.h"
#include "util/json_file.h"
#include "util/log.h"

namespace app {
namespace {

// Guards only the copy of gPushTarget; the target is called outside it, so a target that blocks
// does not hold this lock.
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
  // Allocated once and never freed, so the reference stays valid even during static destruction.
  static auto* s = new PageState;  // never destroyed: tasks may push until the end
  return *s;
}

void SetPushTarget(std::function<void(std::string)> target) {
  std::lock_guard lock(gPushMu);
  gPushTarget = std::move(target);
}

void pushFuncChan(const std::string& script) {
  // Recording and sending under one lock means a replay in start() never interleaves with a push:
  // each script is either in the replay or sent after it.
  std::lock_guard order(gOrderMu);
  PushedState().Remember(script);
  pushToPage(script);
}

void pushToPage(const std::string& script) {
  std::function<void(std::string)> target;
  {
    std::lock_guard lock(gPushMu);
    // Copied under the lock so SetPushTarget may replace it meanwhile; with no target set the
    // script is dropped.
    target = gPushTarget;
  }
  if (target) target(script);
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
  a.setProxyMode = [](rules::ProxyMode mode) -> asio::awaitable<void> {
    // Held across the whole change, so two mode commands cannot leave the rules on one mode and
    // conf.json or the radio on the other.
    std::lock_guard one(gModeMu);
    rules::SetProxyMode(mode);
    UpdateConfig([mode](Config& c) { c.Mode = static_cast<int>(mode); });
    // A mode with no slot still changes the rules and the file but leaves the page's radio as it
    // was.
    if (auto slot = ModeSlot(mode)) pushFuncChan(ModeRadioScript(*slot));
    co_return;
  };
  a.LoadPrsFromFile = []() -> asio::awaitable<void> {
    auto load = [] {
      rules::LoadPrsFromFile();
      return 0;
    };
    // The lambda returns 0 only to give RunBlocking a result; the action waits until the load has
    // finished.
    co_await core::RunBlocking(std::move(load));
  };
  a.view = [](std::string command) -> asio::awaitable<void> {
    auto& view = ProcessConnsView();
    // Start runs its body only on the first call (call_once), so every view command may call it.
    view.Start(core::Runtime::Get().Executor());
    view.Command(command);
    co_return;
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
    auto [out, ec] = co_await platform::ExecCmd("xdg-open", std::move(args));
    // A failed open is only logged, with the tool's output, unlike OpenUrl, which alerts the user.
    if (ec) util::WriteStrLog("xdg-open ", path, ":", ec.message(), " ", out);
  };
  a.OpenUrl = [](std::string url) -> asio::awaitable<void> {
    auto [ok, full] = UrlToOpen(url, service::RelayBaseUrl());
    // Starts as invalid_argument so a refused URL takes the same alert path as a failed xdg-open.
    std::error_code ec = std::make_error_code(std::errc::invalid_argument);
    if (ok) {
      std::vector<std::string> args{full};
      auto r = co_await platform::ExecCmd("xdg-open", std::move(args));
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
  // Slots hold copies of the actions as they are now; an action empty at this point leaves its
  // slot empty, and processData then skips that command.
  initFunc();
}

std::string ModeRadioScript(CommandSlot slot) {
  return "document.querySelector('input[name=mode][value=\"" +
         std::to_string(static_cast<int>(slot)) + "\"]').checked = true";
}

void CommandChannel::initFunc() {
  using rules::ProxyMode;
  auto mode = [this](ProxyMode m) {
    // Each slot lambda captures this, so the channel must outlive every command it runs.
    return [this, m]() -> asio::awaitable<void> { co_await a_.setProxyMode(m); };
  };
  auto open = [this](std::string name) {
    return [this, name]() -> asio::awaitable<void> { co_await a_.openFile(dataDir_ + "/" + name); };
  };
  auto set = [this](CommandSlot s, std::function<asio::awaitable<void>()> f) {
    funcTable_[static_cast<std::size_t>(s)] = std::move(f);
  };
  set(CommandSlot::RefreshServers, a_.refreshServer);
  set(CommandSlot::ModeSmart, mode(ProxyMode::Smart));
  set(CommandSlot::ModeGlobal, mode(ProxyMode::Global));
  set(CommandSlot::StartTun, [this]() -> asio::awaitable<void> {
    bool on = co_await a_.startVpn();
    co_await a_.updateVpnStatus(on);
  });
  set(CommandSlot::StopTun, [this]() -> asio::awaitable<void> {
    co_await a_.stopVpn();
    co_await a_.updateVpnStatus(false);
  });
  set(CommandSlot::ShowLogin, a_.showLogin);
  set(CommandSlot::OpenLog, open("run.log"));
  set(CommandSlot::OpenRules, open(rules::kRulesFile));
  set(CommandSlot::ModeIp, mode(ProxyMode::Ip));
  set(CommandSlot::TestLatency, a_.testLatency);
  set(CommandSlot::ReloadRules, a_.LoadPrsFromFile);
}

std::function<asio::awaitable<void>()> CommandChannel::Slot(CommandSlot slot) const {
  int n = static_cast<int>(slot);
  // An out-of-range number, possible through a cast, gives an empty function instead of reading
  // past funcTable_.
  if (n < kFirstSlot || n > kLastSlot) return {};
  return funcTable_[static_cast<std::size_t>(n)];
}

void CommandChannel::Post(std::string text) { core::Spawn(processData(std::move(text))); }

asio::awaitable<void> CommandChannel::start() {
  // init sets the flag before running the start-up sequence, so a page reloaded during start-up
  // already takes the replay path.
  if (initDone_.load()) {
    // A page loaded after start-up gets the state it missed instead of a
    // load dialog whose "init:" would be ignored.
    std::lock_guard order(gOrderMu);
    for (auto& s : state_->Replay()) replay_(s);
    co_return;
  }
  std::string text;
  // A missing netinfo leaves text empty, which ParseNetInfo turns into the defaults 0, 20 and 2.
  util::ReadFile(dataDir_ + "/netinfo", text);
  NetInfo n = ParseNetInfo(text);
  // Sent through push_ (pushFuncChan by default), so these are recorded; the "none" that init
  // records later hides the dialog again for replays.
  push_("document.getElementById(\"loadspd\").value = " + std::to_string(n.Speed));
  push_("document.getElementById(\"loaddk\").value = " + std::to_string(n.Workers));
  push_("document.getElementById(\"muti_count\").value = " + std::to_string(n.PerConn));
  push_("document.getElementById(\"loadset\").style.display = \"block\"");
}

asio::awaitable<void> CommandChannel::init(std::string arg) {
  // A cheap early exit; the exchange below is what guarantees a single start-up.
  if (initDone_.load()) co_return;
  InitArgs values{};
  // Unparsable text leaves all zeros, which fails InitArgsValid because workers is 0.
  if (auto parsed = ParseInitArgs(arg)) values = *parsed;
  if (!InitArgsValid(values)) {
    co_await a_.alertError("参数错误,加载失败");
    co_return;
  }
  // Check and set in one step: two "init:" at once start one sequence.
  if (initDone_.exchange(true)) co_return;
  // The page hid its load dialog itself; pages loaded later must not show it.
  state_->Remember("document.getElementById(\"loadset\").style.display = \"none\"");
  // PerConn is stored as given; a value of 0 or less becomes 1 only when netinfo is read back.
  NetInfo n{values[0], values[1], values[2]};
  // A failed write is logged and start-up continues with the values in hand.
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
      // An empty slot makes the command do nothing.
      if (auto f = Slot(c.Slot)) co_await f();
      co_return;
    case CommandKind::Login:
      co_await a_.doLogin(std::move(c.Arg));
      // Runs once doLogin has returned, to reset the button's label.
      push_("dologin.innerHTML='登陆'");
      co_return;
    case CommandKind::OpenUrl: co_await a_.OpenUrl(std::move(c.Arg)); co_return;
    case CommandKind::View: co_await a_.view(std::move(c.Arg)); co_return;
    case CommandKind::Change: {
      co_await a_.changeTo(std::move(c.Arg));
      // The selection is read after changeTo, so the highlight follows the server actually
      // selected, not the requested id.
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
