/*
 * Loads settings.json from a data directory over the struct's built-in values, publishes them
 * process-wide through a Published holder, and switches the kill switch both in force and on disk.
 * Each known key is read on its own, so one bad value leaves the other keys applied.
 */
#include "util/settings.h"

#include <cerrno>
#include <mutex>

#include "core/published.h"
#include "util/json_file.h"
#include "util/log.h"

namespace util {
namespace {

core::Published<Settings>& current() {
  // Never destroyed: tasks may still use it while static destructors run.
  static auto* s = new core::Published<Settings>();
  return *s;
}

template <typename T>
void readKey(const Json& j, const char* key, T& field) {
  // A missing key keeps the field's current value, the built-in one.
  auto it = j.find(key);
  if (it == j.end()) return;
  try {
    // Converting into a temporary first leaves the field unchanged when get throws on a type
    // mismatch, such as a string given for TunMtu.
    T v = it->get<T>();
    field = std::move(v);
  } catch (const nlohmann::json::exception&) {
    WriteStrLog("settings.json bad value:", key);
  }
}

}  // namespace

Settings LoadSettings(const std::string& dir) {
  Settings s;
  std::string path = dir + "/settings.json";
  std::string text;
  if (auto ec = ReadFile(path, text)) {
    if (ec != std::errc::no_such_file_or_directory)
      WriteStrLog("settings.json read err:", ec.message());
    return s;
  }
  Json j;
  if (ParseJson(text, j) || !j.is_object()) {
    WriteStrLog("settings.json parse err:", path);
    return s;
  }
// Stringizes each field name into its JSON key, so a key in the file must match the field name
// exactly, case included.
#define VX_SETTING(name) readKey(j, #name, s.name);
  VX_SETTING(ServiceDomain)
  VX_SETTING(ApiBaseUrl)
  VX_SETTING(CloudFrontMirror)
  VX_SETTING(CloudFrontDomain)
  VX_SETTING(DiscoveryHost)
  VX_SETTING(MarkerSuffix)
  VX_SETTING(SupportEmail)
  VX_SETTING(DnsGroupA)
  VX_SETTING(DnsGroupB)
  VX_SETTING(DnsProbeName)
  VX_SETTING(DohResolvers)
  VX_SETTING(TunMtu)
  VX_SETTING(TunKernelTcp)
  VX_SETTING(AllowLan)
  VX_SETTING(ProxyUser)
  VX_SETTING(ProxyPassword)
  VX_SETTING(KillSwitch)
#undef VX_SETTING
  return s;
}

std::shared_ptr<const Settings> CurrentSettings() { return current().Load(); }
void SetCurrentSettings(Settings s) { current().Store(std::move(s)); }

std::error_code StoreKillSwitch(const std::string& dir, bool on) {
  // One change at a time, each with the writing of the file.
  static std::mutex mu;
  std::lock_guard lock(mu);
  // Copies the published settings, changes one field and publishes the copy; readers holding the
  // old pointer keep a consistent snapshot.
  Settings now = *CurrentSettings();
  now.KillSwitch = on;
  SetCurrentSettings(std::move(now));
  const std::string path = dir + "/settings.json";
  std::string text;
  Json j = Json::object();
  // A missing file starts from an empty object, so only KillSwitch is written; a read or parse
  // error returns before writing, leaving the file alone.
  if (auto ec = ReadFile(path, text)) {
    if (ec != std::errc::no_such_file_or_directory) return ec;
  } else if (auto pe = ParseJson(text, j)) {
    return pe;
  } else if (!j.is_object()) {
    return JsonErrc::type;
  }
  j["KillSwitch"] = on;
  return WriteFileAtomic(path, j.dump());
}

}  // namespace util
