// fetch: a service request through the transports. china: the domestic
// tables. relay: the local web relay.
#include <signal.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include "core/error.h"
#include "edge/init.h"
#include "rules/china.h"
#include "service/china_fetch.h"
#include "service/web.h"
#include "util/crypto.h"
#include "util/log.h"
#include "util/process_info.h"
#include "util/settings.h"
#include "vxdiag.h"

namespace {

namespace asio = boost::asio;

// Sets the log, data directory and settings in this order, because the else branch reads the
// settings installed just before it. When --api-base is given, it overrides the settings'
// ApiBaseUrl.
void useDataDir(const std::string& dir, const vxdiag::Options& opt) {
  util::SetLogFd(STDERR_FILENO);
  util::SetDataDir(dir);
  util::SetCurrentSettings(util::LoadSettings(dir));
  if (auto base = opt.Get("api-base")) {
    service::SetApiBaseUrl(*base);
  } else {
    service::SetApiBaseUrl(util::CurrentSettings()->ApiBaseUrl);
  }
}

// Builds a JSON string from the text and serializes it. The serializer throws for bytes that are
// not valid UTF-8, so the exception marks text that cannot go into a JSON string.
bool validUtf8(const std::string& text) {
  try {
    (void)util::Json(text).dump();
    return true;
  } catch (const util::Json::exception&) {
    return false;
  }
}

// Edge addresses from the data directory, as the client loads them at start.
asio::awaitable<void> loadEdges() { co_await cdnIp::InitCdnIp(10, 0); }

// Loads the edge addresses once, then makes up to --attempts tries of the request, each with a 10
// second limit. The first success prints the status, the full body length and at most 4096 bytes
// of body. A --attempts that is zero, negative or not a number makes atoi give zero or less, so
// the loop never runs.
int fetch(const std::vector<std::string>& args) {
  vxdiag::Options opt(args);
  auto dir = opt.Get("data-dir");
  if (!dir || opt.Positional().size() != 1) {
    return vxdiag::Fail("usage: vxdiag fetch --data-dir DIR [--method M] [--attempts N] URL");
  }
  useDataDir(*dir, opt);
  vxdiag::Run(loadEdges());
  auto req = std::make_shared<service::HttpRequest>();
  req->Method = opt.Get("method", "GET");
  req->Url = opt.Positional()[0];
  int attempts = std::atoi(opt.Get("attempts", "3").c_str());
  // Starts as eof so that a run with no attempts still fails with a message.
  std::error_code last = core::Errc::eof;
  for (int i = 0; i < attempts; ++i) {
    auto [ec, res] = vxdiag::Run(service::doClientRequest(req, std::chrono::seconds(10)));
    if (ec) {
      last = ec;
      continue;
    }
    // JSON carries text only: a body that is not UTF-8 goes as Base64.
    util::Json out{{"status", res.StatusCode}, {"bytes", res.Body.size()}};
    if (validUtf8(res.Body)) {
      // Steps the cut back over UTF-8 continuation bytes (10xxxxxx) so the excerpt never splits a
      // character. For example, with a 3-byte character starting at offset 4095, the byte at 4096
      // is a continuation byte, so cut becomes 4095 and the excerpt ends before that character.
      std::size_t cut = std::min<std::size_t>(4096, res.Body.size());
      while (cut < res.Body.size() && cut > 0 && (res.Body[cut] & 0xC0) == 0x80) --cut;
      out["body"] = res.Body.substr(0, cut);
    } else {
      // Raw bytes need no character boundary, so the first 4096 are encoded as they are.
      std::string head = res.Body.substr(0, 4096);
      out["body_base64"] =
          util::Base64Encode({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()});
    }
    vxdiag::Emit(out);
    return 0;
  }
  // Every attempt failed: reports only the last error.
  return vxdiag::Fail(last.message());
}
VXDIAG_COMMAND("fetch", fetch, "fetch --data-dir DIR [--method M] [--attempts N] URL");

// Loads the edges and then the domestic CIDR tables, which IpIsChina depends on. Then it
// classifies each positional address. An unparsable address gets its own error line and sets exit
// status 1, but the remaining addresses are still classified.
int china(const std::vector<std::string>& args) {
  vxdiag::Options opt(args);
  auto dir = opt.Get("data-dir");
  if (!dir || opt.Positional().empty())
    return vxdiag::Fail("usage: vxdiag china --data-dir DIR [--api-base URL] ADDR...");
  useDataDir(*dir, opt);
  // As the client: whatever the API base, its named hosts go through edges.
  vxdiag::Run(loadEdges());
  vxdiag::Run(rules::initChinaCidrs(service::ChinaFetch(), service::ApiBaseUrl()));
  int status = 0;
  for (const auto& a : opt.Positional()) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(a, ec);
    if (ec) {
      vxdiag::Emit(util::Json{{"addr", a}, {"ok", false}, {"error", "not an address"}});
      status = 1;
      continue;
    }
    vxdiag::Emit(util::Json{{"addr", a}, {"class", rules::IpIsChina(ip)}});
  }
  return status;
}
VXDIAG_COMMAND("china", china, "china --data-dir DIR [--api-base URL] ADDR...");

// Needs --api-base. Starts the HTTP server on loopback, prints the relay's base URL and serves
// until SIGTERM or SIGINT.
int relay(const std::vector<std::string>& args) {
  vxdiag::Options opt(args);
  auto dir = opt.Get("data-dir");
  if (!dir || !opt.Has("api-base"))
    return vxdiag::Fail("usage: vxdiag relay --data-dir DIR --api-base URL");
  useDataDir(*dir, opt);
  sigset_t ends;
  sigemptyset(&ends);
  sigaddset(&ends, SIGTERM);
  sigaddset(&ends, SIGINT);
  // The signals are blocked before any task runs, so threads started afterwards inherit the mask
  // and only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &ends, nullptr);
  vxdiag::Run(loadEdges());
  service::StartHttpServer("127.0.0.1");
  // An empty base URL is how StartHttpServer is read here as having failed to listen.
  if (service::RelayBaseUrl().empty()) return vxdiag::Fail("the relay could not listen");
  vxdiag::Emit(util::Json{{"relay", service::RelayBaseUrl()}});
  int sig = 0;
  sigwait(&ends, &sig);
  return 0;
}
VXDIAG_COMMAND("relay", relay, "relay --data-dir DIR --api-base URL");

}  // namespace
