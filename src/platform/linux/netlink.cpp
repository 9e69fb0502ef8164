// Address, routes and policy rules of the TUN interface over rtnetlink
// (libnl-route-3), and its DNS server through systemd-resolved (D-Bus, GIO).
#include <gio/gio.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/addr.h>
#include <netlink/attr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/route.h>
#include <netlink/route/rule.h>
#include <netlink/socket.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/tun.h"

namespace platform {
namespace {

// libnl's negative error numbers as error codes with its own texts.
class NlCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "netlink"; }
  std::string message(int ev) const override { return nl_geterror(ev); }
};

const std::error_category& nlCategory() {
  static const NlCategory c;
  return c;
}

std::error_code nlError(int rc) {
  if (rc >= 0) return {};
  return {-rc, nlCategory()};
}

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
using Sock = std::unique_ptr<nl_sock, Deleter<nl_sock, nl_socket_free>>;
using Addr = std::unique_ptr<nl_addr, Deleter<nl_addr, nl_addr_put>>;
using RAddr = std::unique_ptr<rtnl_addr, Deleter<rtnl_addr, rtnl_addr_put>>;
using Route = std::unique_ptr<rtnl_route, Deleter<rtnl_route, rtnl_route_put>>;
using Rule = std::unique_ptr<rtnl_rule, Deleter<rtnl_rule, rtnl_rule_put>>;
using Cache = std::unique_ptr<nl_cache, Deleter<nl_cache, nl_cache_free>>;
using Msg = std::unique_ptr<nl_msg, Deleter<nl_msg, nlmsg_free>>;

std::error_code connect(Sock& out) {
  Sock s(nl_socket_alloc());
  if (!s) return std::make_error_code(std::errc::not_enough_memory);
  if (int rc = nl_connect(s.get(), NETLINK_ROUTE); rc < 0) return nlError(rc);
  out = std::move(s);
  return {};
}

Addr parseAddr(const std::string& text, int family) {
  nl_addr* a = nullptr;
  if (nl_addr_parse(text.c_str(), family, &a) < 0) return nullptr;
  return Addr(a);
}

constexpr std::uint16_t kDnsPort = 53;

// Whether the kernel has IPv6 and, for a named interface, has it on there.
bool ipv6On(const std::string& ifname = {}) {
  if (::access("/proc/sys/net/ipv6", F_OK) != 0) return false;
  if (ifname.empty()) return true;
  std::FILE* f = std::fopen(("/proc/sys/net/ipv6/conf/" + ifname + "/disable_ipv6").c_str(), "re");
  if (f == nullptr) return true;
  int c = std::fgetc(f);
  std::fclose(f);
  return c != '1';
}

std::string hostPrefix(const boost::asio::ip::address& a) {
  return a.to_string() + (a.is_v4() ? "/32" : "/128");
}

// Sends a rule request with the rule's attributes and, when asked, a
// suppress-prefix-length attribute, which libnl's rule object cannot carry.
std::error_code sendRule(nl_sock* sk, rtnl_rule* rule, bool add,
                         std::optional<std::uint32_t> suppress) {
  nl_msg* raw = nullptr;
  int rc = add ? rtnl_rule_build_add_request(rule, NLM_F_CREATE | NLM_F_EXCL, &raw)
               : rtnl_rule_build_delete_request(rule, 0, &raw);
  if (rc < 0) return nlError(rc);
  Msg msg(raw);
  if (suppress && (rc = nla_put_u32(msg.get(), FRA_SUPPRESS_PREFIXLEN, *suppress)) < 0)
    return nlError(rc);
  if ((rc = nl_send_auto(sk, msg.get())) < 0) return nlError(rc);
  return nlError(nl_wait_for_ack(sk));
}

struct RuleDef {
  int family;
  std::uint32_t prio;
  std::uint8_t action;
  std::uint32_t table;
  std::optional<boost::asio::ip::address> src;
  std::optional<std::uint32_t> suppress;
  std::uint8_t ipproto = 0;  // with dport: only this protocol to this port
  std::uint16_t dport = 0;
};

std::vector<RuleDef> rulesOf(const TunRouting& r) {
  std::vector<RuleDef> out;
  for (const auto& local : {r.localIpv4, r.localIpv6}) {
    if (!local) continue;
    int family = local->is_v4() ? AF_INET : AF_INET6;
    out.push_back({family, r.rulePriority, FR_ACT_TO_TBL, RT_TABLE_MAIN, local, {}});
    // Without a route in the main table the client's own traffic stops
    // here instead of looping back into the TUN.
    out.push_back({family, r.rulePriority + 1, FR_ACT_UNREACHABLE, 0, local, {}});
  }
  for (int family : {AF_INET, AF_INET6}) {
    if (family == AF_INET6 && !ipv6On()) continue;
    // DNS to any address, the resolver on the local network too, goes to
    // the interface: the main table's on-link routes would carry it past.
    for (std::uint8_t proto : {IPPROTO_UDP, IPPROTO_TCP}) {
      out.push_back({family, r.rulePriority + 2, FR_ACT_TO_TBL, r.table, {}, {}, proto, kDnsPort});
    }
    // Routes of the main table more specific than a default route keep
    // winning, as they would against a default route of a lower metric.
    out.push_back({family, r.rulePriority + 3, FR_ACT_TO_TBL, RT_TABLE_MAIN, {}, 0});
    out.push_back({family, r.rulePriority + 4, FR_ACT_TO_TBL, r.table, {}, {}});
  }
  return out;
}

