/*
 * Finds a working base address for the service and checks for a newer client. CheckUpdates races
 * two fetches of the version file, one per mirror, through a two-slot channel and keeps the first
 * answer that has a version. When neither does, it discovers a base over DNS-over-HTTPS and
 * fetches from there. After success it sets the API base, refreshes the range files, initialises
 * the domestic lists and hosts, and compares versions; several failure paths instead load the
 * lists saved by an earlier run. UpdateDeps carries these steps as replaceable functions.
 */
#include "service/update.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "core/channel.h"
#include "core/error.h"
#include "core/runtime.h"
#include "dns/doh.h"
#include "dns/resolver.h"
#include "edge/ranges.h"
#include "rules/china.h"
#include "service/account_codec.h"
#include "service/china_fetch.h"
#include "util/files.h"
#include "util/json_file.h"
#include "util/log.h"
#include "util/process_info.h"
#include "util/settings.h"

namespace service {
namespace asio = boost::asio;

namespace {

using TextObject = std::map<std::string, std::string>;
using VersionChannel = core::Channel<std::shared_ptr<const TextObject>>;

// error holds the last failure's message; body is filled only when error is empty.
struct Fetched {
  std::string error;  // empty on success
  std::string body;
};

// A GET whose answer counts only when it is a 200: a proxy's error page is
// no version file and no range list.
asio::awaitable<Fetched> getOk(std::string url, int attempts,
                               std::chrono::steady_clock::duration per, WebTransports transports) {
  // Every attempt resends the same request. A transport error retries, but any HTTP answer ends
  // the loop, so a 404 is reported at once. With zero attempts the result is the eof message.
  auto req = std::make_shared<HttpRequest>();
  req->Url = std::move(url);
  std::string last = std::error_code(core::Errc::eof).message();
  for (int i = 0; i < attempts; ++i) {
    auto [ec, res] = co_await doClientRequest(req, per, transports);
    if (ec) {
      last = ec.message();
      continue;
    }
    if (res.StatusCode != 200)
      co_return Fetched{"HTTP status " + std::to_string(res.StatusCode), {}};
    co_return Fetched{{}, std::move(res.Body)};
  }
  co_return Fetched{last, {}};
}

// Log excerpts of a reply are capped at 512 bytes.
std::string clip(std::string_view s) { return std::string(s.substr(0, 512)); }

asio::awaitable<void> fetchVersion(std::string tag, std::string base, std::string name,
                                   UpdateTimes times, WebTransports transports,
                                   std::shared_ptr<VersionChannel> out) {
  auto got = co_await getOk(base + "version/" + name + "_v.json", times.mirrorAttempts,
                            times.mirrorAttempt, transports);
  // obj stays null after a failed fetch, a non-object or an empty version. The null is still sent,
  // so the receiver can count both answers.
  std::shared_ptr<TextObject> obj;
  if (!got.error.empty()) {
    util::WriteStrLog(tag, "CheckUpdater:", got.error);
  } else {
    // A usable answer is tagged with the base that served it and its exact body, which
    // CheckUpdates uses as the new API base and as the result text.
    auto parsed = std::make_shared<TextObject>();
    if (!ParseTextObject(got.body, *parsed)) {
      util::WriteStrLog(tag, "CheckUpdater: not json");
    } else if (!(*parsed)["version"].empty()) {
      (*parsed)["client_host"] = base;
      (*parsed)["raw_data"] = std::move(got.body);
      obj = std::move(parsed);
    }
  }
  // Room for both results: the loser never waits for a reader.
  out->try_send(boost::system::error_code{}, std::move(obj));
}

}  // namespace

UpdateDeps UpdateDeps::Default() {
  UpdateDeps d;
  d.discover = [](std::string name, CnameAccept accept) -> asio::awaitable<std::string> {
    co_return co_await doh::GetByHttps(std::move(name), 5, std::move(accept));
  };
  d.initChina = []() -> asio::awaitable<void> {
    co_await rules::initChinaCidrs(ChinaFetch(), ApiBaseUrl());
  };
  d.initHosts = [] { resolver::Default().initEnv(); };
  // Used after a failed check: loads the tables saved by an earlier run, still initialises the
  // resolver's environment, and logs the row counts or that none exist.
  d.loadSaved = [] {
    auto rows = rules::LoadSavedChinaTables();
    resolver::Default().initEnv();
    if (rows.v4 + rows.v6 == 0) {
      util::WriteStrLog(
          "update check failed: no domestic lists saved by an earlier run; "
          "every public address counts as foreign");
    } else {
      util::WriteStrLog(
          "update check failed: domestic lists saved by an earlier run: ", std::to_string(rows.v4),
          " IPv4 rows, ", std::to_string(rows.v6), " IPv6 rows");
    }
  };
  return d;
}

asio::awaitable<bool> RefreshRangeFile(RangeFile f, UpdateDeps deps) {
  // The due time is the 23rd of the current local month. NeedUpdate decides from the file, that
  // time and now whether a fetch happens at all.
  std::time_t now = std::chrono::system_clock::to_time_t(deps.clock());
  std::tm local = util::LocalTime(now);
  std::time_t due = util::MakeLocalTime(local.tm_year + 1900, local.tm_mon + 1, 23);
  std::string path = util::DataPath(f.file);
  if (!util::NeedUpdate(path, due, now)) co_return false;
  auto got = co_await getOk(ApiBaseUrl() + f.path, deps.times.rangeAttempts,
                            deps.times.rangeAttempt, deps.transports);
  // A reply is kept only if it is longer than longerThan, starts with a dotted quad and yields at
  // least one range, so an error page or a cut-off list leaves the existing file. The result is
  // true only when the file was written.
  if (!got.error.empty() || got.body.size() <= f.longerThan ||
      !cdnIp::BeginsWithDottedQuad(got.body) || cdnIp::ParseRanges(got.body).empty()) {
    co_return false;
  }
  co_return !util::WriteFileAtomic(path, got.body, 0600);
}

asio::awaitable<void> RefreshRangeFiles(UpdateDeps deps) {
  using namespace asio::experimental::awaitable_operators;
  // The && operator runs the three refreshes concurrently and completes when all three have.
  co_await (RefreshRangeFile(kRangeFiles[0], deps) && RefreshRangeFile(kRangeFiles[1], deps) &&
            RefreshRangeFile(kRangeFiles[2], deps));
}

asio::awaitable<UpdateCheck> CheckUpdates(std::string name, std::string currentVersion,
                                          UpdateDeps deps) {
  auto ex = co_await asio::this_coro::executor;
  // A capacity of 2 lets both fetchers send without a waiting reader, so the slower one finishes
  // even after a winner is chosen.
  auto results = std::make_shared<VersionChannel>(ex, 2);
  auto settings = util::CurrentSettings();
  core::Spawn(ex, fetchVersion("1", settings->CloudFrontMirror, name, deps.times, deps.transports,
                               results));
  core::Spawn(ex, fetchVersion("2", ApiBaseUrl(), name, deps.times, deps.transports, results));

  std::shared_ptr<const TextObject> won;
  // The loop stops at the first non-null answer. A null from one mirror waits for the other, so
  // whichever mirror answers first with a version wins, regardless of spawn order.
  for (int i = 0; i < 2 && !won; ++i) {
    auto [ec, v] = co_await results->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    won = std::move(v);
  }

  UpdateCheck out;
  std::string raw, version;
  if (won) {
    SetApiBaseUrl(won->at("client_host"));
    raw = won->at("raw_data");
    version = won->at("version");
  } else {
    util::WriteStrLog("获取更新失败 retry...");
    CnameAccept accept = [](const std::string& answer) { return transCname(answer); };
    std::string base;
    // Without a discover hook base stays empty and the check fails.
    if (deps.discover) base = co_await deps.discover(settings->DiscoveryHost, accept);
    // Only a base the filter produced is used, and it is always https.
    if (base.rfind("https://", 0) != 0) {
      out.result = "fail";
      out.base = ApiBaseUrl();
      // Failure paths keep the current API base and load the saved domestic lists instead of
      // fetching them.
      if (deps.loadSaved) deps.loadSaved();
      co_return out;
    }
    SetApiBaseUrl(base);
    out.base = base;
    auto got = co_await getOk(base + "version/" + name + "_v.json", deps.times.discoveredAttempts,
                              deps.times.discoveredAttempt, deps.transports);
    if (!got.error.empty()) {
      util::WriteStrLog("获取更新失败:", got.error);
      out.result = "fail";
      if (deps.loadSaved) deps.loadSaved();
      co_return out;
    }
    TextObject obj;
    if (!ParseTextObject(got.body, obj)) {
      util::WriteStrLog("CheckUpdater json.Unmarshal:", "not an object of texts: ", clip(got.body));
      // This path and the missing-version path return without setting result, while the API base
      // already points at the discovered address.
      if (deps.loadSaved) deps.loadSaved();
      co_return out;
    }
    if (obj["version"].empty()) {
      util::WriteStrLog("CheckUpdater no version:", clip(got.body));
      if (deps.loadSaved) deps.loadSaved();
      co_return out;
    }
    raw = std::move(got.body);
    version = obj["version"];
  }
  // Read back after SetApiBaseUrl, so base is the winning mirror's or the discovered address.
  out.base = ApiBaseUrl();
  out.version = version;
  util::WriteStrLog("HOST:", out.base);
  // With awaitRanges the check waits for the range files; otherwise they refresh in the background
  // on the same executor.
  if (deps.awaitRanges) {
    co_await RefreshRangeFiles(deps);
  } else {
    core::Spawn(ex, RefreshRangeFiles(deps));
  }
  // The domestic lists are initialised from the new base before the hosts, and only then are the
  // versions compared.
  if (deps.initChina) co_await deps.initChina();
  if (deps.initHosts) deps.initHosts();
  out.newer = IsNewerVersion(currentVersion, version);
  // result carries the raw version file only when it is newer; otherwise it is not set here.
  if (out.newer) out.result = raw;
  co_return out;
}

asio::awaitable<std::string> CheckUpdater(std::string name, std::string currentVersion,
                                          UpdateDeps deps) {
  // Everything but result is discarded.
  auto r = co_await CheckUpdates(std::move(name), std::move(currentVersion), std::move(deps));
  co_return r.result;
}

}  // namespace service
