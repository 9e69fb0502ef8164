// Built-in settings of the client, overridable by settings.json in the data
// directory (for self-hosted services and the demo).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace util {

struct Settings {
  // The service's own domain; connections to it always go through the edge.
  std::string ServiceDomain = "voxtera.example";
  // The initial API base URL: scheme, host, optional port and a final "/".
  std::string ApiBaseUrl = "https://api.voxtera.example/";
  // The update mirror on a CloudFront distribution.
  std::string CloudFrontMirror = "https://d1voxtera.cloudfront.net/";
  // The domain under which CloudFront names its distributions.
  std::string CloudFrontDomain = "cloudfront.net";
  // The name whose CNAME record encodes a base URL when no mirror answers.
  std::string DiscoveryHost = "dns.voxtera.example";
  // Removed from a discovered CNAME target (six characters, leading ".").
  std::string MarkerSuffix = ".vxcdn";
  std::string SupportEmail = "support@voxtera.example";
  // Candidate DNS servers of the two domestic groups that the resolver races
  // ("0" DNS over HTTPS, "3" DNS over HTTP/3, then the URL).
  std::vector<std::string> DnsGroupA = {
      "0https://223.5.5.5/dns-query", "0https://223.6.6.6/dns-query",
      "3https://223.5.5.5/dns-query", "3https://223.6.6.6/dns-query"};
  std::vector<std::string> DnsGroupB = {"0https://1.12.12.12/dns-query",
                                        "0https://120.53.53.53/dns-query",
                                        "0https://119.29.29.29/dns-query"};
  // A large domestic web portal whose lookup times the DNS servers.
  std::string DnsProbeName = "www.qq.com";
  // The public resolvers asked at once when the service's host must be
  // discovered: addresses or host names (with an optional path prefix).
  std::vector<std::string> DohResolvers = {
      "9.9.9.10",           "149.112.112.10",     "9.9.9.9",
      "149.112.112.9",      "149.112.112.112",    "9.9.9.11",
      "149.112.112.11",     "94.140.14.14",       "94.140.15.15",
      "94.140.14.140",      "94.140.14.141",      "94.140.14.15",
      "94.140.15.16",       "101.101.101.101",    "101.102.103.104",
      "185.228.168.168",    "185.228.168.10",     "185.228.168.169",
      "185.228.168.9",      "185.228.169.9",      "77.88.8.8",
      "77.88.8.1",          "77.88.8.88",         "77.88.8.2",
      "77.88.8.7",          "77.88.8.3",          "208.67.222.123",
      "208.67.220.123",     "208.67.220.220",     "208.67.220.222",
      "208.67.222.222",     "208.67.222.220",     "45.11.45.11",
      "185.222.222.222",    "76.76.2.0",          "76.76.2.1",
      "76.76.2.2",          "76.76.2.3",          "freedns.controld.com/p0",
      "45.76.64.64",        "public.dns.iij.jp",  "doh-ch.blahdns.com",
      "doh-jp.blahdns.com", "doh-sg.blahdns.com", "doh-de.blahdns.com",
      "doh-fi.blahdns.com", "dns.nextdns.io"};
  // TUN mode: the interface MTU (the largest lets the kernel hand over whole
  // 64 KiB segments), and whether TCP is terminated by the kernel's own TCP
  // (false: by the user-space stack, slower).
  std::uint32_t TunMtu = 65535;
  bool TunKernelTcp = true;
  // The local proxy: whether machines of the private network may use it
  // (false: it listens on loopback only), and the username and password it
  // asks of every client not on loopback when both are set. The password
  // may be stored protected for this user ("vxp1:...", made by
  // `vxdiag protect --purpose ProxyPassword`).
  bool AllowLan = true;
  std::string ProxyUser;
  std::string ProxyPassword;
  // TUN mode's kill switch: while no tunnel can be reached, captured traffic
  // whose route would use the tunnel is refused instead of going direct.
  // Switched from the tray ("断网保护"); read per connection, so a change
  // applies to the next one at once.
  bool KillSwitch = false;
};

// Reads `dir`/settings.json over the built-in values. A missing file means the
// built-in values; an unreadable or malformed file, or a key with a value of
// the wrong type, is logged and the affected keys keep their built-in values.
Settings LoadSettings(const std::string& dir);

// The settings in force for this process.
std::shared_ptr<const Settings> CurrentSettings();
void SetCurrentSettings(Settings s);

// Sets KillSwitch in force now and in `dir`/settings.json, keeping the
// file's other keys. The setting applies even when the file cannot be
// written (then for this run only; the error is returned). A file that is
// not a JSON object is left as it is.
std::error_code StoreKillSwitch(const std::string& dir, bool on);

}  // namespace util
