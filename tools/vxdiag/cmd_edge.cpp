// edge: one probe cycle of a provider, or connections handed out by it.
#include <unistd.h>

#include <chrono>

#include "edge/cloudflare.h"
#include "edge/cloudfront.h"
#include "edge/provider.h"
#include "util/duration_text.h"
#include "util/log.h"
#include "util/process_info.h"
#include "vxdiag.h"

namespace {

// The first line omits "vxdiag " because edge() adds the prefix "usage: vxdiag " to it. The
// continuation line names vxdiag itself.
constexpr const char* kUsage =
    "edge probe --provider cloudflare|cloudfront --data-dir DIR [--workers N] [--range-file FILE]\n"
    "  vxdiag edge conn --provider cloudflare|cloudfront --data-dir DIR [--workers N] [--port P] "
    "[--tries N] "
    "[--count K]";

// Per provider, this holds its kind, the name of its range file and its built-in range text.
struct ProviderFacts {
  cdnIp::Kind kind;
  const char* rangeFile;
  std::string_view builtin;
};

std::optional<ProviderFacts> providerOf(const std::string& name) {
  if (name == "cloudflare")
    return ProviderFacts{cdnIp::Kind::cloudflare, "ipv4.data", cdnIp::kCloudflareRanges};
  if (name == "cloudfront")
    return ProviderFacts{cdnIp::Kind::cloudfront, "cloudfront.ipv4.data", cdnIp::kCloudfrontRanges};
  return std::nullopt;
}

// The range text a start-up would use: the range file when it loads, else
// the built-in list.
std::string rangeText(const vxdiag::Options& opt, const ProviderFacts& f) {
  // The text starts as a copy of the built-in list, so it stays the built-in list whenever
  // loadIpFromFile leaves it unchanged. --range-file replaces the default path.
  std::string text(f.builtin);
  cdnIp::loadIpFromFile(opt.Get("range-file", util::DataPath(f.rangeFile)), text);
  return text;
}

int probe(const vxdiag::Options& opt, const ProviderFacts& f, const std::string& dir) {
  // A provider of its own: the cycle's minimum length only spaces cycles
  // apart, and this runs one.
  cdnIp::ProviderOptions po;
  po.kind = f.kind;
  po.times.MinCycle = std::chrono::seconds(0);
  cdnIp::Provider p(std::move(po));
  p.SetRanges(cdnIp::ParseRanges(rangeText(opt, f)));
  // The worker count defaults to 25, and a value that is not a number makes std::stoi throw.
  p.SetWorkers(std::stoi(opt.Get("workers", "25")));
  p.SetCacheFile(dir + "/" + p.CacheFileName());
  // The probe cycle runs to completion before the cache is read back.
  vxdiag::Run(p.InitCacheIp());
  std::string text;
  // Lines are printed only when the cache has entries and the file was read, since a false return
  // from ReadFile means success. An address with no RTT gets an empty string.
  if (p.GetCacheIplen() > 0 && !util::ReadFile(p.CacheFile(), text)) {
    for (const auto& line : cdnIp::ParseCacheFile(text)) {
      vxdiag::Emit(
          util::Json{{"ip", line.ip}, {"rtt", line.rtt ? util::FormatDuration(*line.rtt) : ""}});
    }
  }
  // The count line is always printed, even when it is 0.
  vxdiag::Emit(util::Json{{"count", p.GetCacheIplen()}});
  return 0;
}

// This goes through the provider instance of the chosen kind after initializing it with the range
// text. The cloudflare InitEnv is awaited, while the cloudfront one is a plain call.
int conn(const vxdiag::Options& opt, const ProviderFacts& f, const std::string& dir) {
  int workers = std::stoi(opt.Get("workers", "25"));
  std::string text = rangeText(opt, f);
  if (f.kind == cdnIp::Kind::cloudflare) {
    vxdiag::Run(cloudflare::InitEnv(text, workers, dir));
  } else {
    cloudfront::InitEnv(text, workers, dir);
  }
  auto& p = f.kind == cdnIp::Kind::cloudflare ? cloudflare::Instance() : cloudfront::Instance();
  std::string port = opt.Get("port", "443");
  int tries = std::stoi(opt.Get("tries", "6"));
  int count = std::stoi(opt.Get("count", "1"));
  int failed = 0;
  // Each of the --count attempts passes --tries (default 6) to GetCdnConn. Every connection
  // obtained is closed right after its address is printed.
  for (int i = 0; i < count; ++i) {
    auto [ec, c] = vxdiag::Run(p.GetCdnConn(port, tries));
    if (ec) {
      vxdiag::Emit(util::Json{{"ok", false}, {"error", ec.message()}});
      ++failed;
      continue;
    }
    vxdiag::Emit(util::Json{{"ok", true}, {"remote", c->RemoteAddr().String()}});
    c->Close();
  }
  // The exit status is 1 only when every attempt failed. Count 3 with 2 failures gives 0, and
  // --count 0 gives 0 == 0, so 1.
  return failed == count ? 1 : 0;
}

// The command needs exactly one positional argument, the subcommand probe or conn, along with
// --data-dir and a known --provider. Anything else prints the usage.
int edge(const std::vector<std::string>& args) {
  vxdiag::Options opt(args);
  auto dir = opt.Get("data-dir");
  auto facts = providerOf(opt.Get("provider", ""));
  if (opt.Positional().size() != 1 || !dir || !facts)
    return vxdiag::Fail(std::string("usage: vxdiag ") + kUsage);
  // Standard output carries the results only; the run log goes to stderr.
  util::SetLogFd(STDERR_FILENO);
  util::SetDataDir(*dir);
  const std::string& what = opt.Positional()[0];
  if (what == "probe") return probe(opt, *facts, *dir);
  if (what == "conn") return conn(opt, *facts, *dir);
  return vxdiag::Fail(std::string("usage: vxdiag ") + kUsage);
}
VXDIAG_COMMAND("edge", edge, kUsage);

}  // namespace
