// The Cloudflare edge: its ranges, the serving list of fast addresses, probe
// cycles and connection handout.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <system_error>
#include <utility>

#include "core/conn.h"

namespace cdnIp {
class Provider;
}

namespace cloudflare {

// Loads the provider: parses the range text, reads the cache file of
// `dataDir`, checks the best cached address and starts a probe cycle in the
// background when fewer than 3 addresses are served.
boost::asio::awaitable<void> InitEnv(std::string rangeText, int workers, std::string dataDir);

// Slots of the serving list when there are any, else the addresses found by
// the running cycle.
int GetCacheIplen();

// Runs one probe cycle, unless one already runs.
boost::asio::awaitable<void> InitCacheIp();

// A TCP connection to `port` of a served edge address. Gives up with the error
// of the n-th failed attempt, at once on an "unreachable" error, and with the
// end-of-stream error when nothing (more) can be tried.
boost::asio::awaitable<std::pair<std::error_code, core::ConnPtr>> GetCdnConn(std::string port,
                                                                             int n);

// The process-wide provider, for diagnostics and tests.
cdnIp::Provider& Instance();

}  // namespace cloudflare
