/*
 * Switches TUN mode on and off and supplies the default steps behind it. TunSwitch serializes
 * startVpn, stopVpn and updateVpnStatus under one async mutex and runs the blocking start step
 * through core::RunBlocking. running_ records only what actually started. The default start step
 * sets up the device, installs the process-wide packet bridge, starts the stack and then the
 * network and sleep watchers; the stop step takes these down in roughly the reverse order.
 * Starting is refused until SetReady has been called.
 */
#include "app/tun_switch.h"

#include <cctype>
#include <mutex>

#include "app/commands.h"
#include "app/config.h"
#include "app/dialogs.h"
#include "capture/bridge.h"
#include "capture/native_tun.h"
#include "capture/net_follow.h"
#include "capture/tun2socks.h"
#include "core/runtime.h"
#include "platform/platform.h"
#include "platform/sleep_watch.h"
#include "platform/tun.h"
#include "proxy/route.h"
#include "rules/rules.h"
#include "tunnel/tunnel.h"
#include "util/log.h"
#include "util/process_info.h"
#include "util/settings.h"

namespace app {
namespace {

// The bridge lives as long as the process: the stack may call its handlers
// until it is stopped.
tun2socks::Bridge& processBridge() {
  // Built once on first use and never deleted, so no destructor runs while the stack may still
  // call its handlers. Its TCP lookup forwards the why and rule out-pointers to
  // proxy::GetConnByHost.
  static auto* bridge = [] {
    tun2socks::BridgeDeps deps = tun2socks::BridgeDeps::Default();
    deps.GetConnByHost = [](std::string host, std::string port, core::ConnPtr local,
                            proxy::RouteReason* why,
                            std::string* rule) -> asio::awaitable<std::optional<proxy::Upstream>> {
      proxy::RouteOptions opt;
      opt.why = why;
      opt.rule = rule;
      co_return co_await proxy::GetConnByHost(std::move(host), std::move(port), nullptr,
                                              std::move(local), std::move(opt));
    };
    deps.GetUdpProxyConn = [](std::string target,
                              core::ConnPtr local) -> asio::awaitable<core::ConnPtr> {
      co_return co_await proxy::GetUdpProxyConn(std::move(target), std::move(local));
    };
    return new tun2socks::Bridge(std::move(deps));
  }();
  return *bridge;
}

// Follows network changes while TUN mode runs.
vpn::NetFollower& processFollower() {
  // Like the bridge, the follower and the sleep watch are created on first use and never
  // destroyed.
  static auto* follower = new vpn::NetFollower();
  return *follower;
}

platform::SleepWatch& processSleepWatch() {
  static auto* watch = new platform::SleepWatch();
  return *watch;
}

// A line on the page while the network is changing; the text is fixed.
constexpr const char* kNetLineShow =
    "(function(){var e=document.getElementById('netline');if(!e){e=document.createElement('p');"
    "e.id='netline';msgtxt.insertBefore(e,msgtxt.firstChild);}"
    "e.textContent='网络变化中，正在重新连接...';e.style.display='';})()";
constexpr const char* kNetLineHide =
    "(function(){var e=document.getElementById('netline');if(e)e.style.display='none';})()";

void followNetwork(const std::shared_ptr<vpn::NativeTun>& tun) {
  vpn::NetFollowHooks hooks;
  hooks.changing = [](const std::string&) { pushFuncChan(kNetLineShow); };
  hooks.settled = [](const std::vector<asio::ip::address>& sources, bool resumed) {
    // After a resume every session ends: none is from "no source".
    const std::vector<asio::ip::address> none;
    std::size_t closed = tunnel::Default().CloseSessionsNotFrom(resumed ? none : sources);
    if (closed > 0) util::WriteStrLog("network change: sessions ended:", std::to_string(closed));
    pushFuncChan(kNetLineHide);
  };
  // Watcher start errors are only logged, so TUN mode still counts as started without them.
  if (auto ec = processFollower().Start(tun, std::move(hooks)))
    util::WriteStrLog("network watch:", ec.message());
  // logind's wake-up: the sessions may have died with the old network.
  if (auto ec = processSleepWatch().Start({}, [] { processFollower().Resume(); }))
    util::WriteStrLog("sleep watch:", ec.message());
}

}  // namespace

TunSteps TunSteps::Default(const std::string& dataDir) {
  TunSteps s;
  s.initDll = [dataDir] { return vpn::InitDll(dataDir + "/.."); };
  std::string guidPath = dataDir + "/voxtera.guid";
  s.start = [guidPath](std::uint32_t mtu) -> std::error_code {
    vpn::GUID guid;
    // A stored GUID is reused. When it cannot be read, a fresh one is made, and it is saved only
    // after the device is up and configured; a failed save is only logged.
    if (!vpn::ReadGuid(guidPath, guid)) guid = vpn::NewGuid();
    auto [ec, tun] = vpn::RegTunDev(guid, mtu, "voxtera " + util::VersionText(), "192.168.200.200",
                                    "255.255.255.0", "192.168.200.200", "8.8.8.8");
    if (ec) return ec;  // the GUID is not kept: the next start makes a new one
    if (auto cerr = tun->ConfigError()) {
      tun->Close();
      return cerr;
    }
    if (auto werr = vpn::WriteGuid(guidPath, guid))
      util::WriteStrLog("write voxtera.guid:", werr.message());
    // The bridge's handlers and the device are in place before tun2socks::Start, so the stack
    // never runs without them.
    processBridge().Install();
    tun2socks::SetDevice(tun);
    // The stack uses the MTU the device reports, or the requested one when the device reports 0;
    // for example, requested 1500 with 0 reported gives 1500.
    if (!tun2socks::Start(tun->Mtu() != 0 ? tun->Mtu() : mtu, 0)) {
      tun2socks::Stop();
      return std::make_error_code(std::errc::io_error);
    }
    tun2socks::UseOwnLookups(true);
    followNetwork(tun);
    return {};
  };
  s.stop = [] {
    // The sleep watch stops before the follower because a wake-up calls
    // processFollower().Resume(); the stack follows, and its own lookups are switched off last.
    processSleepWatch().Stop();
    processFollower().Stop();
    tun2socks::Stop();
    tun2socks::UseOwnLookups(false);
  };
  s.push = [](std::string script) { pushFuncChan(script); };
  s.alertError = [](std::string message) -> asio::awaitable<void> {
    co_await AlertUser(std::move(message));
  };
  s.saveOn = [](bool on) {
    if (auto ec = UpdateConfig([on](Config& c) { c.Se = on; })) {
      util::WriteStrLog("write conf.json:", ec.message());
    }
  };
  // The setting is read on each start, so a changed TunMtu applies to the next start.
  s.mtu = [] { return util::CurrentSettings()->TunMtu; };
  return s;
}

namespace {

// A path as a shell reads it back, for a command the user copies.
std::string shellWord(const std::string& s) {
  // A non-empty path made only of letters, digits and / . _ - + is returned unchanged. Anything
  // else, including the empty string, is single-quoted with each ' written as '\'', so it's
  // becomes 'it'\''s'.
  bool plain = !s.empty();
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' ||
          c == '-' || c == '+')) {
      plain = false;
    }
  }
  if (plain) return s;
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace

