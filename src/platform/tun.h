// The TUN device and the routing around it: opening the packet device,
// moving single packets, and the address, routes, policy rules and DNS server
// that send the machine's traffic into it.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// Opens the TUN control device and closes it again: the check that TUN
// interfaces can be made at all.
std::error_code CheckTunDevice();

// A name the kernel accepts for an interface, derived from `name`: spaces
// become '-', characters the kernel refuses are dropped, at most 15 bytes.
std::string TunInterfaceName(std::string_view name);

// Offloads a TUN device can take (TUNSETOFFLOAD). The UDP segmentation
// flags are newer than some kernel headers.
inline constexpr unsigned kTunCsum = 0x01;
inline constexpr unsigned kTunTso4 = 0x02;
inline constexpr unsigned kTunTso6 = 0x04;
inline constexpr unsigned kTunTsoEcn = 0x08;
inline constexpr unsigned kTunUso4 = 0x20;
inline constexpr unsigned kTunUso6 = 0x40;

struct TunOptions {
  // The interface MTU; when the kernel refuses it, the largest of 16384,
  // 9000 and 1500 below it that it takes. 0 keeps the kernel's default.
  std::uint32_t mtu = 0;
  // Opens with a virtio-net header in front of every packet and asks for
  // checksum, TCP and (where the kernel has it) UDP segmentation offload;
  // without the header when the kernel takes none of it.
  bool offload = false;
};

// One TUN interface (IP packets without link-layer header). The interface
// exists while the device is open and disappears with it.
class TunDevice {
 public:
  TunDevice() = default;
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  // Creates the interface `name` (TunInterfaceName applied) and sets it up.
  std::error_code Open(std::string_view name, const TunOptions& opts = {});
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Name() const { return name_; }
  int Index() const { return index_; }
  // Bytes of virtio-net header in front of every packet read and written:
  // 0, or 10 with offloads.
  std::size_t HeaderSize() const { return hdrSize_; }
  // The TUNSETOFFLOAD flags the kernel took.
  unsigned Offloads() const { return offloads_; }
  // The interface MTU in effect.
  std::uint32_t Mtu() const { return mtu_; }

  // One packet without waiting: its length (a packet longer than the buffer
  // is cut to it), or std::errc::resource_unavailable_try_again when none is
  // queued.
  std::pair<std::size_t, std::error_code> TryRead(std::span<std::byte> buf);
  // Waits until a packet can be read or Wake is called.
  std::error_code WaitReadable();
  // Ends the current and every later WaitReadable at once.
  void Wake();
  // Queues one packet for the system.
  std::pair<std::size_t, std::error_code> Write(std::span<const std::byte> packet);
  // Closes the device; the interface, its addresses and routes go with it.
  void Close();

 private:
  int fd_ = -1;
  int wakeFd_ = -1;
  int index_ = 0;
  std::string name_;
  std::size_t hdrSize_ = 0;
  unsigned offloads_ = 0;
  std::uint32_t mtu_ = 0;
};

// Where the interface sends the machine's traffic.
struct TunRouting {
  int ifindex = 0;
  std::string ifname;
  boost::asio::ip::address_v4 address;
  int prefixLength = 24;
  // The default route's metric and its own routing table.
  std::uint32_t metric = 1;
  std::uint32_t table = 0;
  // Traffic from these addresses keeps the main table (the physical
  // interface); unset ones get no rule.
  std::optional<boost::asio::ip::address> localIpv4;
  std::optional<boost::asio::ip::address> localIpv6;
  // Rule priorities used, for IPv4 and IPv6 alike: rulePriority (local
  // source addresses to main), rulePriority + 1 (local source addresses
  // unreachable when main has no route), rulePriority + 2 (UDP and TCP to
  // port 53 to `table`, whatever the address), rulePriority + 3 (main
  // without its default routes), rulePriority + 4 (everything else to
  // `table`).
  std::uint32_t rulePriority = 0;
};

// Replaces every IPv4 address of the interface by address/prefixLength.
std::error_code SetInterfaceAddress4(const TunRouting& r);
// The default routes (0.0.0.0/0 and, where IPv6 is on, ::/0) through the
// interface in r.table, with r.metric.
std::error_code AddDefaultRoute(const TunRouting& r);
// Adds the policy rules after removing copies of the same rules left by an
// earlier run (rules of other owners at these priorities stay). Each call
// returns the first error; the others are still tried.
std::error_code AddPolicyRules(const TunRouting& r);
std::error_code RemovePolicyRules(const TunRouting& r);
// Removes the default routes (both families) with r.metric that an earlier
// run left in r.table; other routes of that table stay.
std::error_code FlushRouteTable(const TunRouting& r);
// Adds address/prefixLength (IPv4 or IPv6, without duplicate address
// detection) to the interface.
std::error_code AddInterfaceAddress(int ifindex, const boost::asio::ip::address& address,
                                    int prefixLength);
// Routes prefix/prefixLength through the interface in the main table.
std::error_code AddInterfaceRoute(int ifindex, const boost::asio::ip::address& prefix,
                                  int prefixLength);

// True when `ec` (from the device, netlink or the system) says the process
// lacks the privilege: TUN mode needs CAP_NET_ADMIN.
bool IsPermissionError(const std::error_code& ec);

// Sets the interface's DNS server and the routing domain "~." (every name
// asked there) through systemd-resolved when it runs; errc::not_supported
// when it does not.
std::error_code SetInterfaceDns(const std::string& ifname, const std::string& server);
// The same calls on the bus at `busAddress` (empty: the system bus), for
// tests: resolved's SetLinkDNS and SetLinkDomains for the interface
// `ifindex`.
std::error_code SetInterfaceDnsOn(const std::string& busAddress, int ifindex,
                                  const std::string& server);
// Gives the interface's DNS settings back to resolved (RevertLink), before
// the interface goes; errc::not_supported when resolved does not run.
std::error_code RevertInterfaceDns(int ifindex);
std::error_code RevertInterfaceDnsOn(const std::string& busAddress, int ifindex);

}  // namespace platform
