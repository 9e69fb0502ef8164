#include "capture/native_tun.h"

#include <bit>
#include <boost/asio/ip/address_v4.hpp>

#include "core/error.h"
#include "dialer/dialer.h"
#include "util/log.h"

namespace vpn {
namespace {

// Reading polls instead of sleeping while the device moves at least this
// much (800 Mbit/s) and the estimate is fresh, for at most kSpinNs.
constexpr std::uint64_t kSpinRate = 100'000'000;
constexpr std::int64_t kSpinFreshNs = 1'000'000'000;
constexpr std::int64_t kSpinNs = 12'500;

void cpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

std::error_code InitDll(std::string_view) { return platform::CheckTunDevice(); }

// Counts a call in for its whole duration; Close waits for the count to drop
// to zero before the device goes away.
struct NativeTun::Counted {
  explicit Counted(NativeTun& t) : tun(t) { tun.running.fetch_add(1); }
  ~Counted() {
    if (tun.running.fetch_sub(1) == 1) tun.running.notify_all();
  }
  NativeTun& tun;
};

NativeTun::~NativeTun() { Close(); }

IoResult NativeTun::Read(std::span<std::byte> buf) {
  Counted counted(*this);
  auto finish = [this](IoResult r) {
    if (beforeReadReturn) beforeReadReturn();
    return r;
  };
  while (!close.load()) {
    std::int64_t start = MonotonicNs();
    bool spin = rate.Current() >= kSpinRate && start - rate.NextStartTime() <= kSpinFreshNs;
    for (;;) {
      if (close.load()) return finish({0, core::Errc::closed});
      auto [n, ec] = dev_.TryRead(buf);
      if (!ec) {
        rate.Update(n);
        return finish({n, {}});
      }
      if (ec != std::errc::resource_unavailable_try_again) return finish({0, ec});
      if (!spin || MonotonicNs() - start >= kSpinNs) {
        if (auto wec = dev_.WaitReadable()) return finish({0, wec});
        break;
      }
      cpuPause();
    }
  }
  return finish({0, core::Errc::closed});
}

IoResult NativeTun::Write(std::span<const std::byte> packet) {
  Counted counted(*this);
  if (close.load()) return {0, core::Errc::closed};
  rate.Update(packet.size());
  return dev_.Write(packet);
}

std::uint64_t NativeTun::LUID() {
  Counted counted(*this);
  if (close.load()) return 0;
  return static_cast<std::uint64_t>(dev_.Index());
}

std::error_code NativeTun::Close() {
  std::call_once(closeOnce, [this] {
    close.store(true);
    dev_.Wake();
    for (int n = running.load(); n != 0; n = running.load()) running.wait(n);
    // The link's DNS settings go back to resolved while the link is there.
    if (dnsSet_) platform::RevertInterfaceDns(dev_.Index());
    dev_.Close();
    // Rules are not tied to the interface: they would outlive it.
    std::lock_guard lock(routingMu_);
    if (rulesAdded_) platform::RemovePolicyRules(routing_);
    rulesAdded_ = false;
    if (routing_.table != 0) platform::FlushRouteTable(routing_);
  });
  return {};
}

std::error_code NativeTun::SetLocalSources(std::optional<boost::asio::ip::address> v4,
                                           std::optional<boost::asio::ip::address> v6) {
  Counted counted(*this);
  std::lock_guard lock(routingMu_);
  if (close.load() || !rulesAdded_) return core::Errc::closed;
  if (routing_.localIpv4 == v4 && routing_.localIpv6 == v6) return {};
  platform::RemovePolicyRules(routing_);
  routing_.localIpv4 = std::move(v4);
  routing_.localIpv6 = std::move(v6);
  return platform::AddPolicyRules(routing_);
}

std::pair<std::error_code, std::shared_ptr<NativeTun>> RegTunDev(
    const GUID& guid, std::uint32_t mtu, const std::string& name, const std::string& address,
    const std::string& mask, const std::string&, const std::string& dns, const TunRoutingIds& ids,
    bool offload) {
  auto tun = std::make_shared<NativeTun>();
  tun->name = name;
  tun->guid_ = guid;
  platform::TunOptions topts;
  topts.mtu = mtu;
  topts.offload = offload;
  if (auto ec = tun->dev_.Open(name, topts)) return {ec, nullptr};

  boost::system::error_code bec, mec;
  auto addr = boost::asio::ip::make_address_v4(address, bec);
  auto maskAddr = boost::asio::ip::make_address_v4(mask, mec);
  auto& r = tun->routing_;
  r.ifindex = tun->dev_.Index();
  r.ifname = tun->dev_.Name();
  r.address = addr;
  r.prefixLength = std::popcount(maskAddr.to_uint());
  r.metric = ids.metric;
  r.table = ids.table;
  r.rulePriority = ids.rulePriority;
  r.localIpv4 = dialer::LocalIpv4();
  r.localIpv6 = dialer::LocalIpv6();

  auto note = [&tun](std::error_code ec) {
    if (ec && !tun->configError_) tun->configError_ = ec;
    return ec;
  };
  if (bec || mec) {
    note(std::make_error_code(std::errc::invalid_argument));
    return {std::error_code{}, tun};
  }
  // As with a failed address, nothing further is configured.
  if (note(platform::SetInterfaceAddress4(r))) return {std::error_code{}, tun};
  platform::FlushRouteTable(r);
  note(platform::AddDefaultRoute(r));
  tun->rulesAdded_ = true;
  note(platform::AddPolicyRules(r));
  // Without the DNS settings the port-53 rules still bring every query here:
  // a failure is logged and TUN mode goes on.
  if (auto ec = platform::SetInterfaceDns(r.ifname, dns); !ec) {
    tun->dnsSet_ = true;
  } else if (ec != std::errc::not_supported) {
    util::WriteStrLog("tun dns:", ec.message());
  }
  return {std::error_code{}, tun};
}

}  // namespace vpn
