// tun relay: brings the TUN device and the stack up as TUN mode does, relays
// every TCP connection and UDP flow to one target, and prints each flow's
// original destination. Stops the stack and removes the device, its routes and
// rules on SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>

#include "capture/datagram.h"
#include "capture/direct_udp_conn.h"
#include "capture/native_tun.h"
#include "capture/tun2socks.h"
#include "core/context.h"
#include "core/error.h"
#include "core/runtime.h"
#include "dialer/dialer.h"
#include "util/process_info.h"
#include "util/relay.h"
#include "util/settings.h"
#include "vxdiag.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Limit for dialing the target for each captured TCP connection.
constexpr auto kDialTimeout = 10s;
// A UDP flow that receives nothing from the local side for this long ends.
constexpr auto kUdpIdle = 60s;

// Handlers run concurrently on the runtime's threads; the lock keeps each JSON line whole on
// stdout.
std::mutex gEmitMu;
void emitLine(const util::Json& j) {
  std::lock_guard lock(gEmitMu);
  vxdiag::Emit(j);
}

// The captured connection's local address is the flow's original destination. If the target cannot
// be dialed, the coroutine returns without relaying.
asio::awaitable<void> relayTcp(std::string to, core::ConnPtr local) {
  emitLine(util::Json{{"tcp", local->LocalAddr().String()}});
  auto [ec, remote] = co_await dialer::DialTcpByAddr(core::Context::Background(), to, kDialTimeout);
  if (ec) co_return;
  // splice(2) between the two kernel sockets when the stack's TCP is the
  // kernel's, the relay pair otherwise.
  co_await util::Relay(local, remote);
}

// Copies datagrams from upstream back into the captured flow until a read or write fails, then
// closes the flow.
asio::awaitable<void> udpBack(std::shared_ptr<tun2socks::DirectUdpConn> up, core::ConnPtr local) {
  // Large enough for any UDP payload.
  std::vector<std::byte> buf(65535);
  for (;;) {
    auto r = co_await up->Read(asio::buffer(buf));
    if (r.ec) break;
    auto w = co_await local->Write(asio::buffer(buf.data(), r.n));
    if (w.ec) break;
  }
  local->Close();
}

// As the bridge relays a direct flow: forwarded from the device's reader
// where the flow can, read and written here otherwise.
asio::awaitable<void> relayUdp(asio::ip::udp::endpoint to, core::ConnPtr local) {
  emitLine(util::Json{{"udp", local->LocalAddr().String()}});
  auto [ec, up] =
      tun2socks::DirectUdpConn::Dial(co_await asio::this_coro::executor, to, std::nullopt);
  if (ec) co_return;
  // The return direction runs as its own task, alongside the outbound path below.
  core::Spawn(udpBack(up, local));
  // Flows that support forwarding hand datagrams straight to the upstream sink, with the idle
  // limit. Other flows use the read loop below, which renews the deadline before each read so that
  // kUdpIdle of silence ends it.
  if (auto* forwarding = dynamic_cast<tun2socks::DatagramForwarding*>(local.get())) {
    std::shared_ptr<tun2socks::DatagramSink> sink = up;
    co_await forwarding->ForwardTo(sink, kUdpIdle);
  } else {
    std::vector<std::byte> buf(65535);
    for (;;) {
      local->SetReadDeadline(core::SteadyClock::now() + kUdpIdle);
      auto r = co_await local->Read(asio::buffer(buf));
      if (r.ec) break;
      if ((co_await up->Write(asio::buffer(buf.data(), r.n))).ec) break;
    }
  }
  // Closing upstream lets the pending Read in udpBack fail, so that task ends and closes the flow.
  up->Close();
}

