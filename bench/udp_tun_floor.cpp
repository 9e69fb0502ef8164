// The least a user-space UDP relay behind a TUN device can do: one thread
// reads the device and sends each IPv4 UDP payload on a socket of its flow
// (connected to 127.0.0.1 and the datagram's destination port), one thread
// waits on those sockets and writes each reply back to the device as a
// packet from the address the application sent to. No stack, no table but a
// map from source and destination port to socket, no event loop beyond
// epoll. The UDP benchmark runs iperf3 and its echo through it to show the
// floor every TUN relay on the machine stands on: a device read and a socket
// send per datagram, a socket read and a device write per reply.
//
//   udp_tun_floor IFNAME      (creates the interface; the caller addresses
//                              and routes it; runs until SIGTERM)
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_map>

namespace {

struct Flow {
  int fd;
  std::uint8_t app[4];  // the application's address and port
  std::uint16_t appPort;
  std::uint8_t dst[4];  // where it sent to
  std::uint16_t dstPort;
};

std::unordered_map<std::uint32_t, Flow*> gFlows;  // source port << 16 | destination port
int gTun = -1;
int gEpoll = -1;

std::uint16_t checksum(const std::uint8_t* d, std::size_t n, std::uint32_t acc = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2)
    acc += static_cast<std::uint32_t>(d[i] << 8 | d[i + 1]);
  if (n & 1) acc += static_cast<std::uint32_t>(d[n - 1] << 8);
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint16_t>(~acc);
}

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

Flow* open(const std::uint8_t* ip, std::size_t l4) {
  auto* f = new Flow{};
  std::memcpy(f->app, ip + 12, 4);
  std::memcpy(f->dst, ip + 16, 4);
  f->appPort = static_cast<std::uint16_t>(ip[l4] << 8 | ip[l4 + 1]);
  f->dstPort = static_cast<std::uint16_t>(ip[l4 + 2] << 8 | ip[l4 + 3]);
  f->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int size = 4 << 20;
  ::setsockopt(f->fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  ::setsockopt(f->fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(f->dstPort);
  ::connect(f->fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = f;
  ::epoll_ctl(gEpoll, EPOLL_CTL_ADD, f->fd, &ev);
  return f;
}

void replies() {
  std::uint8_t pkt[65536];
  epoll_event evs[16];
  for (;;) {
    int n = ::epoll_wait(gEpoll, evs, 16, -1);
    for (int i = 0; i < n; ++i) {
      auto* f = static_cast<Flow*>(evs[i].data.ptr);
      for (;;) {
        ssize_t m = ::recv(f->fd, pkt + 28, sizeof pkt - 28, MSG_DONTWAIT);
        if (m < 0) break;
        const std::size_t total = 28 + static_cast<std::size_t>(m);
        std::memset(pkt, 0, 28);
        pkt[0] = 0x45;
        put16(pkt + 2, static_cast<std::uint16_t>(total));
        pkt[8] = 64;
        pkt[9] = IPPROTO_UDP;
        std::memcpy(pkt + 12, f->dst, 4);
        std::memcpy(pkt + 16, f->app, 4);
        put16(pkt + 10, checksum(pkt, 20));
        put16(pkt + 20, f->dstPort);
        put16(pkt + 22, f->appPort);
        put16(pkt + 24, static_cast<std::uint16_t>(total - 20));
        std::uint32_t pseudo = 0;
        for (int k = 12; k < 20; k += 2)
          pseudo += static_cast<std::uint32_t>(pkt[k] << 8 | pkt[k + 1]);
        pseudo += IPPROTO_UDP + static_cast<std::uint32_t>(total - 20);
        std::uint16_t cs = checksum(pkt + 20, total - 20, pseudo);
        put16(pkt + 26, cs == 0 ? 0xffff : cs);
        if (::write(gTun, pkt, total) < 0) break;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: udp_tun_floor IFNAME\n");
    return 2;
  }
  gTun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", argv[1]);
  if (gTun < 0 || ::ioctl(gTun, TUNSETIFF, &ifr) != 0) {
    std::perror("tun");
    return 1;
  }
  gEpoll = ::epoll_create1(EPOLL_CLOEXEC);
  std::thread(replies).detach();
  std::printf("ready\n");
  std::fflush(stdout);
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(gTun, buf, sizeof buf);
    if (n < 0) return 1;
    if (n < 28 || buf[0] != 0x45 || buf[9] != IPPROTO_UDP) continue;
    const std::size_t l4 = 20;
    const std::uint32_t key = static_cast<std::uint32_t>(buf[l4] << 8 | buf[l4 + 1]) << 16 |
                              static_cast<std::uint32_t>(buf[l4 + 2] << 8 | buf[l4 + 3]);
    Flow*& f = gFlows[key];
    if (f == nullptr) f = open(buf, l4);
    ::send(f->fd, buf + 28, static_cast<std::size_t>(n) - 28, MSG_DONTWAIT);
  }
}
