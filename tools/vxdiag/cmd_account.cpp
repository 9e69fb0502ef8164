// login, servers, latency, update: the account, its server list, the
// servers' connection times and the update check, against the service
// named by the data directory's settings.
#include <unistd.h>

#include "edge/init.h"
#include "service/account.h"
#include "service/server_list.h"
#include "service/update.h"
#include "util/log.h"
#include "util/process_info.h"
#include "util/settings.h"
#include "vxdiag.h"

namespace {

void useAccountDir(const std::string& dir) {
  util::SetLogFd(STDERR_FILENO);
  util::SetChinaZone();
  util::SetDataDir(dir);
  util::SetCurrentSettings(util::LoadSettings(dir));
  service::SetApiBaseUrl(util::CurrentSettings()->ApiBaseUrl);
  vxdiag::Run(cdnIp::InitCdnIp(10, 0));
}

// The command needs --data-dir and exactly two positional arguments, user then password.
// "remember" is passed to Options as a flag, so --remember takes no value.
int login(const std::vector<std::string>& args) {
  vxdiag::Options opt(args, {"remember"});
  auto dir = opt.Get("data-dir");
  if (!dir || opt.Positional().size() != 2) {
    return vxdiag::Fail("usage: vxdiag login --data-dir DIR USER PASSWORD [--remember]");
  }
  useAccountDir(*dir);
  // The form is sent as JSON text, and the remember flag becomes the string "1" or "0".
  util::Json form{{"u", opt.Positional()[0]},
                  {"p", opt.Positional()[1]},
                  {"r", opt.Has("remember") ? "1" : "0"}};
  auto result = vxdiag::Run(service::Login(form.dump(), util::VersionText()));
  // Any reply that does not begin with "ok:" is treated as a failure, and its whole text is
  // reported as the error.
  if (result.rfind("ok:", 0) != 0) return vxdiag::Fail(result);
  util::Json reply;
  // The JSON starts after the three-character prefix, so "ok:{...}" parses "{...}". A true return
  // from ParseJson counts as a failure, and so does a reply that is valid JSON but not an object.
  if (util::ParseJson(std::string_view(result).substr(3), reply) || !reply.is_object()) {
    return vxdiag::Fail("unreadable login reply");
  }
  // The count stays 0 when "ss" is missing, is not a string, or does not parse as a server list.
  std::size_t servers = 0;
  if (auto ss = reply.find("ss"); ss != reply.end() && ss->is_string()) {
    if (auto list = service::ParseServerList(ss->get<std::string>())) servers = list->size();
  }
  vxdiag::Emit(
      util::Json{{"ok", true}, {"expire", reply.value("vip_dead_time", "")}, {"servers", servers}});
  return 0;
}
VXDIAG_COMMAND("login", login, "login --data-dir DIR USER PASSWORD [--remember]");

// Text that does not parse gives an empty vector, so a caller's single empty() check covers both a
// failed load and an empty list.
std::vector<service::ServerEntry> serverList() {
  auto text = vxdiag::Run(service::LoadServerlist(util::VersionText()));
  return service::ParseServerList(text).value_or(std::vector<service::ServerEntry>{});
}

int servers(const std::vector<std::string>& args) {
  vxdiag::Options opt(args);
  auto dir = opt.Get("data-dir");
  if (!dir) return vxdiag::Fail("usage: vxdiag servers --data-dir DIR");
  useAccountDir(*dir);
  auto list = serverList();
  if (list.empty()) return vxdiag::Fail("no server list");
  for (const auto& s : list) {
    vxdiag::Emit(util::Json{
        {"id", s.Id}, {"name", s.Name}, {"url", s.Url}, {"host", s.Host}, {"cdn", s.Cdn}});
  }
  return 0;
}
VXDIAG_COMMAND("servers", servers, "servers --data-dir DIR");

int latency(const std::vector<std::string>& args) {
  vxdiag::Options opt(args);
  auto dir = opt.Get("data-dir");
  if (!dir) return vxdiag::Fail("usage: vxdiag latency --data-dir DIR");
  useAccountDir(*dir);
  auto list = serverList();
  if (list.empty()) return vxdiag::Fail("no server list");
  for (const auto& s : list) {
    // Servers are measured one after another, each run to completion before the next starts. "ms"
    // is whatever GetLatency returns.
    vxdiag::Emit(util::Json{{"id", s.Id}, {"ms", vxdiag::Run(service::GetLatency(s))}});
  }
  return 0;
}
VXDIAG_COMMAND("latency", latency, "latency --data-dir DIR");

int update(const std::vector<std::string>& args) {
  vxdiag::Options opt(args);
  auto dir = opt.Get("data-dir");
  if (!dir) return vxdiag::Fail("usage: vxdiag update --data-dir DIR");
  useAccountDir(*dir);
  auto deps = service::UpdateDeps::Default();
  deps.awaitRanges = true;  // the range files are written before the command ends
  auto r = vxdiag::Run(service::CheckUpdates("windows_vpn", util::VersionText(), deps));
  // Only the result "fail" counts as a failure. Any other result is reported through base, version
  // and newer.
  if (r.result == "fail") return vxdiag::Fail("获取更新失败");
  vxdiag::Emit(util::Json{{"base", r.base}, {"version", r.version}, {"newer", r.newer}});
  return 0;
}
VXDIAG_COMMAND("update", update, "update --data-dir DIR");

}  // namespace
