// proxy: the local SOCKS5/HTTP proxy with the client's route selection,
// serving until SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "capture/bridge.h"
#include "capture/native_tun.h"
#include "capture/net_follow.h"
#include "capture/tun2socks.h"
#include "dns/resolver.h"
#include "proxy/server.h"
#include "rules/china.h"
#include "rules/rules.h"
#include "service/server_list.h"
#include "tls/methods.h"
#include "tunnel/tunnel.h"
#include "util/duration_text.h"
#include "util/log.h"
#include "util/process_info.h"
#include "util/settings.h"
#include "vxdiag.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// The sanitizer runtime's allocator statistics (g++ ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

namespace asio = boost::asio;

// The domestic tables from the data directory's files only: a diagnostic
// downloads nothing.
asio::awaitable<void> loadTables() {
  rules::ChinaFetcher none = [](std::string) -> asio::awaitable<rules::FetchResult> {
    co_return rules::FetchResult{std::make_error_code(std::errc::operation_not_permitted),
                                 "not downloading", ""};
  };
  co_await rules::initChinaCidrs(none, "");
}

// "ID|URL|HOST|KIND"
bool parseServer(const std::string& text, tunnel::CdnInfo& out) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto bar = text.find('|', start);
    parts.push_back(text.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  if (parts.size() != 4) return false;
  out = {.Id = parts[0], .Name = parts[0], .Url = parts[1], .Host = parts[2], .Cdn = parts[3]};
  return true;
}

// "id=ID&token=TOKEN", with or without the leading "?".
void setQuery(tunnel::Tunnel& t, std::string q) {
  if (!q.empty() && q.front() == '?') q.erase(0, 1);
  std::string id, token;
  std::size_t start = 0;
  while (start <= q.size()) {
    auto amp = q.find('&', start);
    auto kv = q.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (kv.rfind("id=", 0) == 0) id = kv.substr(3);
    if (kv.rfind("token=", 0) == 0) token = kv.substr(6);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  t.SetSessionQuery(id, token);
}

// The local source addresses as the start-up sequence finds them: the
// address the system would send from towards the public resolvers. Probed
// before the TUN device exists, whose routes would otherwise answer.
void probeLocalAddresses() {
  if (!dialer::LocalIpv4()) {
    std::string v4 = service::GetGateWay(true);
    boost::system::error_code ec;
    if (auto a = asio::ip::make_address(v4, ec); !ec) dialer::SetLocalIpv4(a);
  }
  if (!dialer::LocalIpv6()) {
    std::string v6 = service::GetGateWay(false);
    boost::system::error_code ec;
    if (auto a = asio::ip::make_address(v6, ec); !ec) dialer::SetLocalIpv6(a);
  }
}

// TUN mode with the bridge as its handlers, as TUN switching brings it up.
// The interface name, or the error.
// The tunnel in use and the network follower, for the follower's hooks and
// SIGUSR2 (a resume).
tunnel::Tunnel* proxyTunnel = nullptr;
vpn::NetFollower* resumeFollower = nullptr;

std::pair<std::string, std::string> startTun(const std::string& dataDir, proxy::Router& router) {
  // Without a bound source address the client's own sockets would enter the
  // TUN device and come back to the bridge.
  if (!dialer::LocalIpv4()) return {"", "创建tun失败:no local IPv4 address"};
  if (auto ec = vpn::InitDll("")) return {"", "初始化dll失败:" + ec.message()};
  vpn::GUID guid;
  std::string guidPath = dataDir + "/voxtera.guid";
  if (!vpn::ReadGuid(guidPath, guid)) guid = vpn::NewGuid();
  const std::uint32_t mtu = util::CurrentSettings()->TunMtu;
  auto [ec, tun] = vpn::RegTunDev(guid, mtu, "voxtera " + util::VersionText(), "192.168.200.200",
                                  "255.255.255.0", "192.168.200.200", "8.8.8.8");
  if (ec) return {"", "创建tun失败:" + ec.message()};
  vpn::WriteGuid(guidPath, guid);
  if (auto cerr = tun->ConfigError()) util::WriteStrLog("tun config:", cerr.message());
  // Lives until the process ends, as the stack's handlers refer to it.
  static auto* bridge = new tun2socks::Bridge(tun2socks::BridgeDeps::For(router));
  bridge->Install();
  tun2socks::SetDevice(tun);
  if (!tun2socks::Start(tun->Mtu() != 0 ? tun->Mtu() : mtu, 0)) {
    tun2socks::Stop();
    return {"", "stack did not start"};
  }
  tun2socks::UseOwnLookups(true);
  // Network changes: the local sources and rules follow, sessions bound to
  // a source that is gone end.
  static auto* follower = new vpn::NetFollower();
  vpn::NetFollowHooks hooks;
  hooks.changing = [](const std::string& what) {
    vxdiag::Emit(util::Json{{"net", "changing"}, {"what", what}});
  };
  hooks.settled = [](const std::vector<asio::ip::address>& sources, bool resumed) {
    tunnel::Tunnel& t = proxyTunnel != nullptr ? *proxyTunnel : tunnel::Default();
    // After a resume every session ends: none is from "no source".
    const std::vector<asio::ip::address> none;
    std::size_t closed = t.CloseSessionsNotFrom(resumed ? none : sources);
    vxdiag::Emit(util::Json{
        {"net", "settled"}, {"closed", closed}, {"sessions", t.FastSessions() + t.SlowSessions()}});
  };
  if (auto fe = follower->Start(tun, std::move(hooks)))
    util::WriteStrLog("network watch:", fe.message());
  resumeFollower = follower;
  return {tun->InterfaceName(), ""};
}

// Bytes the process holds on its heap now: what scenarios compare between
// rounds of work to find growth that the page cache and the allocator's
// retained pages would hide in the RSS.
std::uint64_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  // Freed blocks in the sanitizer's quarantine do not count.
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// "ping=2s,pong-wait=1s,pong-poll=500ms,pong-polls=2,pong-rounds=3": shorter
// keep-alive times for scenarios that lose a session on purpose;
// "token-return=100ms" refills the session budget sooner, for benches that
// open thousands of streams. False on a key or value it does not know.
bool parseTunnelTimes(const std::string& text, tunnel::TunnelTimes& t) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto comma = text.find(',', start);
    std::string kv = text.substr(start, comma == std::string::npos ? comma : comma - start);
    start = comma == std::string::npos ? text.size() : comma + 1;
    auto eq = kv.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = kv.substr(0, eq), value = kv.substr(eq + 1);
    if (key == "pong-polls" || key == "pong-rounds") {
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 1 || n > 1000) return false;
      (key == "pong-polls" ? t.PongPolls : t.PongRounds) = static_cast<int>(n);
      continue;
    }
    auto d = util::ParseDuration(value);
    if (!d || d->count() <= 0) return false;
    if (key == "ping") {
      t.PingKind1 = t.PingKind2 = t.PingOther = *d;
    } else if (key == "pong-wait") {
      t.PongWait = *d;
    } else if (key == "pong-poll") {
      t.PongPoll = *d;
    } else if (key == "token-return") {
      t.TokenReturn = *d;
    } else {
      return false;
    }
  }
  return true;
}

