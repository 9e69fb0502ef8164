/*
 * Runs the worker's start-up sequence as a coroutine and supplies default implementations for most
 * of its steps. initEnv calls only the function objects in StartupSteps and reports each stage to
 * the page through push. The stages run in a fixed order: config, local source addresses, edge
 * addresses, the update check, the local proxy, TUN and proxy mode, and then a wait for a selected
 * server. DefaultStartupSteps fills every step except CheckUpdater, Server, startTun and
 * selectedServer, which the caller must add before initEnv reaches them.
 */
#include "app/startup.h"

#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "app/commands.h"
#include "app/config.h"
#include "app/dialogs.h"
#include "app/page_server.h"
#include "app/update_offer.h"
#include "core/runtime.h"
#include "core/sleep.h"
#include "dialer/dialer.h"
#include "edge/init.h"
#include "platform/platform.h"
#include "service/web.h"
#include "tls/http.h"
#include "util/files.h"
#include "util/log.h"
#include "util/process_info.h"

namespace app {
namespace {

// The source address the system would use toward Google Public DNS; a
// connected UDP socket sends nothing.
std::string localAddressToward(bool ipv6) {
  namespace ip = asio::ip;
  // Connecting a UDP socket only makes the system pick a route and source address, so the
  // io_context is never run and nothing is sent. Any error along the way gives the same "fail"
  // text that initEnv compares against.
  asio::io_context io;
  ip::udp::socket s(io);
  boost::system::error_code ec;
  ip::udp::endpoint to(ip::make_address(ipv6 ? "2001:4860:4860::8888" : "8.8.8.8"), 53);
  s.open(to.protocol(), ec);
  if (!ec) s.connect(to, ec);
  if (ec) return "fail";
  auto local = s.local_endpoint(ec);
  if (ec) return "fail";
  return local.address().to_string();
}

}  // namespace

asio::awaitable<void> initEnv(const StartupSteps& s, StartupTimes times, NetInfo net,
                              int removalFlags) {
  // loadConfig is the only step checked for being set; calling any other empty step throws
  // std::bad_function_call.
  if (s.loadConfig) s.loadConfig();

  s.push("addLoading('开始添加ipv4网关')");
  std::string v4 = co_await s.GetGateWay(false);
  if (v4 == "fail") {
    s.push("addLoading('添加ipv4网关失败...')");
  } else {
    s.setLocalAddress(false, v4);
    util::WriteStrLog("SetLocalIpv4:", v4);
  }
  s.push("addLoading('开始添加ipv6网关')");
  std::string v6 = co_await s.GetGateWay(true);
  if (v6 == "fail") {
    s.push("addLoading('添加ipv6网关失败...')");
  } else {
    s.setLocalAddress(true, v6);
    util::WriteStrLog("SetLocalIpv6:", v6);
  }
  // The sequence stops, after the alert, only when both address families failed; with one family
  // left, the rest still runs.
  if (v4 == "fail" && v6 == "fail") {
    co_await s.alertError("网络连接失败...");
    co_return;
  }

  s.push("addLoading('开始加载高速ip...')");
  co_await s.InitCdnIp(static_cast<int>(net.Workers), removalFlags);
  s.push("addLoading('已加载ip数:<span id=\"loadn\">0</span>')");
  // Makes up to EdgePasses checks, each showing the current count and pausing unless at least 3
  // addresses are loaded. With counts 0, 1 and 4 there are two pauses and the loop ends on the
  // third pass.
  for (int pass = 0; pass < times.EdgePasses; ++pass) {
    int n = s.GetCdnIplen();
    s.push("document.getElementById('loadn').innerHTML='" + std::to_string(n) + "'");
    if (n >= 3) break;
    co_await core::SleepFor(times.EdgePause);
  }

  s.push("addLoading('检查是否有新版本...')");
  std::string answer = co_await s.CheckUpdater("windows_vpn", s.version);
  std::optional<UpdateRecord> record;
  // An empty answer and "fail" are both left unparsed, so each ends with no record and the
  // sequence goes on without an offer.
  if (!answer.empty() && answer != "fail") record = ParseUpdateRecord(answer);
  if (!record) {
    s.push("addLoading('检查更新失败...')");
  } else if (co_await offerUpdate(s, *record)) {
    co_return;
  }

  s.push("addLoading('启动sock5服务中...')");
  ProxyAddrs addrs = co_await s.Server();
  if (!addrs.Socks.empty()) {
    s.push("document.getElementById('sockdl').value=" + JsSingleQuoted(addrs.Socks));
  }
  if (!addrs.Http.empty()) {
    s.push("document.getElementById('httpdl').value=" + JsSingleQuoted(addrs.Http));
  }

  s.push("addLoading('启动代理中...')");
  co_await s.startTun();
  co_await s.setProxyMode(s.storedMode());
  s.StartHttpServer(s.apiHost());

  // From here the coroutine returns only once selectedServer yields a non-empty name, checked
  // every SelectedPoll.
  s.push("addLoading('请登录...')");
  s.push("showLogin()");
  while (s.selectedServer().empty()) co_await core::SleepFor(times.SelectedPoll);
}

StartupSteps DefaultStartupSteps() {
  StartupSteps s;
  s.loadConfig = [] { LoadConfig(util::DataPath("conf.json")); };
  s.GetGateWay = [](bool ipv6) -> asio::awaitable<std::string> {
    // The probe blocks on socket calls, so it is handed to core::RunBlocking and its text result
    // is awaited.
    auto probe = [ipv6] { return localAddressToward(ipv6); };
    co_return co_await core::RunBlocking(std::move(probe));
  };
  s.setLocalAddress = [](bool ipv6, const std::string& address) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(address, ec);
    if (ec) return;
    if (ipv6) {
      dialer::SetLocalIpv6(ip);
    } else {
      dialer::SetLocalIpv4(ip);
    }
  };
  s.InitCdnIp = [](int workers, int flags) -> asio::awaitable<void> {
    co_await cdnIp::InitCdnIp(workers, flags);
  };
  s.GetCdnIplen = [] { return cdnIp::GetCdnIplen(); };
  s.AskYesNo = [](std::string title, std::string message) -> asio::awaitable<bool> {
    co_return co_await AskUser(std::move(title), std::move(message));
  };
  s.Download = [](std::string url, std::string path) -> asio::awaitable<std::error_code> {
    co_return co_await DownloadUpdate(std::move(url), std::move(path), UpdateDownloadLimits{});
  };
  s.ShowInfo = [](std::string title, std::string message) -> asio::awaitable<void> {
    co_await InformUser(std::move(title), std::move(message));
  };
  s.alertError = [](std::string message) -> asio::awaitable<void> {
    co_await AlertUser(std::move(message));
  };
  s.setProxyMode = [](rules::ProxyMode mode) -> asio::awaitable<void> {
    auto a = DefaultActions();
    co_await a.setProxyMode(mode);
  };
  s.storedMode = [] { return static_cast<rules::ProxyMode>(CurrentConfig().Mode); };
  s.StartHttpServer = [](std::string host) {
    if (host.empty()) {
      util::WriteStrLog("relay not started: no loopback address");
      return;
    }
    service::StartHttpServer(host);
  };
  s.apiHost = [] { return getApiHost().second; };
  s.exitProcess = [](int status) {
    util::WriteStrLog("exit after update, status ", std::to_string(status));
    // std::_Exit ends the process at once, without destructors or atexit handlers, which is why
    // the status is logged before it.
    std::_Exit(status);
  };
  s.push = [](std::string script) { pushFuncChan(script); };
  // Updates go beside the executable, or for an installed client to the
  // user's download folder (util::Placement).
  std::error_code ec;
  std::string exe = platform::ExecutablePath(ec);
  auto slash = exe.rfind('/');
  // For "/opt/v/voxtera" this gives exeDir "/opt/v" and exeName "voxtera". An error, a path with
  // no slash or a file at the root instead uses the data directory's parent and leaves exeName
  // empty.
  if (!ec && slash != std::string::npos && slash > 0) {
    s.exeDir = exe.substr(0, slash);
    s.exeName = exe.substr(slash + 1);
  } else {
    s.exeDir = util::DataDir() + "/..";
  }
  // A non-empty update directory replaces exeDir only; exeName keeps the executable's own name.
  if (std::string dir = util::UpdateDir(); !dir.empty()) s.exeDir = std::move(dir);
  s.version = util::VersionText();
  return s;
}

}  // namespace app
