// The client's own resolver: the hosts file, a process-wide cache, and the
// two fastest domestic DNS servers; every address classed domestic or not.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/async_mutex.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/published.h"
#include "core/times.h"
#include "dns/query.h"
#include "rules/shared_map.h"

namespace resolver {

namespace asio = boost::asio;

struct hostIp {
  asio::ip::address ip;
  std::uint8_t C = 0;  // address class
};

// Ips, Min and Max of one lookup, published together.
struct IpSet {
  std::vector<hostIp> Ips;
  std::uint8_t Min = 0;
  std::uint8_t Max = 0;
};

// The answer for one name, shared between the cache and its readers.
class HostIps {
 public:
  std::shared_ptr<const IpSet> Get() const { return ips_.Load(); }
  void Set(IpSet s) { ips_.Store(std::move(s)); }

  core::AsyncMutex l;              // serialises lookups of this name
  std::atomic<std::int64_t> T{0};  // last lookup (Unix seconds); -1 from the hosts file

 private:
  core::Published<IpSet> ips_;
};
using HostIpsPtr = std::shared_ptr<HostIps>;

// A record of these addresses with their classes; T = 0, not cached.
HostIpsPtr newHostIp(const std::vector<asio::ip::address>& ips);
IpSet classify(const std::vector<asio::ip::address>& ips);

// One query of one server entry: its first character picks the transport
// ("0" HTTPS, "1" TLS, "2" UDP, "3" HTTP/3), the rest is its server.
using QueryFn = std::function<asio::awaitable<dnsq::QueryResult>(
    core::ContextPtr ctx, std::string server, std::string name, std::uint16_t type)>;
struct Transports {
  QueryFn https, tls, udp, h3;
  static Transports Default();
};

struct Times {
  dnsq::QueryTimes query;                   // QueryTimeout
  std::chrono::seconds negativeMemory{30};  // a failed name is asked again after
  int attempts = 20;                        // per server and lookup, on time-outs
  std::chrono::steady_clock::duration slowServer = std::chrono::seconds(3600);  // "no answer"
};

class Resolver {
 public:
  // Background tasks run on `ex`.
  Resolver(asio::any_io_executor ex, Transports t = Transports::Default(), Times times = {},
           core::WallClock clock = core::SystemNow);

  // Addresses of a name: literal, hosts file, cache, else the DNS servers.
  asio::awaitable<HostIpsPtr> GetIpByHost(std::string host);
  // The part of GetIpByHost that needs no exchange: the record when the name
  // is a literal, in the hosts file or cached with addresses (offering
  // domestic names for refresh), else null with the cache record in `rec`.
  HostIpsPtr LookupCached(const std::string& host, HostIpsPtr& rec);

  // Chooses the DNS server list by racing the two groups of candidates.
  asio::awaitable<void> initDns(std::vector<std::string> groupA, std::vector<std::string> groupB,
                                std::string probeName);
  // The refresh task: keeps domestic names fresh. Runs until the process ends.
  asio::awaitable<void> updateDnsSync();
  // Ends updateDnsSync once the refresh under way, if any, is done (for a
  // resolver that does not live as long as the process).
  void StopRefresh() { refresh_->close(); }
  // Reads a hosts file (the system's is /etc/hosts).
  void initEnv(const std::string& path = "/etc/hosts");

  asio::awaitable<std::optional<std::vector<asio::ip::address>>> getIpsByHost(std::string host);
  asio::awaitable<std::optional<std::vector<std::string>>> getDnsResultFromDnsServer(
      std::string name, std::uint16_t type);
  asio::awaitable<dnsq::QueryResult> getDnsResultFromServer(core::ContextPtr ctx, std::string entry,
                                                            std::string name, std::uint16_t type);
  asio::awaitable<std::string> getDnsServer(std::vector<std::string> candidates,
                                            std::string probeName);

  std::vector<std::string> DnsServers() const { return *servers_.Load(); }
  void SetDnsServers(std::vector<std::string> list) { servers_.Store(std::move(list)); }
  std::shared_ptr<const std::map<std::string, HostIpsPtr>> HostsMap() const {
    return hosts_.Load();
  }
  // The cache record of a name, if any (for diagnostics and tests).
  HostIpsPtr Cached(const std::string& host) const;

 private:
  asio::awaitable<void> queryTask(core::ContextPtr ctx, std::string entry, std::string name,
                                  std::uint16_t type,
                                  std::shared_ptr<core::Channel<std::vector<std::string>>> out);
  asio::awaitable<std::chrono::steady_clock::duration> getDnsTtl(core::ContextPtr ctx,
                                                                 std::string candidate,
                                                                 std::string probeName);
  std::int64_t now() const;

  asio::any_io_executor ex_;
  Transports transports_;
  Times times_;
  core::WallClock clock_;
  rules::sharedMap<HostIpsPtr> cache_;
  core::Published<std::map<std::string, HostIpsPtr>> hosts_;
  core::Published<std::vector<std::string>> servers_;
  std::shared_ptr<core::Channel<std::pair<std::string, HostIpsPtr>>> refresh_;
};

// The names of a hosts file's text, each mapped to its record (T = -1);
// "localhost add:" is logged for each name.
std::map<std::string, HostIpsPtr> ParseHosts(std::string_view text);

// The process's resolver.
Resolver& Default();

}  // namespace resolver
