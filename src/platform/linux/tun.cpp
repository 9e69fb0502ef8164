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

std::error_code lastError() {
  return {errno, std::system_category()};
}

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
    if (out.size() == IFNAMSIZ - 1) break;
    if (c == ' ') {
      out.push_back('-');
    } else if (c > ' ' && c < 0x7f && c != '/' && c != ':') {
      out.push_back(c);
    }
  }
  if (out.empty() || out == "." || out == "..") out = "tun-" + out;
  return out;
}

TunDevice::~TunDevice() {
  Close();
}

std::error_code TunDevice::Open(std::string_view name) {
  if (fd_ >= 0) return std::make_error_code(std::errc::device_or_resource_busy);
  std::string ifname = TunInterfaceName(name);
  int fd = ::open(kTunPath, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return lastError();
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, ifname.data(), ifname.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    auto ec = lastError();
    ::close(fd);
    return ec;
  }
  ifname = ifr.ifr_name;
  // Bring the interface up and learn its index through an ordinary socket.
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    auto ec = lastError();
    ::close(fd);
    return ec;
  }
  std::error_code ec;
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
}

}  // namespace platform
