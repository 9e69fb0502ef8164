/*
 * Checks page-server requests before anything is served. The Host header must name the bound
 * address or localhost with the bound port, an Origin, when present, must be the page's own URL,
 * and the access key must come as the query's "k" parameter or as the page-key cookie. Names are
 * compared ASCII case-insensitively; the key is compared exactly and without an early exit.
 */
#include <algorithm>
#include <string>
#include <string_view>

#include "app/page_server.h"

namespace app {
namespace {

// Only ASCII letters are folded; every other byte must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string hostPart(const std::string& host) {
  // IPv6 literals are bracketed as in URLs, e.g. "::1" becomes "[::1]".
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

std::string PageUrl(const std::string& host, unsigned short port) {
  return "http://" + hostPart(host) + ":" + std::to_string(port);
}

bool HostAllowed(std::string_view hostHeader, const std::string& host, unsigned short port) {
  std::string p = ":" + std::to_string(port);
  return iequals(hostHeader, hostPart(host) + p) || iequals(hostHeader, "localhost" + p);
}

bool OriginAllowed(std::string_view origin, const std::string& host, unsigned short port) {
  // A request with no Origin passes this check.
  if (origin.empty()) return true;
  return iequals(origin, PageUrl(host, port)) || iequals(origin, PageUrl("localhost", port));
}

namespace {

// Takes as long for a wrong key as for the right one of the same length.
bool sameKey(std::string_view a, std::string_view key) {
  // An empty key never matches, so a server without a key admits no one.
  if (key.empty() || a.size() != key.size()) return false;
  unsigned char diff = 0;
  // The OR of the byte differences stays zero only when every byte is equal; all bytes are visited
  // either way.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ key[i]);
  return diff == 0;
}

// Each "name=value" of a list separated by `sep` (and spaces after it).
template <typename F>
bool anyPair(std::string_view list, char sep, F&& f) {
  while (!list.empty()) {
    std::string_view part = list.substr(0, list.find(sep));
    // min covers the last part, which has no separator after it: the whole remainder is removed.
    list.remove_prefix(std::min(list.size(), part.size() + 1));
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    // Parts without '=' are skipped; the first pair f accepts ends the scan.
    if (eq != std::string_view::npos && f(part.substr(0, eq), part.substr(eq + 1))) return true;
  }
  return false;
}

}  // namespace

bool KeyAllowed(std::string_view target, std::string_view cookieHeader, std::string_view key) {
  auto q = target.find('?');
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    // A fragment after the query is not part of any value.
    query = query.substr(0, query.find('#'));
    if (anyPair(query, '&',
                [&](auto name, auto value) { return name == "k" && sameKey(value, key); })) {
      return true;
    }
  }
  return anyPair(cookieHeader, ';', [&](auto name, auto value) {
    return name == kPageKeyCookie && sameKey(value, key);
  });
}

}  // namespace app
