// rules: the rule value of hosts for the rules file of a data directory.
#include <unistd.h>

#include "rules/rules.h"
#include "util/log.h"
#include "util/process_info.h"
#include "vxdiag.h"

namespace {

int rulesCmd(const std::vector<std::string>& args) {
  vxdiag::Options opt(args);
  auto dir = opt.Get("data-dir");
  if (!dir || opt.Positional().empty())
    return vxdiag::Fail("usage: vxdiag rules --data-dir DIR [--mode N] HOST...");
  // Standard output carries the results only; the run log goes to stderr.
  util::SetLogFd(STDERR_FILENO);
  util::SetDataDir(*dir);
  rules::LoadPrsFromFile();
  rules::SetProxyMode(static_cast<rules::ProxyMode>(std::stoi(opt.Get("mode", "0"))));
  for (const auto& host : opt.Positional()) {
    char v = rules::GetPrsVal(host);
    vxdiag::Emit(util::Json{{"host", host}, {"value", v == 0 ? std::string() : std::string(1, v)}});
  }
  return 0;
}
VXDIAG_COMMAND("rules", rulesCmd, "rules --data-dir DIR [--mode N] HOST...");

}  // namespace