// Rules an earlier version left at the same priorities, removed with ours.
std::vector<RuleDef> formerRulesOf(const TunRouting& r) {
  return {{AF_INET, r.rulePriority + 2, FR_ACT_TO_TBL, RT_TABLE_MAIN, {}, 0},
          {AF_INET, r.rulePriority + 3, FR_ACT_TO_TBL, r.table, {}, {}}};
}

Rule makeRule(const RuleDef& s, bool withDetails) {
  Rule rule(rtnl_rule_alloc());
  if (!rule) return nullptr;
  rtnl_rule_set_family(rule.get(), s.family);
  rtnl_rule_set_prio(rule.get(), s.prio);
  if (!withDetails) return rule;
  rtnl_rule_set_action(rule.get(), s.action);
  if (s.action == FR_ACT_TO_TBL) rtnl_rule_set_table(rule.get(), s.table);
  if (s.src) {
    auto a = parseAddr(hostPrefix(*s.src), s.family);
    if (!a || rtnl_rule_set_src(rule.get(), a.get()) < 0) return nullptr;
  }
  if (s.dport != 0) {
    if (rtnl_rule_set_ipproto(rule.get(), s.ipproto) < 0 ||
        rtnl_rule_set_dport(rule.get(), s.dport) < 0)
      return nullptr;
  }
  return rule;
}

// Deletes every copy of the rule (an earlier run may have left several).
// The kernel matches a delete request on the attributes it carries: the
// priority, action, table, source and suppressed prefix length of our own
// rule, so rules of other owners at the same priority stay.
void deleteCopies(nl_sock* sk, const RuleDef& s) {
  for (int i = 0; i < 64; ++i) {
    auto rule = makeRule(s, true);
    if (!rule || sendRule(sk, rule.get(), false, s.suppress)) return;
  }
}

}  // namespace

std::error_code SetInterfaceAddress4(const TunRouting& r) {
  Sock sk;
  if (auto ec = connect(sk)) return ec;
  nl_cache* raw = nullptr;
  if (int rc = rtnl_addr_alloc_cache(sk.get(), &raw); rc < 0) return nlError(rc);
  Cache cache(raw);
  std::vector<RAddr> old;
  for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
    auto* a = reinterpret_cast<rtnl_addr*>(o);
    if (rtnl_addr_get_ifindex(a) == r.ifindex && rtnl_addr_get_family(a) == AF_INET) {
      nl_object_get(o);
      old.emplace_back(a);
    }
  }
  for (auto& a : old) rtnl_addr_delete(sk.get(), a.get(), 0);

  RAddr addr(rtnl_addr_alloc());
  auto local = parseAddr(r.address.to_string() + "/" + std::to_string(r.prefixLength), AF_INET);
  if (!addr || !local) return std::make_error_code(std::errc::invalid_argument);
  rtnl_addr_set_ifindex(addr.get(), r.ifindex);
  rtnl_addr_set_family(addr.get(), AF_INET);
  if (int rc = rtnl_addr_set_local(addr.get(), local.get()); rc < 0) return nlError(rc);
  rtnl_addr_set_prefixlen(addr.get(), r.prefixLength);
  return nlError(rtnl_addr_add(sk.get(), addr.get(), NLM_F_REPLACE));
}

namespace {

std::error_code addDefaultRoute(nl_sock* sk, const TunRouting& r, int family) {
  Route route(rtnl_route_alloc());
  auto dst = parseAddr(family == AF_INET ? "0.0.0.0/0" : "::/0", family);
  rtnl_nexthop* nh = rtnl_route_nh_alloc();
  if (!route || !dst || !nh) {
    if (nh) rtnl_route_nh_free(nh);
    return std::make_error_code(std::errc::not_enough_memory);
  }
  rtnl_route_set_family(route.get(), family);
  rtnl_route_set_table(route.get(), r.table);
  rtnl_route_set_priority(route.get(), r.metric);
  rtnl_route_set_scope(route.get(), RT_SCOPE_LINK);
  rtnl_route_set_protocol(route.get(), RTPROT_STATIC);
  if (int rc = rtnl_route_set_dst(route.get(), dst.get()); rc < 0) {
    rtnl_route_nh_free(nh);
    return nlError(rc);
  }
  rtnl_route_nh_set_ifindex(nh, r.ifindex);
  rtnl_route_add_nexthop(route.get(), nh);  // the route owns it now
  return nlError(rtnl_route_add(sk, route.get(), NLM_F_CREATE | NLM_F_REPLACE));
}

}  // namespace

