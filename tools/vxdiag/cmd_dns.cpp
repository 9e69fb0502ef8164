// dns: one query over one transport. resolve: the client's resolver.
#include <unistd.h>

#include "dns/message.h"
#include "dns/query.h"
#include "dns/resolver.h"
#include "rules/china.h"
#include "util/log.h"
#include "util/process_info.h"
#include "util/settings.h"
#include "vxdiag.h"

namespace {

namespace asio = boost::asio;

// Accepts the names A, AAAA and CNAME, or a decimal number below 65536. "28" gives 28, while
// "65536", "-1" and "" give nullopt. A digit string too long for unsigned long makes std::stoul
// throw.
std::optional<std::uint16_t> typeOf(const std::string& t) {
  if (t == "A") return dnsq::kTypeA;
  if (t == "AAAA") return dnsq::kTypeAAAA;
  if (t == "CNAME") return dnsq::kTypeCNAME;
  if (!t.empty() && t.find_first_not_of("0123456789") == std::string::npos &&
      std::stoul(t) < 65536) {
    return static_cast<std::uint16_t>(std::stoul(t));
  }
  return std::nullopt;
}

// The command needs --via, --server and exactly two positional arguments, the name and then the
// type.
int dns(const std::vector<std::string>& args) {
  util::SetLogFd(STDERR_FILENO);
  vxdiag::Options opt(args);
  auto via = opt.Get("via"), server = opt.Get("server");
  if (!via || !server || opt.Positional().size() != 2) {
    return vxdiag::Fail("usage: vxdiag dns --via udp|tls|https|h3 --server SERVER NAME TYPE");
  }
  auto type = typeOf(opt.Positional()[1]);
  if (!type) return vxdiag::Fail("unknown record type: " + opt.Positional()[1]);
  const std::string& name = opt.Positional()[0];
  auto ctx = core::Context::Background();
  dnsq::QueryResult r;
  // The transport is chosen by an exact match on --via. Any other value fails before a query is
  // sent.
  if (*via == "udp") {
    r = vxdiag::Run(dnsq::QueryByUdp(ctx, *server, name, *type));
  } else if (*via == "tls") {
    r = vxdiag::Run(dnsq::QueryByTls(ctx, *server, name, *type));
  } else if (*via == "https") {
    r = vxdiag::Run(dnsq::QueryByHttps(ctx, *server, name, *type));
  } else if (*via == "h3") {
    r = vxdiag::Run(dnsq::QueryByH3(ctx, *server, name, *type));
  } else {
    return vxdiag::Fail("unknown transport: " + *via);
  }
  // On success only the answers are printed. On failure the result's error message is printed
  // instead.
  if (r.ec) return vxdiag::Fail(r.ec.message());
  vxdiag::Emit(util::Json{{"answers", r.answers}});
  return 0;
}
VXDIAG_COMMAND("dns", dns, "dns --via udp|tls|https|h3 --server SERVER NAME TYPE");

// The domestic tables from the data directory's files only: a diagnostic
// downloads nothing.
asio::awaitable<void> loadTables() {
  // This fetcher refuses every download with operation_not_permitted, so initChinaCidrs is left
  // with the local files alone.
  rules::ChinaFetcher none = [](std::string) -> asio::awaitable<rules::FetchResult> {
    co_return rules::FetchResult{std::make_error_code(std::errc::operation_not_permitted),
                                 "not downloading", ""};
  };
  co_await rules::initChinaCidrs(none, "");
}

// The steps run in this order: data directory and settings, then the domestic tables, then hosts,
// then the DNS servers. Every name is looked up even after one of them fails.
int resolve(const std::vector<std::string>& args) {
  util::SetLogFd(STDERR_FILENO);
  vxdiag::Options opt(args);
  auto dir = opt.Get("data-dir");
  if (!dir || opt.Positional().empty()) {
    return vxdiag::Fail("usage: vxdiag resolve --data-dir DIR [--server ENTRY]... NAME...");
  }
  // Settings must be current before initDns reads their DNS groups and probe name.
  util::SetDataDir(*dir);
  util::SetCurrentSettings(util::LoadSettings(*dir));
  vxdiag::Run(loadTables());
  auto& r = resolver::Default();
  r.initEnv("/etc/hosts");
  // A --server value replaces the server list with that single entry and skips initDns.
  if (auto server = opt.Get("server")) {
    r.SetDnsServers({*server});
  } else {
    auto s = util::CurrentSettings();
    vxdiag::Run(r.initDns(s->DnsGroupA, s->DnsGroupB, s->DnsProbeName));
  }
  // The servers are printed before any lookup, so the output shows which servers answered the
  // names that follow.
  vxdiag::Emit(util::Json{{"dns_servers", r.DnsServers()}});
  int status = 0;
  for (const auto& name : opt.Positional()) {
    auto h = vxdiag::Run(r.GetIpByHost(name));
    if (!h) {
      vxdiag::Emit(util::Json{{"name", name}, {"ok", false}, {"error", "no address"}});
      status = 1;
      continue;
    }
    // Each address is printed with its class C, and the set's Min and Max go on the same line.
    auto set = h->Get();
    util::Json ips = util::Json::array();
    for (const auto& ip : set->Ips)
      ips.push_back(util::Json{{"ip", ip.ip.to_string()}, {"class", ip.C}});
    vxdiag::Emit(util::Json{{"name", name}, {"ips", ips}, {"min", set->Min}, {"max", set->Max}});
  }
  // The exit status is 0 only when every name resolved to some address.
  return status;
}
VXDIAG_COMMAND("resolve", resolve, "resolve --data-dir DIR [--server ENTRY] NAME...");

}  // namespace
