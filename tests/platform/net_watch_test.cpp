/*
 * Tests ClassifyNetlink, which takes raw rtnetlink bytes and the TUN index and returns a NetChange
 * (kind, ifindex, text) only for changes to the path out. The expected changes are links other
 * than loopback or the TUN, non-link-scope addresses, and main-table default routes that do not go
 * through the TUN. Msg builds each message by hand: the constructor lays down the header and fixed
 * part, and each attr call appends an aligned attribute. setLen rewrites nlmsg_len after every
 * growth, so the header always covers the whole buffer.
 */
#include "platform/net_watch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using platform::NetChange;
using Kind = NetChange::Kind;

// An rtnetlink message: header, fixed part, attributes.
struct Msg {
  // Holds the whole message, header first, so it can be passed straight to ClassifyNetlink.
  std::vector<std::byte> b;
  template <typename Fixed>
  Msg(std::uint16_t type, const Fixed& fixed) {
    // NLMSG_LENGTH is the header plus the fixed part; for ifaddrmsg that is 16 + 8 = 24 bytes.
    b.resize(NLMSG_LENGTH(sizeof(Fixed)));
    std::memcpy(b.data() + NLMSG_HDRLEN, &fixed, sizeof fixed);
    setLen();
    // The header is copied out, its type set and copied back, so it is never accessed through a
    // cast of the byte buffer.
    nlmsghdr h{};
    std::memcpy(&h, b.data(), sizeof h);
    h.nlmsg_type = type;
    std::memcpy(b.data(), &h, sizeof h);
  }
  Msg& attr(std::uint16_t type, const void* data, std::size_t n) {
    // Each attribute starts on the next 4-byte boundary and RTA_SPACE pads its size too; "wlan0"
    // (6 bytes with its terminator) after a 32-byte link message starts at 32, and the buffer
    // grows to 44.
    std::size_t at = NLMSG_ALIGN(b.size());
    b.resize(at + RTA_SPACE(n));
    // rta_len records the unpadded length, header plus data (4 + 6 = 10 for the name); the padding
    // is not counted.
    rtattr a{static_cast<unsigned short>(RTA_LENGTH(n)), type};
    std::memcpy(b.data() + at, &a, sizeof a);
    std::memcpy(b.data() + at + RTA_LENGTH(0), data, n);
    setLen();
    return *this;
  }
  Msg& addr(std::uint16_t type, int family, const char* text) {
    unsigned char buf[16];
    inet_pton(family, text, buf);
    // An IPv4 address is 4 bytes and an IPv6 address 16, matching what inet_pton writes for each
    // family.
    return attr(type, buf, family == AF_INET ? 4 : 16);
  }
  Msg& u32(std::uint16_t type, std::uint32_t v) { return attr(type, &v, 4); }
  void setLen() {
    auto len = static_cast<std::uint32_t>(b.size());
    std::memcpy(b.data(), &len, 4);  // nlmsg_len leads the header
  }
};

ifinfomsg link(int index, unsigned flags) {
  ifinfomsg m{};
  m.ifi_family = AF_UNSPEC;
  m.ifi_index = index;
  m.ifi_flags = flags;
  return m;
}
ifaddrmsg address(int family, int index, unsigned char scope, unsigned char prefix) {
  ifaddrmsg m{};
  m.ifa_family = static_cast<unsigned char>(family);
  m.ifa_index = static_cast<unsigned>(index);
  m.ifa_scope = scope;
  m.ifa_prefixlen = prefix;
  return m;
}
rtmsg route(int family, unsigned char dstLen, unsigned char table) {
  rtmsg m{};
  m.rtm_family = static_cast<unsigned char>(family);
  m.rtm_dst_len = dstLen;
  m.rtm_table = table;
  // Every route built here is unicast, so the cases differ only in family, prefix length, table
  // and attributes.
  m.rtm_type = RTN_UNICAST;
  return m;
}

constexpr int kTun = 9;
// An index no interface of the machine has: the text names it by number.
constexpr int kPhys = 777777;
// Both flags together mean up; the "carrier lost" case sets IFF_UP alone and expects the text
// "down".
constexpr unsigned kUp = unsigned{IFF_UP} | unsigned{IFF_LOWER_UP};

