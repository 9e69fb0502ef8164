// The start-up step of the edge: rules, range files, cache removal and both
// providers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

namespace cdnIp {

// Cache removal flags of the loading form.
inline constexpr int kRemoveCloudflare = 1;
inline constexpr int kRemoveGcore = 2;
inline constexpr int kRemoveCloudfront = 4;

// Loads the proxy rules and starts learning, reads the range files of the data
// directory, removes the caches named by `removalFlags`, then loads
// Cloudflare and CloudFront with `workers` probing workers each.
boost::asio::awaitable<void> InitCdnIp(int workers, int removalFlags);

// Walks `dataDir` with its subdirectories; every base name that begins with
// the removal prefix of a flagged provider is removed directly in `dataDir`.
// Errors are ignored.
void RemoveCaches(const std::string& dataDir, int removalFlags);

// The smaller of the two providers' counts.
int GetCdnIplen();

}  // namespace cdnIp
