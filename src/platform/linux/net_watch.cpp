/*
 * Watches routing netlink for link, global address and default-route changes and reports them in
 * settled batches; it also finds the source address of the main table's default route. Start opens
 * a nonblocking netlink socket bound to the link, address and route groups, plus an eventfd, and
 * starts a thread running run. That thread polls both descriptors, turns each message into a
 * NetChange through ClassifyNetlink, and hands the collected list to the handler once nothing has
 * arrived for the settle time. Stop signals the eventfd, joins the thread, then closes both
 * descriptors; the destructor calls Stop. MainTableSource works synchronously on a socket of its
 * own.
 */
#include "platform/net_watch.h"

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// Caps one batch: changes beyond it in the same burst are dropped, but the batch is still
// reported.
constexpr std::size_t kMaxPending = 64;

std::error_code lastError() { return {errno, std::system_category()}; }

// The attributes after a fixed header of `fixed` bytes: each (type, data).
template <typename F>
void eachAttr(std::span<const std::byte> msg, std::size_t fixed, F&& f) {
  // Attributes begin after the netlink header and the 4-byte-aligned fixed struct. One claiming a
  // length below its own header, or running past the message, ends the walk, so a damaged message
  // yields only the attributes before the damage.
  std::size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(fixed);
  while (at + sizeof(rtattr) <= msg.size()) {
    rtattr a;
    std::memcpy(&a, msg.data() + at, sizeof a);
    if (a.rta_len < sizeof(rtattr) || at + a.rta_len > msg.size()) return;
    // The payload excludes the attribute header (RTA_LENGTH(0), 4 bytes): rta_len 8 gives a 4-byte
    // IPv4 address and the next attribute 8 bytes on, while rta_len 5 gives 1 byte and the next
    // attribute is still 8 bytes on.
    f(a.rta_type, msg.subspan(at + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0)));
    at += RTA_ALIGN(a.rta_len);
  }
}

std::string addrText(int family, std::span<const std::byte> data) {
  char buf[INET6_ADDRSTRLEN] = {};
  // Data too short for its family, or an inet_ntop failure, gives "?".
  if ((family == AF_INET && data.size() < 4) || (family == AF_INET6 && data.size() < 16))
    return "?";
  if (!::inet_ntop(family, data.data(), buf, sizeof buf)) return "?";
  return buf;
}

// Prefers the name carried in the message, then the kernel's lookup; an index that no longer
// resolves, such as a removed interface 7, shows as "#7".
std::string ifText(int index, const std::string& name) {
  if (!name.empty()) return name;
  char buf[IF_NAMESIZE] = {};
  if (::if_indextoname(static_cast<unsigned>(index), buf)) return buf;
  return "#" + std::to_string(index);
}

}  // namespace

