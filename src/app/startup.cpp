#include "app/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <random>

#include "app/commands.h"
#include "app/config.h"
#include "app/dialogs.h"
#include "app/page_server.h"
#include "core/runtime.h"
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

asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The source address the system would use toward Google Public DNS; a
// connected UDP socket sends nothing.
std::string localAddressToward(bool ipv6) {
  namespace ip = asio::ip;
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

DownloadFile::~DownloadFile() {
  std::lock_guard lock(mu_);
  discardLocked();
}

void DownloadFile::discardLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

std::error_code DownloadFile::Open() {
  std::lock_guard lock(mu_);
  discardLocked();
  auto slash = path_.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash);
  std::random_device rd;
  std::string tmp = dir + "/.voxtera-download." + std::to_string(rd()) + ".part";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return {errno, std::system_category()};
  fd_ = fd;
  tmp_ = std::move(tmp);
  size_ = 0;
  return {};
}

std::error_code DownloadFile::Write(std::string_view piece) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  if (auto ec = util::WriteAll(fd_, piece)) return ec;
  size_ += piece.size();
  return {};
}

std::error_code DownloadFile::Commit() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  std::error_code ec;
  if (::fchmod(fd_, 0644) != 0) ec = {errno, std::system_category()};
  if (!ec && ::fsync(fd_) != 0) ec = {errno, std::system_category()};
  if (::close(fd_) != 0 && !ec) ec = {errno, std::system_category()};
  fd_ = -1;
  if (!ec && ::rename(tmp_.c_str(), path_.c_str()) != 0) ec = {errno, std::system_category()};
  if (!ec) tmp_.clear();
  discardLocked();
  return ec;
}

std::uint64_t DownloadFile::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

std::error_code SaveDownload(const std::string& path, std::string_view body) {
  DownloadFile f(path);
  if (auto ec = f.Open()) return ec;
  if (auto ec = f.Write(body)) return ec;
  return f.Commit();
}

asio::awaitable<std::error_code> DownloadUpdate(std::string url, std::string path,
                                                UpdateDownloadLimits limits,
                                                service::WebTransports transports) {
  // Each attempt writes to a file of its own as the body arrives; it counts
  // only with a success status and a body, and an attempt that fails or goes
  // past the cap leaves nothing behind.
  std::error_code last = std::make_error_code(std::errc::no_message);
  for (int i = 0; i < limits.Attempts; ++i) {
    auto file = std::make_shared<DownloadFile>(path);
    if (auto ec = file->Open()) co_return ec;
    auto status = std::make_shared<std::atomic<int>>(0);
    auto req = std::make_shared<tlsconn::HttpRequest>();
    req->Url = url;
    req->Sink = [file, status, max = limits.MaxBytes](int code,
                                                      std::string_view piece) -> std::error_code {
      status->store(code);
      if (code < 200 || code > 299) return std::make_error_code(std::errc::protocol_error);
      if (file->Size() + piece.size() > max) return std::make_error_code(std::errc::file_too_large);
      return file->Write(piece);
    };
    auto [ec, res] = co_await service::doClientRequest(req, limits.PerAttempt, transports);
    const int code = ec ? status->load() : res.StatusCode;
    if (code != 0 && (code < 200 || code > 299)) {
      util::WriteStrLog("update download status:", std::to_string(code));
      last = std::make_error_code(std::errc::protocol_error);
      continue;
    }
    if (ec) {
      last = ec;
      if (ec == std::errc::file_too_large) co_return ec;
      continue;
    }
    if (file->Size() == 0) co_return std::make_error_code(std::errc::no_message);
    co_return file->Commit();
  }
  co_return last;
}

asio::awaitable<bool> offerUpdate(const StartupSteps& s, const UpdateRecord& r) {
  bool yes = co_await s.AskYesNo("温馨提示", UpdateQuestion(r, s.version));
  if (!yes) co_return false;
  auto name = UpdateFileName(r.Url, s.exeName);
  if (!name) {
    util::WriteStrLog("update url refused:", r.Url);
    co_await s.alertError("下载失败:" + std::string("invalid update url"));
    co_return false;
  }
  std::string target = s.exeDir + "/" + *name;
  s.push("addLoading('正在下载最新版本到本地...请稍等...')");
  std::error_code ec = co_await s.Download(r.Url, target);
  if (ec) {
    co_await s.alertError("下载失败:" + ec.message());
    co_return false;
  }
  co_await s.ShowInfo("", "下载成功 保存到:" + target + "\r\n请启动 " + target);
  s.exitProcess(0);
  co_return true;
}

asio::awaitable<void> initEnv(const StartupSteps& s, StartupTimes times, NetInfo net,
                              int removalFlags) {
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
  if (v4 == "fail" && v6 == "fail") {
    co_await s.alertError("网络连接失败...");
    co_return;
  }

  s.push("addLoading('开始加载高速ip...')");
  co_await s.InitCdnIp(static_cast<int>(net.Workers), removalFlags);
  s.push("addLoading('已加载ip数:<span id=\"loadn\">0</span>')");
  for (int pass = 0; pass < times.EdgePasses; ++pass) {
    int n = s.GetCdnIplen();
    s.push("document.getElementById('loadn').innerHTML='" + std::to_string(n) + "'");
    if (n >= 3) break;
    co_await sleepFor(times.EdgePause);
  }

  s.push("addLoading('检查是否有新版本...')");
  std::string answer = co_await s.CheckUpdater("windows_vpn", s.version);
  std::optional<UpdateRecord> record;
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

  s.push("addLoading('请登录...')");
  s.push("showLogin()");
  while (s.selectedServer().empty()) co_await sleepFor(times.SelectedPoll);
}

StartupSteps DefaultStartupSteps() {
  StartupSteps s;
  s.loadConfig = [] { LoadConfig(util::DataPath("conf.json")); };
  s.GetGateWay = [](bool ipv6) -> asio::awaitable<std::string> {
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
  s.setProxyMode = [](int mode) -> asio::awaitable<void> {
    auto a = DefaultActions();
    co_await a.setProxyMode(mode);
  };
  s.storedMode = [] { return CurrentConfig().Mode; };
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
    std::_Exit(status);
  };
  s.push = [](std::string script) { pushFuncChan(script); };
  // Updates go beside the executable, the data directory's parent.
  std::error_code ec;
  std::string exe = platform::ExecutablePath(ec);
  auto slash = exe.rfind('/');
  if (!ec && slash != std::string::npos && slash > 0) {
    s.exeDir = exe.substr(0, slash);
    s.exeName = exe.substr(slash + 1);
  } else {
    s.exeDir = util::DataDir() + "/..";
  }
  s.version = util::VersionText();
  return s;
}

}  // namespace app