TEST(NetWatch, ClassifiesTheChangesThatMoveTheWayOut) {
  const char name[] = "wlan0";
  struct Case {
    const char* what;
    Msg msg;
    bool change;
    Kind kind;
    std::string text;
  } cases[] = {
      {"link up", Msg(RTM_NEWLINK, link(kPhys, kUp)).attr(IFLA_IFNAME, name, sizeof name), true,
       Kind::link, "link wlan0 up"},
      {"carrier lost", Msg(RTM_NEWLINK, link(kPhys, IFF_UP)).attr(IFLA_IFNAME, name, sizeof name),
       true, Kind::link, "link wlan0 down"},
      {"link removed", Msg(RTM_DELLINK, link(kPhys, 0)).attr(IFLA_IFNAME, name, sizeof name), true,
       Kind::link, "link wlan0 removed"},
      {"the TUN link", Msg(RTM_NEWLINK, link(kTun, kUp)), false, {}, ""},
      {"loopback", Msg(RTM_NEWLINK, link(1, kUp | unsigned{IFF_LOOPBACK})), false, {}, ""},
      {"IPv4 address added",
       Msg(RTM_NEWADDR, address(AF_INET, kPhys, RT_SCOPE_UNIVERSE, 24))
           .addr(IFA_ADDRESS, AF_INET, "192.0.2.7")
           .addr(IFA_LOCAL, AF_INET, "192.0.2.8"),
       true, Kind::address, "address 192.0.2.8/24 added on #777777"},
      {"IPv6 address removed",
       Msg(RTM_DELADDR, address(AF_INET6, kPhys, RT_SCOPE_UNIVERSE, 64))
           .addr(IFA_ADDRESS, AF_INET6, "2001:db8::7"),
       true, Kind::address, "address 2001:db8::7/64 removed from #777777"},
      {"link-local address",
       Msg(RTM_NEWADDR, address(AF_INET6, kPhys, RT_SCOPE_LINK, 64))
           .addr(IFA_ADDRESS, AF_INET6, "fe80::1"),
       false,
       {},
       ""},
      {"address on the TUN",
       Msg(RTM_NEWADDR, address(AF_INET, kTun, RT_SCOPE_UNIVERSE, 24))
           .addr(IFA_ADDRESS, AF_INET, "192.168.200.200"),
       false,
       {},
       ""},
      {"IPv4 default route",
       Msg(RTM_NEWROUTE, route(AF_INET, 0, RT_TABLE_MAIN))
           .addr(RTA_GATEWAY, AF_INET, "192.0.2.1")
           .u32(RTA_OIF, kPhys),
       true, Kind::route, "IPv4 default route via 192.0.2.1 dev #777777 added"},
      {"IPv6 default route gone, table in its attribute",
       Msg(RTM_DELROUTE, route(AF_INET6, 0, RT_TABLE_UNSPEC))
           .u32(RTA_TABLE, RT_TABLE_MAIN)
           .addr(RTA_GATEWAY, AF_INET6, "fe80::1")
           .u32(RTA_OIF, kPhys),
       true, Kind::route, "IPv6 default route via fe80::1 dev #777777 removed"},
      {"a more specific route",
       Msg(RTM_NEWROUTE, route(AF_INET, 24, RT_TABLE_MAIN)).u32(RTA_OIF, kPhys),
       false,
       {},
       ""},
      {"the client's own table",
       Msg(RTM_NEWROUTE, route(AF_INET, 0, RT_TABLE_UNSPEC))
           .u32(RTA_TABLE, 30324)
           .u32(RTA_OIF, kTun),
       false,
       {},
       ""},
      {"a default route through the TUN in main",
       Msg(RTM_NEWROUTE, route(AF_INET, 0, RT_TABLE_MAIN)).u32(RTA_OIF, kTun),
       false,
       {},
       ""},
      {"another message", Msg(RTM_NEWNEIGH, link(kPhys, 0)), false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Passing kTun makes every message on index 9 a case that must be ignored.
    auto got = platform::ClassifyNetlink(c.msg.b, kTun);
    ASSERT_EQ(got.has_value(), c.change);
    if (!got) continue;
    EXPECT_EQ(got->kind, c.kind);
    // Every case that expects a change is built on kPhys, so ifindex is checked against it instead
    // of being stored per case.
    EXPECT_EQ(got->ifindex, kPhys);
    EXPECT_EQ(got->text, c.text);
  }
}

TEST(NetWatch, MalformedMessagesAreNoChange) {
  Msg good = Msg(RTM_NEWADDR, address(AF_INET, kPhys, RT_SCOPE_UNIVERSE, 24))
                 .addr(IFA_ADDRESS, AF_INET, "192.0.2.7");
  ASSERT_TRUE(platform::ClassifyNetlink(good.b, kTun));
  // Cut anywhere inside, or claiming more than there is: never read past the end.
  for (std::size_t n = 0; n < good.b.size(); ++n) {
    // Tries every prefix of the message, from empty up to one byte short.
    std::vector<std::byte> cut(good.b.begin(), good.b.begin() + static_cast<long>(n));
    auto got = platform::ClassifyNetlink(cut, kTun);
    // Anything shorter than the header plus ifaddrmsg (24 bytes) must be rejected; longer cuts
    // only have to be read without overrunning, and their result is not checked.
    if (n < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
      EXPECT_FALSE(got) << n;
    }
  }
  // An attribute whose length runs past the message ends the attributes.
  Msg bad = good;
  // This byte is the first byte of the first attribute's rta_len, so the attribute now claims more
  // than the 32-byte message holds. The address is dropped, but the message still classifies,
  // leaving nothing before "/24".
  bad.b[NLMSG_LENGTH(sizeof(ifaddrmsg))] = std::byte{0xff};
  auto got = platform::ClassifyNetlink(bad.b, kTun);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "address /24 added on #777777");
}

}  // namespace
