// version, dial: the process facts and one connection through the dialer.
#include <chrono>

#include "core/context.h"
#include "dialer/dialer.h"
#include "util/process_info.h"
#include "vxdiag.h"

namespace {

int version(const std::vector<std::string>&) {
  vxdiag::Emit(util::Json{{"ok", true}, {"version", util::VersionText()}});
  return 0;
}
VXDIAG_COMMAND("version", version, "version");

// The command takes exactly one positional argument, HOST:PORT, with an optional timeout that
// defaults to 5000 ms.
int dial(const std::vector<std::string>& args) {
  vxdiag::Options opt(args);
  if (opt.Positional().size() != 1)
    return vxdiag::Fail("usage: vxdiag dial HOST:PORT [--timeout-ms N]");
  // A --timeout-ms value that is not a number makes std::stol throw.
  auto timeout = std::chrono::milliseconds(std::stol(opt.Get("timeout-ms", "5000")));
  auto [ec, conn] =
      vxdiag::Run(dialer::DialTcpByAddr(core::Context::Background(), opt.Positional()[0], timeout));
  if (ec) return vxdiag::Fail(ec.message());
  vxdiag::Emit(util::Json{{"ok", true},
                          {"local", conn->LocalAddr().String()},
                          {"remote", conn->RemoteAddr().String()}});
  // The connection only shows that the address is reachable, so it is closed as soon as its two
  // addresses are printed.
  conn->Close();
  return 0;
}
VXDIAG_COMMAND("dial", dial, "dial HOST:PORT [--timeout-ms N]");

}  // namespace