std::string TunStartMessage(const std::error_code& ec, const std::string& exePath) {
  // Only a permission error gets the reinstall and setcap advice; any other error appears as its
  // message after the prefix.
  if (!platform::IsPermissionError(ec)) return "创建tun失败:" + ec.message();
  return "创建tun失败: 没有网络管理权限 (CAP_NET_ADMIN)。\n"
         "请重新安装 voxtera 软件包，或在终端运行:\n"
         "sudo setcap cap_net_admin+ep " +
         shellWord(exePath) + "\n然后重新启动 voxtera。";
}

TunSwitch::TunSwitch(TunSteps steps) : s_(std::move(steps)) {}

void TunSwitch::initDev() {
  if (auto ec = s_.initDll()) platform::AlertError("初始化dll失败:" + ec.message());
}

asio::awaitable<bool> TunSwitch::startVpn() {
  auto guard = co_await mu_.Lock();
  // Under the lock, a second start while running returns true without touching the device. Before
  // SetReady it only logs and returns false, with no alert.
  if (running_.load()) co_return true;
  if (!ready_.load()) {
    util::WriteStrLog("tun: not started before the local addresses are known");
    co_return false;
  }
  auto start = s_.start;
  std::uint32_t mtu = s_.mtu();
  auto run = [start, mtu] { return start(mtu); };
  std::error_code ec = co_await core::RunBlocking(std::move(run));
  if (ec) {
    util::WriteStrLog("tun start:", ec.message());
    std::error_code pathErr;
    std::string exe = platform::ExecutablePath(pathErr);
    // running_ stays false on failure, so a following updateVpnStatus shows and saves the off
    // state.
    co_await s_.alertError(TunStartMessage(ec, exe));
    co_return false;
  }
  running_.store(true);
  co_return true;
}

asio::awaitable<void> TunSwitch::stopVpn() {
  auto guard = co_await mu_.Lock();
  // The stop step runs even when nothing is running, and running_ is cleared after it returns.
  auto stop = s_.stop;
  auto run = [stop] {
    stop();
    return 0;
  };
  co_await core::RunBlocking(std::move(run));
  running_.store(false);
}

asio::awaitable<void> TunSwitch::updateVpnStatus(bool on) {
  // Under the TUN lock, the label and Se show the state the last switch
  // left: a stop that ran between another caller's start and its update
  // (or the other way round) must not leave an outdated label.
  auto guard = co_await mu_.Lock();
  (void)on;
  on = running_.load();
  s_.saveOn(on);
  s_.push(on ? "sysproxy.innerHTML='禁用代理'" : "sysproxy.innerHTML='启用代理'");
}

// Takes no lock and runs the stop step on the calling thread, so it does not wait for a start or
// stop in progress.
void TunSwitch::StopNow() {
  s_.stop();
  running_.store(false);
}

void TunSwitch::Install(Actions& a) {
  // The actions capture this, so the switch must outlive every use of them.
  a.startVpn = [this]() { return startVpn(); };
  a.stopVpn = [this]() { return stopVpn(); };
  a.updateVpnStatus = [this](bool on) { return updateVpnStatus(on); };
}

}  // namespace app
