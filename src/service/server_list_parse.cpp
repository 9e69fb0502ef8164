// The server list's text and the server URLs in it: outside input, kept
// apart from the requests (whose file holds coroutines) so that the fuzzer
// can instrument them.
#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "dialer/dialer.h"
#include "service/server_list.h"

namespace service {

// Parsing without exceptions: malformed text, or a top level that is not an array, gives none,
// while an array without objects gives an empty list.
std::optional<std::vector<ServerEntry>> ParseServerList(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::vector<ServerEntry> out;
  // A member counts only when present and a string; numbers or null read as empty.
  auto member = [](const nlohmann::json& o, const char* name) {
    auto it = o.find(name);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const auto& e : j) {
    if (!e.is_object()) continue;
    out.push_back({member(e, "id"), member(e, "name"), member(e, "url"), member(e, "host"),
                   member(e, "cdn")});
  }
  return out;
}

bool ServerHostPort(std::string_view url, std::string& host, std::string& port) {
  std::string scheme = "https";
  if (auto sep = url.find("://"); sep != std::string_view::npos) {
    scheme.assign(url.substr(0, sep));
    url.remove_prefix(sep + 3);
  }
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  std::string h, p;
  if (authority.empty()) return false;
  // A fully bracketed authority is a bare IPv6 host with the default port. An unbracketed
  // authority with two or more colons is taken whole as the host.
  if (authority.front() == '[' && authority.back() == ']') {
    h.assign(authority.substr(1, authority.size() - 2));
  } else if (authority.front() == '[' || std::count(authority.begin(), authority.end(), ':') == 1) {
    if (dialer::SplitHostPort(authority, h, p)) return false;
  } else {
    h.assign(authority);
  }
  // A port containing any non-digit, such as "80a", rejects the URL; an empty port gets the
  // scheme's default.
  if (h.empty() || p.find_first_not_of("0123456789") != std::string::npos) return false;
  if (p.empty()) p = scheme == "http" || scheme == "ws" ? "80" : "443";
  host = std::move(h);
  port = std::move(p);
  return true;
}

}  // namespace service
