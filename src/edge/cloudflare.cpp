/*
 * Forwards each cloudflare function to one process-wide Provider of kind cloudflare, which
 * Instance creates on the first call and every later call shares.
 */
#include "edge/cloudflare.h"

#include "edge/provider.h"

namespace cloudflare {

cdnIp::Provider& Instance() {
  // Never destroyed: cycles and handouts may run while static destructors do.
  static auto* p = [] {
    // Only the kind is set; probe, both dialers, clock, random source and executor keep their
    // defaults.
    cdnIp::ProviderOptions opts;
    opts.kind = cdnIp::Kind::cloudflare;
    return new cdnIp::Provider(std::move(opts));
  }();
  return *p;
}

int GetCacheIplen() { return Instance().GetCacheIplen(); }

boost::asio::awaitable<void> InitCacheIp() { return Instance().InitCacheIp(); }

boost::asio::awaitable<std::pair<std::error_code, core::ConnPtr>> GetCdnConn(std::string port,
                                                                             int n) {
  return Instance().GetCdnConn(std::move(port), n);
}

boost::asio::awaitable<void> InitEnv(std::string rangeText, int workers, std::string dataDir) {
  return Instance().InitEnv(std::move(rangeText), workers, std::move(dataDir));
}

}  // namespace cloudflare