std::error_code AddDefaultRoute(const TunRouting& r) {
  Sock sk;
  if (auto ec = connect(sk)) return ec;
  auto ec = addDefaultRoute(sk.get(), r, AF_INET);
  // IPv6 may be off on the machine or the interface: then there is nothing
  // of it to capture.
  if (ipv6On(r.ifname)) {
    auto ec6 = addDefaultRoute(sk.get(), r, AF_INET6);
    if (!ec) ec = ec6;
  }
  return ec;
}

std::error_code FlushRouteTable(const TunRouting& r) {
  Sock sk;
  if (auto ec = connect(sk)) return ec;
  nl_cache* raw = nullptr;
  if (int rc = rtnl_route_alloc_cache(sk.get(), AF_UNSPEC, 0, &raw); rc < 0) return nlError(rc);
  Cache cache(raw);
  std::error_code first;
  for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
    auto* route = reinterpret_cast<rtnl_route*>(o);
    // Only the default route we install: other routes in the table are not
    // ours to remove.
    nl_addr* dst = rtnl_route_get_dst(route);
    const int family = rtnl_route_get_family(route);
    if (rtnl_route_get_table(route) != r.table || (family != AF_INET && family != AF_INET6) ||
        rtnl_route_get_priority(route) != r.metric || dst == nullptr ||
        nl_addr_get_prefixlen(dst) != 0) {
      continue;
    }
    auto ec = nlError(rtnl_route_delete(sk.get(), route, 0));
    if (ec && !first) first = ec;
  }
  return first;
}

std::error_code AddPolicyRules(const TunRouting& r) {
  Sock sk;
  if (auto ec = connect(sk)) return ec;
  const auto defs = rulesOf(r);
  for (const auto& s : formerRulesOf(r)) deleteCopies(sk.get(), s);
  for (const auto& s : defs) deleteCopies(sk.get(), s);
  std::error_code first;
  for (const auto& s : defs) {
    auto rule = makeRule(s, true);
    auto ec = rule ? sendRule(sk.get(), rule.get(), true, s.suppress)
                   : std::make_error_code(std::errc::invalid_argument);
    if (ec && !first) first = ec;
  }
  return first;
}

std::error_code RemovePolicyRules(const TunRouting& r) {
  Sock sk;
  if (auto ec = connect(sk)) return ec;
  std::error_code first;
  for (const auto& s : rulesOf(r)) {
    auto rule = makeRule(s, true);
    auto ec = rule ? sendRule(sk.get(), rule.get(), false, s.suppress)
                   : std::make_error_code(std::errc::invalid_argument);
    if (ec && !first) first = ec;
  }
  return first;
}

std::error_code AddInterfaceAddress(int ifindex, const boost::asio::ip::address& address,
                                    int prefixLength) {
  Sock sk;
  if (auto ec = connect(sk)) return ec;
  const int family = address.is_v4() ? AF_INET : AF_INET6;
  RAddr addr(rtnl_addr_alloc());
  auto local = parseAddr(address.to_string() + "/" + std::to_string(prefixLength), family);
  if (!addr || !local) return std::make_error_code(std::errc::invalid_argument);
  rtnl_addr_set_ifindex(addr.get(), ifindex);
  rtnl_addr_set_family(addr.get(), family);
  if (int rc = rtnl_addr_set_local(addr.get(), local.get()); rc < 0) return nlError(rc);
  rtnl_addr_set_prefixlen(addr.get(), prefixLength);
  if (family == AF_INET6) rtnl_addr_set_flags(addr.get(), IFA_F_NODAD);
  return nlError(rtnl_addr_add(sk.get(), addr.get(), NLM_F_REPLACE));
}