int proxyCmd(const std::vector<std::string>& args) {
  const char* usage =
      "usage: vxdiag proxy --data-dir DIR [--server 'ID|URL|HOST|KIND' --query Q] [--mode 1|2|3] "
      "[--ca PEM] [--dns ENTRY] [--local4 ADDR] [--local6 ADDR] [--tun] [--tunnel-times TIMES] "
      "[--no-conns]";
  vxdiag::Options opt(args, {"tun", "no-conns"});
  auto dir = opt.Get("data-dir");
  if (!dir) return vxdiag::Fail(usage);
  // Standard output carries the results only; the run log goes to stderr.
  util::SetLogFd(STDERR_FILENO);
  util::SetDataDir(*dir);
  util::SetCurrentSettings(util::LoadSettings(*dir));

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGUSR1);
  sigaddset(&stop, SIGUSR2);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // --no-conns: no connection is registered in the live table (what the
  // connections view's bookkeeping costs, measured against the default).
  if (opt.Has("no-conns")) proxy::Conns().SetEnabled(false);
  rules::LoadPrsFromFile();
  rules::StartPrsLoop();
  if (auto mode = opt.Get("mode")) {
    if (*mode != "1" && *mode != "2" && *mode != "3") return vxdiag::Fail(usage);
    rules::SetProxyMode(static_cast<rules::ProxyMode>(std::stoi(*mode)));
  }
  if (auto local = opt.Get("local4")) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(*local, ec);
    if (ec) return vxdiag::Fail("--local4: " + ec.message());
    dialer::SetLocalIpv4(a);
  }
  if (auto local = opt.Get("local6")) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(*local, ec);
    if (ec) return vxdiag::Fail("--local6: " + ec.message());
    dialer::SetLocalIpv6(a);
  }
  const bool tun = opt.Has("tun");
  if (tun) probeLocalAddresses();
  vxdiag::Run(loadTables());
  auto& r = resolver::Default();
  r.initEnv("/etc/hosts");
  if (auto dns = opt.Get("dns")) {
    r.SetDnsServers({*dns});
  } else {
    auto s = util::CurrentSettings();
    vxdiag::Run(r.initDns(s->DnsGroupA, s->DnsGroupB, s->DnsProbeName));
  }

  // With --ca the command has a tunnel of its own, which trusts that file
  // instead of the system's roots (--tunnel-times shortens its keep-alive or the budget's refill),
  // and a router over it; both live until the process ends, as the listener
  // and the bridge use them.
  proxy::Router* router = &proxy::DefaultRouter();
  tunnel::Tunnel* tnl = &tunnel::Default();
  tunnel::TunnelTimes times;
  if (auto text = opt.Get("tunnel-times")) {
    if (!opt.Get("ca") || !parseTunnelTimes(*text, times)) {
      return vxdiag::Fail(
          "--tunnel-times: expected ping=DUR,pong-wait=DUR,pong-poll=DUR,"
          "pong-polls=N,pong-rounds=N,token-return=DUR (with --ca)");
    }
  }
  if (auto ca = opt.Get("ca")) {
    tlsconn::MethodsConfig cfg;
    cfg.CaFile = *ca;
    auto methods = std::make_shared<tlsconn::Methods>(cfg);
    tunnel::Opener opener = [methods](std::string addr, std::string kind,
                                      std::string name) -> asio::awaitable<tunnel::ConnResult> {
      auto [ec, c] = co_await methods->getTlsConn(std::move(addr), std::move(kind), std::move(name),
                                                  false, core::Context::Background());
      co_return tunnel::ConnResult{ec, c};
    };
    tnl = new tunnel::Tunnel(times, opener);
    router = new proxy::Router(proxy::RouteDeps::For(*tnl));
    proxyTunnel = tnl;
  }
  if (auto server = opt.Get("server")) {
    tunnel::CdnInfo info;
    if (!parseServer(*server, info)) return vxdiag::Fail("--server: expected 'ID|URL|HOST|KIND'");
    setQuery(*tnl, opt.Get("query", ""));
    tnl->SetCurrent(info);
  }

  auto addrs = proxy::Server(*router);
  vxdiag::Emit(util::Json{{"socks", addrs.Socks}, {"http", addrs.Http}});
  if (tun) {
    auto [ifname, err] = startTun(*dir, *router);
    if (!err.empty()) return vxdiag::Fail(err);
    vxdiag::Emit(util::Json{{"tun", ifname}});
  }
  // SIGUSR1 prints the heap in use and the tunnel's sessions and open
  // streams, {"heap":BYTES,"sessions":N,"streams":N}; SIGUSR2 is a resume
  // from suspend (sessions end and open again); SIGHUP reads settings.json
  // again, as the tray's switches change it, {"settings":"read","killSwitch":B};
  // SIGTERM and SIGINT end.
  int sig = 0;
  while (sigwait(&stop, &sig) == 0 && (sig == SIGUSR1 || sig == SIGUSR2 || sig == SIGHUP)) {
    if (sig == SIGHUP) {
      util::SetCurrentSettings(util::LoadSettings(*dir));
      vxdiag::Emit(
          util::Json{{"settings", "read"}, {"killSwitch", util::CurrentSettings()->KillSwitch}});
    }
    if (sig == SIGUSR1) {
      vxdiag::Emit(util::Json{{"heap", heapInUse()},
                              {"sessions", tnl->FastSessions() + tnl->SlowSessions()},
                              {"streams", tnl->OpenStreams()}});
    }
    if (sig == SIGUSR2 && resumeFollower != nullptr) resumeFollower->Resume();
  }
  // Removes the interface with its routes and rules.
  if (tun) {
    tun2socks::Stop();
    tun2socks::UseOwnLookups(false);
  }
  // Quit without running destructors under live tasks.
  std::fflush(stdout);
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the sanitizer's leak check at exit: run it here, so that
  // scenarios that end the proxy with SIGTERM see leaks in its exit status.
  if (__lsan_do_recoverable_leak_check() != 0) std::_Exit(23);
#endif
  std::_Exit(0);
}
VXDIAG_COMMAND(
    "proxy", proxyCmd,
    "proxy --data-dir DIR [--server 'ID|URL|HOST|KIND' --query Q] [--mode 1|2|3] [--ca PEM] "
    "[--dns ENTRY] [--local4 ADDR] [--local6 ADDR] [--tun] [--tunnel-times TIMES] [--no-conns]");

}  // namespace