// Only the first message in the span is read, trimmed to its own nlmsg_len; short messages, other
// types and filtered ones give nullopt.
std::optional<NetChange> ClassifyNetlink(std::span<const std::byte> msg, int ignoreIfindex) {
  if (msg.size() < NLMSG_HDRLEN) return std::nullopt;
  nlmsghdr h;
  std::memcpy(&h, msg.data(), sizeof h);
  if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > msg.size()) return std::nullopt;
  msg = msg.first(h.nlmsg_len);
  const std::size_t body = msg.size() - NLMSG_HDRLEN;
  NetChange c;
  switch (h.nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      if (body < sizeof(ifinfomsg)) return std::nullopt;
      ifinfomsg m;
      std::memcpy(&m, msg.data() + NLMSG_HDRLEN, sizeof m);
      // Links of the ignored index and loopback links are never reported.
      if (m.ifi_index == ignoreIfindex || (m.ifi_flags & IFF_LOOPBACK)) return std::nullopt;
      std::string name;
      eachAttr(msg, sizeof m, [&](int type, std::span<const std::byte> d) {
        if (type == IFLA_IFNAME)
          name.assign(reinterpret_cast<const char*>(d.data()),
                      strnlen(reinterpret_cast<const char*>(d.data()), d.size()));
      });
      c.kind = NetChange::Kind::link;
      c.ifindex = m.ifi_index;
      // Up needs both admin up and carrier, so an interface set up with no carrier reports down.
      const bool up = (m.ifi_flags & IFF_UP) && (m.ifi_flags & IFF_LOWER_UP);
      c.text = "link " + ifText(m.ifi_index, name) +
               (h.nlmsg_type == RTM_DELLINK ? " removed"
                : up                        ? " up"
                                            : " down");
      return c;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      if (body < sizeof(ifaddrmsg)) return std::nullopt;
      ifaddrmsg m;
      std::memcpy(&m, msg.data() + NLMSG_HDRLEN, sizeof m);
      // Only global-scope addresses count; link-local and host-scope ones are not reported.
      if (static_cast<int>(m.ifa_index) == ignoreIfindex || m.ifa_scope != RT_SCOPE_UNIVERSE)
        return std::nullopt;
      if (m.ifa_family != AF_INET && m.ifa_family != AF_INET6) return std::nullopt;
      std::string addr;
      eachAttr(msg, sizeof m, [&](int type, std::span<const std::byte> d) {
        // IFA_LOCAL is the interface's own address where the two differ
        // (point-to-point links); IFA_ADDRESS otherwise.
        if (type == IFA_LOCAL || (type == IFA_ADDRESS && addr.empty()))
          addr = addrText(m.ifa_family, d);
      });
      c.kind = NetChange::Kind::address;
      c.ifindex = static_cast<int>(m.ifa_index);
      c.text = "address " + addr + "/" + std::to_string(m.ifa_prefixlen) +
               (h.nlmsg_type == RTM_NEWADDR ? " added on " : " removed from ") +
               ifText(c.ifindex, {});
      return c;
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      if (body < sizeof(rtmsg)) return std::nullopt;
      rtmsg m;
      std::memcpy(&m, msg.data() + NLMSG_HDRLEN, sizeof m);
      // Only default routes (destination length 0) of IPv4 or IPv6 are reported.
      if (m.rtm_dst_len != 0 || (m.rtm_family != AF_INET && m.rtm_family != AF_INET6))
        return std::nullopt;
      std::uint32_t table = m.rtm_table;
      int oif = 0;
      std::string via;
      eachAttr(msg, sizeof m, [&](int type, std::span<const std::byte> d) {
        // RTA_TABLE holds the 32-bit table id and replaces the 8-bit rtm_table when present;
        // routes outside the main table are dropped below.
        if (type == RTA_TABLE && d.size() >= 4) std::memcpy(&table, d.data(), 4);
        if (type == RTA_OIF && d.size() >= 4) std::memcpy(&oif, d.data(), 4);
        if (type == RTA_GATEWAY) via = addrText(m.rtm_family, d);
      });
      if (table != RT_TABLE_MAIN || oif == ignoreIfindex) return std::nullopt;
      c.kind = NetChange::Kind::route;
      c.ifindex = oif;
      c.text = std::string(m.rtm_family == AF_INET ? "IPv4" : "IPv6") + " default route" +
               (via.empty() ? "" : " via " + via) + (oif ? " dev " + ifText(oif, {}) : "") +
               (h.nlmsg_type == RTM_NEWROUTE ? " added" : " removed");
      return c;
    }
    default: return std::nullopt;
  }
}

