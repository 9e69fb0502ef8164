#include "util/process_info.h"

#include "core/published.h"
#include "util/crypto.h"

namespace util {
namespace {

constexpr const char* kBuildVersion = "0.88";

core::Published<std::string>& dataDir() {
  // Never destroyed: tasks may still use it while static destructors run.
  static auto* v = new core::Published<std::string>();
  return *v;
}
core::Published<std::string>& cookie() {
  // Never destroyed: tasks may still use it while static destructors run.
  static auto* v = new core::Published<std::string>();
  return *v;
}

}  // namespace

const std::string& VersionText() {
  static const std::string v = std::string("20.") + kBuildVersion;
  return v;
}

void SetDataDir(std::string dir) { dataDir().Store(std::move(dir)); }

std::string DataDir() { return *dataDir().Load(); }

std::string DataPath(const std::string& name) { return *dataDir().Load() + "/" + name; }

void MakeCookieFiller() {
  std::string text = Base64Encode(RandomBytes(800));
  text.resize(800);
  cookie().Store(std::move(text));
}

std::string CookieFiller() { return *cookie().Load(); }

}  // namespace util
