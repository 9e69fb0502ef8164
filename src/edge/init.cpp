/*
 * Runs the edge start-up in a fixed order. The rules are loaded through RunBlocking and then their
 * loop is started. Each provider's built-in range text is replaced by its data file when that file
 * is valid, and flagged caches are removed. Cloudflare is then loaded and awaited, including its
 * start check, before CloudFront.
 */
#include "edge/init.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/runtime.h"
#include "edge/cloudflare.h"
#include "edge/cloudfront.h"
#include "edge/ranges.h"
#include "rules/rules.h"
#include "util/process_info.h"

namespace cdnIp {
namespace {

struct Removal {
  int flag;
  const char* prefix;
};
// Prefixes match only at the start of a base name, so ipv4.cache does not match
// gcore.ipv4.cache.V4.txt or cloudfront.ipv4.cache.V4.txt.
constexpr Removal kRemovals[] = {
    {kRemoveCloudflare, "ipv4.cache"},
    {kRemoveGcore, "gcore.ipv4.cache"},
    {kRemoveCloudfront, "cloudfront.ipv4.cache"},
};

}  // namespace

void RemoveCaches(const std::string& dataDir, int removalFlags) {
  if (removalFlags == 0) return;
  namespace fs = std::filesystem;
  std::set<std::string> names;
  std::error_code ec;
  auto matches = [removalFlags](const std::string& base) {
    return std::any_of(std::begin(kRemovals), std::end(kRemovals), [&](const Removal& r) {
      return (removalFlags & r.flag) != 0 && base.rfind(r.prefix, 0) == 0;
    });
  };
  // The walk visits the directory itself too.
  if (auto base = fs::path(dataDir).filename().string(); matches(base)) names.insert(base);
  // A missing or unreadable directory sets ec and skips the walk; an error while walking ends it.
  fs::recursive_directory_iterator it(dataDir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string base = it->path().filename().string();
    if (matches(base)) names.insert(base);
  }
  // Names are gathered in a set, so a name found in several subdirectories is unlinked once;
  // unlink failures are ignored.
  for (const auto& name : names) ::unlink((dataDir + "/" + name).c_str());
}

boost::asio::awaitable<void> InitCdnIp(int workers, int removalFlags) {
  auto load = [] {
    rules::LoadPrsFromFile();
    return 0;
  };
  co_await core::RunBlocking(std::move(load));
  rules::StartPrsLoop();

  std::string cloudflareText(kCloudflareRanges);
  std::string cloudfrontText(kCloudfrontRanges);
  loadIpFromFile(util::DataPath("ipv4.data"), cloudflareText);
  loadIpFromFile(util::DataPath("cloudfront.ipv4.data"), cloudfrontText);

  // Removal comes before either InitEnv, so neither provider reads a cache removed here.
  RemoveCaches(util::DataDir(), removalFlags);

  co_await cloudflare::InitEnv(std::move(cloudflareText), workers, util::DataDir());
  cloudfront::InitEnv(std::move(cloudfrontText), workers, util::DataDir());
}

int GetCdnIplen() { return std::min(cloudflare::GetCacheIplen(), cloudfront::GetCacheIplen()); }

}  // namespace cdnIp