namespace {

// Sends a dump request of `type` for `family` and hands every answer
// message to `f`.
template <typename Fixed, typename F>
bool dump(int fd, std::uint16_t type, int family, F&& f) {
  // The request is a header followed by a zeroed fixed struct of the dump's type.
  struct {
    nlmsghdr h;
    Fixed m;
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(Fixed));
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  std::memcpy(&req.m, &family, 1);  // the family is the first byte of each header
  if (::send(fd, &req, req.h.nlmsg_len, 0) < 0) return false;
  // Static so that 64 KiB is not on the stack; the callback must not start another dump on this
  // thread while this one is running.
  alignas(nlmsghdr) static thread_local std::byte buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // This socket blocks, so recv waits for each part of the dump; an error or an empty read fails
    // the dump.
    if (n <= 0) return false;
    std::size_t at = 0;
    while (at + NLMSG_HDRLEN <= static_cast<std::size_t>(n)) {
      nlmsghdr h;
      std::memcpy(&h, buf + at, sizeof h);
      if (h.nlmsg_len < NLMSG_HDRLEN || at + h.nlmsg_len > static_cast<std::size_t>(n))
        return false;
      // NLMSG_DONE ends a complete dump, while NLMSG_ERROR fails it; messages too short for the
      // fixed struct are skipped.
      if (h.nlmsg_type == NLMSG_DONE) return true;
      if (h.nlmsg_type == NLMSG_ERROR) return false;
      if (h.nlmsg_len >= NLMSG_LENGTH(sizeof(Fixed))) {
        Fixed m;
        std::memcpy(&m, buf + at + NLMSG_HDRLEN, sizeof m);
        f(m, std::span<const std::byte>(buf + at, h.nlmsg_len));
      }
      at += NLMSG_ALIGN(h.nlmsg_len);
    }
  }
}

// The address in an attribute, or the unspecified one.
boost::asio::ip::address addrOf(int family, std::span<const std::byte> d) {
  if (family == AF_INET && d.size() >= 4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), d.data(), 4);
    return boost::asio::ip::address_v4(b);
  }
  if (family == AF_INET6 && d.size() >= 16) {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), d.data(), 16);
    return boost::asio::ip::address_v6(b);
  }
  return {};
}

}  // namespace

// Gives nullopt for other families, when the socket cannot be opened, when no usable default route
// is found, or when no source address is found for that route. A failed dump leaves nothing found.
std::optional<boost::asio::ip::address> MainTableSource(int family) {
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  // The main table's default route of the lowest metric: its interface and
  // its preferred source, if it names one.
  bool found = false;
  std::uint32_t bestMetric = 0;
  int bestOif = 0;
  boost::asio::ip::address src;
  dump<rtmsg>(fd, RTM_GETROUTE, family, [&](const rtmsg& m, std::span<const std::byte> msg) {
    // Only unicast defaults count, which leaves out blackhole or unreachable default routes.
    if (m.rtm_dst_len != 0 || m.rtm_type != RTN_UNICAST) return;
    std::uint32_t table = m.rtm_table, metric = 0;
    int oif = 0;
    boost::asio::ip::address prefsrc;
    eachAttr(msg, sizeof m, [&](int type, std::span<const std::byte> d) {
      if (type == RTA_TABLE && d.size() >= 4) std::memcpy(&table, d.data(), 4);
      if (type == RTA_PRIORITY && d.size() >= 4) std::memcpy(&metric, d.data(), 4);
      if (type == RTA_OIF && d.size() >= 4) std::memcpy(&oif, d.data(), 4);
      if (type == RTA_PREFSRC) prefsrc = addrOf(family, d);
    });
    // Ties keep the earlier route: metrics 100 then 100 keep the first, while 600 then 100 pick
    // the second. A route without RTA_PRIORITY counts as metric 0, and one without an output
    // interface is skipped.
    if (table != RT_TABLE_MAIN || oif == 0 || (found && metric >= bestMetric)) return;
    found = true;
    bestMetric = metric;
    bestOif = oif;
    src = prefsrc;
  });
  if (found && src.is_unspecified()) {
    // Else the interface's first usable global address (the primary one for
    // IPv4), as the kernel would pick.
    dump<ifaddrmsg>(
        fd, RTM_GETADDR, family, [&](const ifaddrmsg& m, std::span<const std::byte> msg) {
          // Once src is set, later addresses are ignored, so the first usable one in dump order
          // wins.
          if (!src.is_unspecified() || static_cast<int>(m.ifa_index) != bestOif ||
              m.ifa_scope != RT_SCOPE_UNIVERSE)
            return;
          std::uint32_t flags = m.ifa_flags;
          boost::asio::ip::address local, address;
          eachAttr(msg, sizeof m, [&](int type, std::span<const std::byte> d) {
            // IFA_FLAGS, when present, replaces the 8-bit ifa_flags.
            if (type == IFA_FLAGS && d.size() >= 4) std::memcpy(&flags, d.data(), 4);
            if (type == IFA_LOCAL) local = addrOf(family, d);
            if (type == IFA_ADDRESS) address = addrOf(family, d);
          });
          if (flags & (IFA_F_SECONDARY | IFA_F_TENTATIVE | IFA_F_DEPRECATED | IFA_F_DADFAILED))
            return;
          // IFA_LOCAL is preferred for the same point-to-point reason as in ClassifyNetlink.
          src = local.is_unspecified() ? address : local;
        });
  }
  ::close(fd);
  // A default route whose interface has no usable global address also gives nullopt.
  if (!found || src.is_unspecified()) return std::nullopt;
  return src;
}

