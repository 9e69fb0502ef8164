/*
 * Keeps one process-wide Config behind gMu, loaded from conf.json and rewritten after each change.
 */
#include "app/config.h"

#include <mutex>

#include "rules/proxy_mode.h"

namespace app {
namespace {

std::mutex gMu;
Config gConfig;
std::string gPath;

}  // namespace

void LoadConfig(const std::string& path) {
  Config c;
  util::GetJson(path, c);
  // The global mode is never restored at start.
  if (c.Mode == static_cast<int>(rules::ProxyMode::Global))
    c.Mode = static_cast<int>(rules::ProxyMode::Ip);
  std::lock_guard lock(gMu);
  gConfig = c;
  gPath = path;
}

Config CurrentConfig() {
  std::lock_guard lock(gMu);
  return gConfig;
}

std::error_code UpdateConfig(const std::function<void(Config&)>& change) {
  std::lock_guard lock(gMu);
  change(gConfig);
  // Before LoadConfig sets a path, changes still apply in memory but report
  // no_such_file_or_directory.
  if (gPath.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  return util::WriteJson(gPath, gConfig);
}

}  // namespace app