std::error_code AddInterfaceRoute(int ifindex, const boost::asio::ip::address& prefix,
                                  int prefixLength) {
  Sock sk;
  if (auto ec = connect(sk)) return ec;
  const int family = prefix.is_v4() ? AF_INET : AF_INET6;
  Route route(rtnl_route_alloc());
  auto dst = parseAddr(prefix.to_string() + "/" + std::to_string(prefixLength), family);
  rtnl_nexthop* nh = rtnl_route_nh_alloc();
  if (!route || !dst || !nh) {
    if (nh) rtnl_route_nh_free(nh);
    return std::make_error_code(std::errc::not_enough_memory);
  }
  rtnl_route_set_family(route.get(), family);
  rtnl_route_set_table(route.get(), RT_TABLE_MAIN);
  rtnl_route_set_scope(route.get(), RT_SCOPE_LINK);
  rtnl_route_set_protocol(route.get(), RTPROT_STATIC);
  if (int rc = rtnl_route_set_dst(route.get(), dst.get()); rc < 0) {
    rtnl_route_nh_free(nh);
    return nlError(rc);
  }
  rtnl_route_nh_set_ifindex(nh, ifindex);
  rtnl_route_add_nexthop(route.get(), nh);
  return nlError(rtnl_route_add(sk.get(), route.get(), NLM_F_CREATE | NLM_F_REPLACE));
}

bool IsPermissionError(const std::error_code& ec) {
  if (ec.category() == nlCategory()) return ec.value() == NLE_PERM || ec.value() == NLE_NOACCESS;
  return ec == std::errc::operation_not_permitted || ec == std::errc::permission_denied;
}

namespace {

// One call of systemd-resolved's manager on the bus at `busAddress` (empty:
// the system bus). Takes the floating `params`.
std::error_code callResolved(const std::string& busAddress, const char* method, GVariant* params) {
  GError* err = nullptr;
  // From this process: resolved grants link changes to a caller holding
  // CAP_NET_ADMIN, the one privilege TUN mode has; a helper program would
  // not hold it. No interactive authorisation is asked for, so nobody is
  // prompted.
  GDBusConnection* bus =
      busAddress.empty()
          ? g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err)
          : g_dbus_connection_new_for_address_sync(
                busAddress.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    g_variant_unref(g_variant_ref_sink(params));
    return std::make_error_code(std::errc::not_connected);
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                                  "org.freedesktop.resolve1.Manager", method, params, nullptr,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &err);
  std::error_code ec;
  if (reply) {
    g_variant_unref(reply);
  } else {
    // Refusals read as the missing privilege they are; anything else as a
    // failed exchange.
    gchar* remote = err ? g_dbus_error_get_remote_error(err) : nullptr;
    std::string name = remote ? remote : "";
    g_free(remote);
    if (name == "org.freedesktop.DBus.Error.AccessDenied" ||
        name == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired") {
      ec = std::make_error_code(std::errc::operation_not_permitted);
    } else {
      ec = std::make_error_code(std::errc::io_error);
    }
  }
  if (err) g_error_free(err);
  g_object_unref(bus);
  return ec;
}

bool resolvedRuns() { return ::access("/run/systemd/resolve", F_OK) == 0; }

}  // namespace

std::error_code SetInterfaceDnsOn(const std::string& busAddress, int ifindex,
                                  const std::string& server) {
  boost::system::error_code pe;
  auto addr = boost::asio::ip::make_address(server, pe);
  if (pe || ifindex <= 0) return std::make_error_code(std::errc::invalid_argument);
  std::vector<std::uint8_t> bytes;
  int family = AF_INET;
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    bytes.assign(b.begin(), b.end());
  } else {
    auto b = addr.to_v6().to_bytes();
    bytes.assign(b.begin(), b.end());
    family = AF_INET6;
  }
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iay)"));
  g_variant_builder_add_value(
      &list, g_variant_new("(i@ay)", family,
                           g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(),
                                                     bytes.size(), sizeof(std::uint8_t))));
  if (auto ec = callResolved(busAddress, "SetLinkDNS", g_variant_new("(ia(iay))", ifindex, &list)))
    return ec;
  // The routing domain "~.": every name goes to this link's server, none to
  // the physical links' (which would answer past the interface).
  GVariantBuilder domains;
  g_variant_builder_init(&domains, G_VARIANT_TYPE("a(sb)"));
  g_variant_builder_add(&domains, "(sb)", ".", TRUE);
  return callResolved(busAddress, "SetLinkDomains", g_variant_new("(ia(sb))", ifindex, &domains));
}

std::error_code RevertInterfaceDnsOn(const std::string& busAddress, int ifindex) {
  if (ifindex <= 0) return std::make_error_code(std::errc::invalid_argument);
  return callResolved(busAddress, "RevertLink", g_variant_new("(i)", ifindex));
}

std::error_code RevertInterfaceDns(int ifindex) {
  if (!resolvedRuns()) return std::make_error_code(std::errc::not_supported);
  return RevertInterfaceDnsOn({}, ifindex);
}

std::error_code SetInterfaceDns(const std::string& ifname, const std::string& server) {
  if (!resolvedRuns()) return std::make_error_code(std::errc::not_supported);
  unsigned index = ::if_nametoindex(ifname.c_str());
  if (index == 0) return {errno, std::system_category()};
  return SetInterfaceDnsOn({}, static_cast<int>(index), server);
}

}  // namespace platform
