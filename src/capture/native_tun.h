// The TUN device of TUN mode: creating the interface with its address, default
// route, policy rules and DNS server, and moving packets through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "capture/device.h"
#include "capture/guid.h"
#include "capture/rate.h"
#include "platform/tun.h"

namespace vpn {

// Checks that TUN interfaces can be made: the packet device opens. `dir` is
// where a driver library would be unpacked; Linux needs none.
std::error_code InitDll(std::string_view dir);

// Routing numbers of the interface: its default route lives in a table of its
// own, reached through policy rules at these priorities (below the main
// table's 32766).
struct TunRoutingIds {
  std::uint32_t table = 30324;
  std::uint32_t rulePriority = 30320;
  std::uint32_t metric = 1;
};

// One open TUN interface. Read and Write may run on two threads at once;
// Close waits until no call is in progress before the device goes away.
class NativeTun final : public PacketDevice {
 public:
  NativeTun() = default;
  ~NativeTun() override;

  IoResult Read(std::span<std::byte> buf) override;
  IoResult Write(std::span<const std::byte> packet) override;
  // Ends the device and removes the policy rules added for it; safe to call
  // more than once, always succeeds.
  std::error_code Close() override;
  // The interface index (Linux's counterpart of the adapter LUID), 0 once
  // closed.
  std::uint64_t LUID();
  std::size_t HeaderSize() const override { return dev_.HeaderSize(); }
  int InterfaceIndex() const override { return close.load() ? 0 : dev_.Index(); }
  // The offloads the kernel took (platform::kTun*) and the MTU in effect.
  unsigned Offloads() const { return dev_.Offloads(); }
  std::uint32_t Mtu() const { return dev_.Mtu(); }

  const std::string& Name() const { return name; }
  const std::string& InterfaceName() const { return dev_.Name(); }
  // Puts the policy rules in again for new local source addresses (after a
  // network change): the old ones' rules go, the new ones' come.
  std::error_code SetLocalSources(std::optional<boost::asio::ip::address> v4,
                                  std::optional<boost::asio::ip::address> v6);
  // The first failure of the address, route or rule configuration, which
  // RegTunDev does not report. The DNS server's is only logged.
  std::error_code ConfigError() const { return configError_; }

  // Runs inside Read, while the call is still counted, just before it
  // returns; tests use it to see that Close waits for the reader.
  std::function<void()> beforeReadReturn;

 private:
  friend std::pair<std::error_code, std::shared_ptr<NativeTun>> RegTunDev(
      const GUID&, std::uint32_t, const std::string&, const std::string&, const std::string&,
      const std::string&, const std::string&, const TunRoutingIds&, bool);

  struct Counted;

  std::string name;
  rateJuggler rate;
  std::atomic<int> running{0};
  platform::TunDevice dev_;
  std::once_flag closeOnce;
  std::mutex routingMu_;  // routing_ and rulesAdded_ after the start
  std::atomic<bool> close{false};
  platform::TunRouting routing_;
  bool rulesAdded_ = false;
  bool dnsSet_ = false;
  GUID guid_;
  std::error_code configError_;
};

// The MTU TUN mode asks for: the largest an interface can have, so that the
// kernel hands over whole 64 KiB segments. Where it is refused the device
// falls back to a smaller one (platform::TunOptions).
inline constexpr std::uint32_t kTunMtu = 65535;

// Creates the interface named after `name` with the MTU, address/mask, the
// default route (metric 1) in its own table, the policy rules that keep
// traffic from LocalIpv4/LocalIpv6 on the main table, and `dns` as its DNS
// server. With `offload` packets carry a virtio-net header and the kernel may
// hand over unchecksummed and segmentation-offloaded packets (where it
// cannot, the device falls back to plain packets). Fails only when the
// interface cannot be made; configuration failures are kept in ConfigError.
// The gateway is not used: a TUN interface has no next hop.
std::pair<std::error_code, std::shared_ptr<NativeTun>> RegTunDev(
    const GUID& guid, std::uint32_t mtu, const std::string& name, const std::string& address,
    const std::string& mask, const std::string& gateway, const std::string& dns,
    const TunRoutingIds& ids = {}, bool offload = true);

}  // namespace vpn
