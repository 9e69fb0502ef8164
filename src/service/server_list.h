// The server list (from the service, else from server.cache), the login
// probe of one server, and the small probes the page and the start-up use.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/account.h"
#include "tls/methods.h"

namespace service {

// The entries of a server list text: a JSON array of objects whose text
// members "id", "name", "url", "host", "cdn" fill the five fields (missing
// or non-text members read as empty, other elements are skipped). None when
// the text is not a JSON array.
std::optional<std::vector<ServerEntry>> ParseServerList(std::string_view text);

// The server list text from the service, stored in server.cache; on any
// failure before decryption, the cached list. Empty when there is none.
boost::asio::awaitable<std::string> LoadServerlist(std::string version,
                                                   AccountDeps deps = AccountDeps::Default());
// The list stored by the last successful LoadServerlist, or empty.
std::string loadServerCache();

// How the probes reach servers.
struct ProbeDeps {
  AccountTimes times;
  const tlsconn::Methods* methods = &tlsconn::DefaultMethods();
  std::function<boost::asio::awaitable<tlsconn::ConnResult>(core::ContextPtr, std::string addr,
                                                            std::chrono::steady_clock::duration)>
      dial;  // default: dialer::DialTcpByAddr
};

// The host and port of a server URL; a URL without a port gets its scheme's
// default (80 for http and ws, else 443). False when there is no host.
bool ServerHostPort(std::string_view url, std::string& host, std::string& port);

// Asks the server whether it accepts the account: "ok" when it does, else
// its answer or the error text. One request over a connection of the
// server's kind, in the protocol ALPN chose, 15 s in all; the connection is
// closed in every case.
boost::asio::awaitable<std::string> LoginServer(std::string Id, std::string Name, std::string Url,
                                                std::string Host, std::string Cdn,
                                                ProbeDeps deps = {});

// TCP connection time to a server in whole milliseconds, or -1.
boost::asio::awaitable<std::int64_t> GetLatency(ServerEntry server, ProbeDeps deps = {});

// The local address the system picks towards the Internet, or "fail".
std::string GetGateWay(bool ipv4);

}  // namespace service
