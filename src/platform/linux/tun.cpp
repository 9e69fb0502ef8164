/*
 * Creates a Linux TUN interface and moves single packets through its descriptor. Open turns the
 * wanted name into one the kernel accepts. It tries to open the device with a virtio-net header
 * and the widest offload set the kernel takes, falling back to plain packets. It then sets the
 * MTU, brings the link up and reads its index through a datagram socket. An eventfd beside the
 * device lets Wake end a blocked WaitReadable. Close releases both descriptors and resets what
 * Open filled in.
 */
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/tun.h"

namespace platform {
namespace {

constexpr const char* kTunPath = "/dev/net/tun";

std::error_code lastError() { return {errno, std::system_category()}; }

}  // namespace

std::error_code CheckTunDevice() {
  int fd = ::open(kTunPath, O_RDWR | O_CLOEXEC);
  if (fd < 0) return lastError();
  ::close(fd);
  return {};
}

std::string TunInterfaceName(std::string_view name) {
  std::string out;
  for (char c : name) {
    // Output stops at IFNAMSIZ - 1 bytes, leaving room for the terminator. Control bytes,
    // non-ASCII bytes, '/' and ':' are dropped, so "my vpn/2" becomes "my-vpn2".
    if (out.size() == IFNAMSIZ - 1) break;
    if (c == ' ') {
      out.push_back('-');
    } else if (c > ' ' && c < 0x7f && c != '/' && c != ':') {
      out.push_back(c);
    }
  }
  // A name left empty or equal to "." or ".." gets a prefix: "" becomes "tun-" and ".." becomes
  // "tun-..".
  if (out.empty() || out == "." || out == "..") out = "tun-" + out;
  return out;
}

TunDevice::~TunDevice() { Close(); }

namespace {

// Creates the interface on a new descriptor; with `vnet` the descriptor
// carries a virtio-net header and takes the offloads it can.
std::error_code openTun(const std::string& ifname, bool vnet, int& fdOut, std::string& nameOut,
                        unsigned& offloadsOut) {
  int fd = ::open(kTunPath, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return lastError();
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (vnet) ifr.ifr_flags |= IFF_VNET_HDR;
  // The name has at most 15 bytes and ifr was zeroed, so the copy stays terminated.
  std::memcpy(ifr.ifr_name, ifname.data(), ifname.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    auto ec = lastError();
    ::close(fd);
    return ec;
  }
  unsigned offloads = 0;
  if (vnet) {
    // Kernels before 6.2 refuse the UDP segmentation flags as a whole.
    const unsigned tries[] = {kTunCsum | kTunTso4 | kTunTso6 | kTunTsoEcn | kTunUso4 | kTunUso6,
                              kTunCsum | kTunTso4 | kTunTso6 | kTunTsoEcn, kTunCsum};
    // The first set the kernel accepts wins, from the widest down to checksum alone. If none is
    // taken, the descriptor is closed so that Open can retry without the header.
    for (unsigned t : tries) {
      if (::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(t)) == 0) {
        offloads = t;
        break;
      }
    }
    if (offloads == 0) {
      ::close(fd);
      return std::make_error_code(std::errc::not_supported);
    }
  }
  fdOut = fd;
  nameOut = ifr.ifr_name;
  offloadsOut = offloads;
  return {};
}

}  // namespace

std::error_code TunDevice::Open(std::string_view name, const TunOptions& opts) {
  if (fd_ >= 0) return std::make_error_code(std::errc::device_or_resource_busy);
  std::string ifname = TunInterfaceName(name);
  int fd = -1;
  unsigned offloads = 0;
  // Starting from an error makes the plain open below run whenever offload was not asked for or
  // openTun refused it.
  std::error_code openErr = std::make_error_code(std::errc::not_supported);
  if (opts.offload) openErr = openTun(ifname, true, fd, ifname, offloads);
  // Plain packets when the kernel takes no offload (or none was asked for).
  if (openErr) {
    if (auto ec = openTun(ifname, false, fd, ifname, offloads)) return ec;
  }
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, ifname.data(), ifname.size());
  // Bring the interface up and learn its index through an ordinary socket.
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    auto ec = lastError();
    ::close(fd);
    return ec;
  }
  std::error_code ec;
  if (opts.mtu != 0) {
    // Candidates above the requested MTU are skipped. With mtu 12000 it tries 12000, then 9000,
    // then 1500, stopping at the first the kernel accepts.
    const std::uint32_t tries[] = {opts.mtu, 16384, 9000, 1500};
    for (std::uint32_t m : tries) {
      if (m > opts.mtu) continue;
      ifr.ifr_mtu = static_cast<int>(m);
      if (::ioctl(sock, SIOCSIFMTU, &ifr) == 0) break;
    }
  }
  // mtu_ is read back, so it holds what the kernel applied even when every attempt failed.
  if (::ioctl(sock, SIOCGIFMTU, &ifr) == 0) mtu_ = static_cast<std::uint32_t>(ifr.ifr_mtu);
  if (::ioctl(sock, SIOCGIFFLAGS, &ifr) < 0) {
    ec = lastError();
  } else {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(sock, SIOCSIFFLAGS, &ifr) < 0) ec = lastError();
  }
  if (!ec && ::ioctl(sock, SIOCGIFINDEX, &ifr) < 0) ec = lastError();
  ::close(sock);
  int wake = ec ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!ec && wake < 0) ec = lastError();
  if (ec) {
    ::close(fd);
    return ec;
  }
  fd_ = fd;
  wakeFd_ = wake;
  index_ = ifr.ifr_ifindex;
  name_ = ifname;
  offloads_ = offloads;
  // Ten bytes is the virtio-net header that the device puts before every packet; it is present
  // only when offloads were taken.
  hdrSize_ = offloads != 0 ? 10 : 0;
  return {};
}

std::pair<std::size_t, std::error_code> TunDevice::TryRead(std::span<std::byte> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return {static_cast<std::size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK)
      return {0, std::make_error_code(std::errc::resource_unavailable_try_again)};
    return {0, lastError()};
  }
}

std::error_code TunDevice::WaitReadable() {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, -1);
    // Any return from poll ends the wait, including when only the wake descriptor is ready, so
    // callers must still call TryRead and expect try-again.
    if (r >= 0) return {};
    if (errno != EINTR) return lastError();
  }
}

void TunDevice::Wake() {
  if (wakeFd_ < 0) return;
  std::uint64_t one = 1;
  // The counter only grows: once woken, every later poll returns at once.
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

std::pair<std::size_t, std::error_code> TunDevice::Write(std::span<const std::byte> packet) {
  for (;;) {
    ssize_t n = ::write(fd_, packet.data(), packet.size());
    if (n >= 0) return {static_cast<std::size_t>(n), {}};
    if (errno == EINTR) continue;
    return {0, lastError()};
  }
}

void TunDevice::Close() {
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  fd_ = wakeFd_ = -1;
  index_ = 0;
  hdrSize_ = 0;
  offloads_ = 0;
}

}  // namespace platform
