// Built-in settings of the client, overridable by settings.json in the data
// directory (for self-hosted services and the demo).
#pragma once

#include <memory>
#include <string>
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
  std::vector<std::string> DnsGroupB = {
      "0https://1.12.12.12/dns-query", "0https://120.53.53.53/dns-query",
      "0https://119.29.29.29/dns-query"};
  // A large domestic web portal whose lookup times the DNS servers.
  std::string DnsProbeName = "www.qq.com";
};

// Reads `dir`/settings.json over the built-in values. A missing file means the
// built-in values; an unreadable or malformed file, or a key with a value of
// the wrong type, is logged and the affected keys keep their built-in values.
Settings LoadSettings(const std::string& dir);

// The settings in force for this process.
std::shared_ptr<const Settings> CurrentSettings();
void SetCurrentSettings(Settings s);

}  // namespace util