// Resolves --to once as a UDP endpoint. TCP instead dials the HOST:PORT string for each
// connection. Then it applies the optional local bind addresses and the signal mask, installs the
// modified settings, creates the device and starts the stack with both handlers.
int tunRelay(const std::vector<std::string>& args) {
  vxdiag::Options opt(args, {"lwip"});
  auto to = opt.Get("to");
  // The command is registered as "tun"; its only positional word must be "relay".
  if (opt.Positional().size() != 1 || opt.Positional()[0] != "relay" || !to) {
    return vxdiag::Fail(
        "usage: vxdiag tun relay --to HOST:PORT [--local4 ADDR] [--local6 ADDR] [--data-dir DIR] "
        "[--mtu N] [--lwip]");
  }
  std::string host, port;
  if (auto ec = dialer::SplitHostPort(*to, host, port)) return vxdiag::Fail(ec.message());
  boost::system::error_code bec;
  asio::io_context lookupIo;
  asio::ip::udp::resolver resolver(lookupIo);
  // Synchronous lookup on a private io_context; only the first result is used.
  auto found = resolver.resolve(host, port, bec);
  if (bec || found.empty()) return vxdiag::Fail("--to " + *to + ": " + bec.message());
  asio::ip::udp::endpoint udpTo = *found.begin();
  // name[5] is the 4 or 6 in "local4" or "local6", which selects the setter.
  for (const char* name : {"local4", "local6"}) {
    if (auto v = opt.Get(name)) {
      auto a = asio::ip::make_address(*v, bec);
      if (bec) return vxdiag::Fail(std::string("--") + name + ": " + bec.message());
      (name[5] == '4' ? dialer::SetLocalIpv4 : dialer::SetLocalIpv6)(a);
    }
  }

  // Every thread started from here on inherits the mask, so only sigwait
  // sees these signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Works on a copy and reinstalls it, so the stack and device read the --mtu and --lwip choices.
  util::Settings settings = *util::CurrentSettings();
  if (auto v = opt.Get("mtu")) {
    try {
      // A value stoul cannot parse fails the command.
      settings.TunMtu = static_cast<std::uint32_t>(std::stoul(*v));
    } catch (const std::exception&) {
      return vxdiag::Fail("--mtu " + *v);
    }
  }
  // The user-space stack's TCP instead of the kernel's, for comparison.
  if (opt.Has("lwip")) settings.TunKernelTcp = false;
  // The MTU requested for the device. The stack uses it only when the device reports 0.
  const std::uint32_t mtu = settings.TunMtu;
  util::SetCurrentSettings(settings);

  if (auto ec = vpn::InitDll("")) return vxdiag::Fail("初始化dll失败:" + ec.message());
  vpn::GUID guid;
  auto dataDir = opt.Get("data-dir");
  std::string guidPath = dataDir ? *dataDir + "/voxtera.guid" : std::string();
  // Reuses the GUID stored in the data directory when it can be read, otherwise makes a new one.
  // It is written back after the device exists, so later runs present the same GUID.
  if (guidPath.empty() || !vpn::ReadGuid(guidPath, guid)) guid = vpn::NewGuid();
  auto [ec, tun] = vpn::RegTunDev(guid, mtu, "voxtera " + util::VersionText(), "192.168.200.200",
                                  "255.255.255.0", "192.168.200.200", "8.8.8.8");
  if (ec) return vxdiag::Fail("创建tun失败:" + ec.message());
  if (!guidPath.empty()) vpn::WriteGuid(guidPath, guid);

  std::string target = *to;
  tun2socks::TcpHandler onTcp = [target](core::ConnPtr local) { return relayTcp(target, local); };
  tun2socks::UdpHandler onUdp = [udpTo](core::ConnPtr local) { return relayUdp(udpTo, local); };
  tun2socks::SetHandlers(onTcp, onUdp);
  tun2socks::SetDevice(tun);
  // On failure the stack is stopped anyway, so a partly started stack is torn down before exit.
  if (!tun2socks::Start(tun->Mtu() != 0 ? tun->Mtu() : mtu, 0)) {
    tun2socks::Stop();
    return vxdiag::Fail("stack did not start");
  }
  util::Json ready{{"ok", true},
                   {"interface", tun->InterfaceName()},
                   {"index", tun->LUID()},
                   {"mtu", tun->Mtu()},
                   {"offloads", tun->Offloads()},
                   {"kernel_tcp", settings.TunKernelTcp}};
  // A configuration error is reported in the ready line but does not stop the relay.
  if (auto cerr = tun->ConfigError()) ready["config_error"] = cerr.message();
  emitLine(ready);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  tun2socks::Stop();
  return 0;
}
VXDIAG_COMMAND(
    "tun", tunRelay,
    "tun relay --to HOST:PORT [--local4 ADDR] [--local6 ADDR] [--data-dir DIR] [--mtu N] "
    "[--lwip]");

}  // namespace