NetWatch::~NetWatch() { Stop(); }

std::error_code NetWatch::Start(int ignoreIfindex, std::chrono::milliseconds settle,
                                Handler onChange) {
  // A second Start while the thread runs opens nothing and reports busy.
  if (thread_.joinable()) return std::make_error_code(std::errc::device_or_resource_busy);
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return lastError();
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    auto ec = lastError();
    ::close(fd);
    return ec;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    auto ec = lastError();
    ::close(fd);
    return ec;
  }
  // The descriptors are stored only after both opened. The thread captures this, so the NetWatch
  // must stay in place until Stop.
  fd_ = fd;
  wakeFd_ = wake;
  thread_ = std::thread([this, ignoreIfindex, settle, h = std::move(onChange)]() mutable {
    run(ignoreIfindex, settle, std::move(h));
  });
  return {};
}

void NetWatch::Stop() {
  if (!thread_.joinable()) return;
  std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(fd_);
  ::close(wakeFd_);
  // Closing only after the join means the thread never polls a closed descriptor.
  fd_ = wakeFd_ = -1;
}

void NetWatch::run(int ignoreIfindex, std::chrono::milliseconds settle, Handler onChange) {
  std::vector<NetChange> pending;
  alignas(nlmsghdr) static thread_local std::byte buf[65536];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // With nothing pending it waits indefinitely. Otherwise each arrival restarts the settle wait:
    // with settle 500 ms and events at 0, 300 and 700 ms, the batch goes out at about 1200 ms.
    int timeout = pending.empty() ? -1 : static_cast<int>(settle.count());
    int r = ::poll(fds, 2, timeout);
    if (r < 0 && errno == EINTR) continue;
    // A wake, or a poll error other than EINTR, ends the thread, and any pending changes are
    // dropped unreported.
    if (r < 0 || (fds[1].revents & POLLIN)) return;
    if (r == 0) {
      // Quiet for `settle`: the change is complete.
      onChange(std::move(pending));
      pending.clear();
      continue;
    }
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // ENOBUFS means the socket's queue overflowed. Reading continues, and the loss is recorded
      // as a link change with index 0.
      if (n < 0 && errno == ENOBUFS) {
        // Events were lost: something changed.
        if (pending.size() < kMaxPending)
          pending.push_back({NetChange::Kind::link, 0, "events lost"});
        continue;
      }
      // On this nonblocking socket an empty queue gives EAGAIN, which returns to poll.
      if (n <= 0) break;
      std::size_t at = 0;
      while (at + NLMSG_HDRLEN <= static_cast<std::size_t>(n)) {
        nlmsghdr h;
        std::memcpy(&h, buf + at, sizeof h);
        // A malformed header ends the current datagram only; the next recv reads on.
        if (h.nlmsg_len < NLMSG_HDRLEN || at + h.nlmsg_len > static_cast<std::size_t>(n)) break;
        auto c = ClassifyNetlink(std::span<const std::byte>(buf + at, h.nlmsg_len), ignoreIfindex);
        // A burst is one change: what it names is kept up to a bound.
        if (c && pending.size() < kMaxPending) pending.push_back(std::move(*c));
        at += NLMSG_ALIGN(h.nlmsg_len);
      }
    }
  }
}

}  // namespace platform
