/*
 * Tests the update service: how a discovery name decodes to a base URL, how version strings
 * compare, how CheckUpdates races the mirror and API sources before falling back to DNS discovery,
 * and when range files are refreshed or accepted. The Update fixture builds UpdateDeps around
 * three FakeTransports whose answers come from the onMirror, onApi and onDirect handlers each test
 * sets. The discovery, list-setup and clock hooks only record what they were given in fixture
 * fields, so tests can check which base was fixed and whether fresh or saved lists were used.
 * CheckUpdates and SetApiBaseUrl change a global base, so SetUp resets it and tests reset it
 * between checks.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <thread>

#include "account_fakes.h"
#include "common/test_dir.h"
#include "core/error.h"
#include "service/update.h"
#include "util/json_file.h"
#include "util/log.h"
#include "util/process_info.h"
#include "util/settings.h"

namespace {

using namespace accounttest;
using namespace std::chrono_literals;

// The cases give the accepted shape: a leading 1 for https, then port digits, an underscore and a
// host, with an optional trailing dot and ".vxcdn" suffix removed. A leading 0 or 2 is refused,
// ports 19 and 65531 fail while 20 and 65530 pass, and signs, spaces, overflowing digits, an empty
// host, and "/", "@" or ":" in the host all give an empty URL.
TEST(TransCname, DecodesOnlyHttpsBasesWithSaneParts) {
  struct Case {
    const char* name;
    const char* want;  // "" = invalid
  } cases[] = {
      {"18443_api.example.net.", "https://api.example.net:8443/"},
      {"18443_api.example.net.vxcdn.", "https://api.example.net:8443/"},
      {"18443_api.example.net.vxcdn", "https://api.example.net:8443/"},
      {"120_h", "https://h:20/"},
      {"165530_h-1.example", "https://h-1.example:65530/"},
      {"119_h", ""},
      {"165531_h", ""},
      {"28443_h", ""},
      {"08443_api.example.net.", ""},  // plain HTTP is never taken from DNS
      {"1_h", ""},
      {"_8443h", ""},
      {"18443h", ""},
      {"1+443_h", ""},
      {"1 443_h", ""},
      {"18443_", ""},
      {"18443_h/evil", ""},
      {"18443_user@h", ""},
      {"18443_h:1", ""},
      {"199999999999999999999_h", ""},
      {"", ""},
      {".", ""},
  };
  for (const auto& c : cases) {
    auto [url, ok] = service::DecodeCnameBase(c.name, ".vxcdn");
    // A non-empty expected URL marks a case that must decode.
    EXPECT_EQ(ok, *c.want != 0) << c.name;
    EXPECT_EQ(url, c.want) << c.name;
  }
}

TEST(VersionCompare, PartByPart) {
  struct Case {
    const char* received;
    bool newer;
  } cases[] = {
      {"20.0.9", false},       {"20.0.88", false},  {"20.0.100", true},   {"20.1.0", true},
      {"21.0.0", true},        {"20.0.88.1", true}, {"20.0.88.0", false}, {"20.0.87", false},
      {"19.9.99", false},      {"20.0", false},     {"20.0.89", true},    {"", false},
      {"20.0.88.0.0.3", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(service::IsNewerVersion("20.0.88", c.received), c.newer) << c.received;
  EXPECT_TRUE(service::IsNewerVersion("1.2", "1.2.1"));
  EXPECT_FALSE(service::IsNewerVersion("1.2.1", "1.2"));
}

// kApi is the base SetUp installs; kMirror is the base a check switches to when the mirror answers
// first.
const std::string kMirror = "https://d1voxtera.cloudfront.net/";
const std::string kApi = "https://api.voxtera.example/";

class Update : public ::testing::Test {
 protected:
  // Each test starts with an empty data directory, default settings and the API base, since
  // earlier checks may have moved the global base.
  void SetUp() override {
    util::SetDataDir(dir_.path());
    util::SetCurrentSettings(util::Settings{});
    service::SetApiBaseUrl(kApi);
  }
  // The losing fetch may still run after a check returned; it must not
  // outlive the fake transports.
  void TearDown() override { std::this_thread::sleep_for(400ms); }
  // Mirror requests go through the CloudFront transport, API ones through
  // the Cloudflare one, discovered bases through the address transport.
  service::UpdateDeps deps() {
    service::UpdateDeps d;
    d.transports = {&direct_, &mirror_, &api_};
    // Records the name asked for and returns whatever the check's own accept function makes of
    // cname_, so an address it refuses comes back empty.
    d.discover = [this](std::string name,
                        service::CnameAccept accept) -> asio::awaitable<std::string> {
      asked_ = name;
      co_return accept(cname_).first;
    };
    // Captures the global base at the moment lists are set up, which shows which base the check
    // fixed first.
    d.initChina = [this]() -> asio::awaitable<void> {
      china_ = service::ApiBaseUrl();
      co_return;
    };
    d.initHosts = [this] { hosts_ = true; };
    d.loadSaved = [this] { ++saved_; };
    // Reads now_ at each call, so a test can move the date after building the deps.
    d.clock = [this] { return std::chrono::system_clock::from_time_t(now_); };
    d.awaitRanges = true;
    // Short attempt limits keep the runs that wait on failing sources fast.
    d.times.mirrorAttempt = d.times.discoveredAttempt = d.times.rangeAttempt = 1s;
    return d;
  }
  // Runs a full check to completion for the running version 20.0.88.
  service::UpdateCheck check() {
    return run(service::CheckUpdates("windows_vpn", "20.0.88", deps()));
  }
  // A 200 answer whose whole body becomes the check's result when this version is taken and newer.
  static std::pair<std::error_code, tlsconn::HttpResponse> version(const char* v) {
    return answer(200, std::string(R"({"version":")") + v + R"(","text":"t","url":"u"})");
  }
  static std::pair<std::error_code, tlsconn::HttpResponse> down() {
    return {std::error_code(core::Errc::timeout), {}};
  }

  TestDir dir_;
  // The fake transports call through these, so each test must set the handler of every transport a
  // check can reach.
  std::function<std::pair<std::error_code, tlsconn::HttpResponse>(const tlsconn::HttpRequest&)>
      onMirror, onApi, onDirect;
  FakeTransport mirror_{[this](const tlsconn::HttpRequest& r) { return onMirror(r); }};
  FakeTransport api_{[this](const tlsconn::HttpRequest& r) { return onApi(r); }};
  FakeTransport direct_{[this](const tlsconn::HttpRequest& r) { return onDirect(r); }};
  std::string cname_, asked_, china_;
  bool hosts_ = false;
  int saved_ = 0;  // times the saved lists were loaded instead
  // 2026-11-20 12:00 UTC: before the month's refresh day.
  std::time_t now_ = 1795176000;
};

TEST_F(Update, TheFirstVersionFileFixesTheBase) {
  // The 1 ms and 200 ms delays decide which source answers first.
  mirror_.delayMs = 1;
  api_.delayMs = 200;
  onMirror = [](const tlsconn::HttpRequest& r) {
    // Only the mirror's exact version URL gets an answer, so the base the check keeps is that URL
    // with "version/windows_vpn_v.json" removed.
    if (r.Url != kMirror + "version/windows_vpn_v.json") return answer(404, "");
    return version("20.0.100");
  };
  onApi = [](const tlsconn::HttpRequest&) { return version("20.0.88"); };
  onDirect = [](const tlsconn::HttpRequest&) { return answer(404, ""); };
  auto r = check();
  EXPECT_EQ(r.base, kMirror);
  EXPECT_EQ(service::ApiBaseUrl(), kMirror);
  EXPECT_EQ(r.version, "20.0.100");
  EXPECT_TRUE(r.newer);
  EXPECT_EQ(r.result, R"({"version":"20.0.100","text":"t","url":"u"})");
  EXPECT_EQ(china_, kMirror);
  EXPECT_TRUE(hosts_);
  // Fresh lists were set up, so no saved ones were loaded.
  EXPECT_EQ(saved_, 0);

  // A slow mirror loses; an empty version or an error status is no answer.
  for (auto mirrorAnswer :
       {version("20.0.100"), version(""), answer(404, R"({"version":"30.0.0"})")}) {
    service::SetApiBaseUrl(kApi);
    mirror_.delayMs = 200;
    api_.delayMs = 1;
    // The handler captures the loop variable by reference, and the check returns before the next
    // pass replaces it.
    onMirror = [&](const tlsconn::HttpRequest&) { return mirrorAnswer; };
    auto r2 = check();
    EXPECT_EQ(r2.base, kApi);
    // The API's 20.0.88 equals the running version, so nothing is newer and the result stays
    // empty.
    EXPECT_FALSE(r2.newer);
    EXPECT_EQ(r2.result, "");
  }
  // Even a mirror that answers first is passed over when its version is empty.
  mirror_.delayMs = 1;
  onMirror = [](const tlsconn::HttpRequest&) { return version(""); };
  service::SetApiBaseUrl(kApi);
  EXPECT_EQ(check().base, kApi);
}

TEST_F(Update, DiscoveryWhenBothSourcesFail) {
  onMirror = [](const tlsconn::HttpRequest&) { return down(); };
  // The discovered host has lowercase letters and no CloudFront suffix, so its request reaches
  // this handler.
  onApi = [](const tlsconn::HttpRequest& r) {
    if (r.Url.find("found.example") != std::string::npos) return version("21.0.0");
    return answer(500, "{}");
  };
  cname_ = "18443_found.example.vxcdn.";
  auto r = check();
  EXPECT_EQ(asked_, "dns.voxtera.example");
  EXPECT_EQ(r.base, "https://found.example:8443/");
  EXPECT_TRUE(r.newer);
  EXPECT_EQ(china_, "https://found.example:8443/");
  // The mirror used all ten of its attempts before discovery began.
  EXPECT_EQ(mirror_.Requests().size(), 10u);  // every attempt of the mirror was made

  // Nothing accepted: "fail" and no list work at all.
  china_.clear();
  hosts_ = false;
  // A leading 0 asks for plain HTTP, which accept refuses, so discovery returns nothing.
  cname_ = "08443_found.example.vxcdn.";
  service::SetApiBaseUrl(kApi);
  auto f = check();
  EXPECT_EQ(f.result, "fail");
  EXPECT_EQ(service::ApiBaseUrl(), kApi);
  EXPECT_EQ(china_, "");
  EXPECT_FALSE(hosts_);
  // ...but what an earlier run saved is used instead.
  EXPECT_EQ(saved_, 1);

  // A discovered base without a usable version file: no record either way.
  cname_ = "18443_found.example.";
  onApi = [](const tlsconn::HttpRequest&) { return answer(200, "<html>"); };
  EXPECT_EQ(check().result, "");
  onApi = [](const tlsconn::HttpRequest&) { return answer(503, ""); };
  EXPECT_EQ(check().result, "fail");
  EXPECT_EQ(saved_, 3);
  EXPECT_EQ(china_, "");
}

TEST_F(Update, RangeFilesRefreshOnceAMonthFromThe23rd) {
  // One range line padded to 1100 bytes, well above the 64-byte minimum that the next test probes.
  std::string body4(1100, ' ');
  body4.replace(0, 14, "104.16.0.0/13\n");
  int fetches = 0;
  onApi = [&](const tlsconn::HttpRequest& r) {
    if (r.Url == kApi + "ipv4.txt") {
      ++fetches;
      return answer(200, body4);
    }
    return answer(404, "");
  };
  auto d = deps();
  // Captures d by reference, so the deps rebuilt below are the ones used.
  auto refresh = [&] { return run(service::RefreshRangeFile(service::kRangeFiles[0], d)); };
  // An old file: untouched on the 22nd, fetched on the 23rd, then not again.
  util::WriteFileAtomic(dir_.file("ipv4.data"), "1.1.1.0/24\n");
  struct timespec old[2] = {{1790000000, 0}, {1790000000, 0}};  // 2026-09-21
  ::utimensat(AT_FDCWD, dir_.file("ipv4.data").c_str(), old, 0);
  // Dates are read in this zone, so the refresh day begins at its local midnight: one second
  // before it nothing is fetched, one second after it is.
  util::SetChinaZone();
  now_ = util::MakeLocalTime(2026, 11, 22, 23, 59, 59);
  d = deps();
  EXPECT_FALSE(refresh());
  EXPECT_EQ(fetches, 0);
  now_ = util::MakeLocalTime(2026, 11, 23, 0, 0, 1);
  d = deps();
  EXPECT_TRUE(refresh());
  // A second call on the same day neither fetches nor writes.
  EXPECT_FALSE(refresh());
  EXPECT_EQ(fetches, 1);
  std::string text;
  util::ReadFile(dir_.file("ipv4.data"), text);
  EXPECT_EQ(text, body4);
}

// A file is written only for a 200 answer longer than 64 bytes whose body looks like ranges; an
// HTML body is refused whatever its length.
TEST_F(Update, RangeFilesTakeOnlyWholeRangeAnswers) {
  struct Case {
    int status;
    std::string body;
    bool written;
  } cases[] = {
      {200, "13.32.0.0/15\n" + std::string(51, 'x'),
       false},  // 64 bytes: not longer than the minimum
      {200, "13.32.0.0/15\n" + std::string(52, 'x'), true},  // 65 bytes
      {404, "13.32.0.0/15\n" + std::string(90, 'x'), false},
      {200, "<html>" + std::string(90, 'x'), false},
  };
  for (const auto& c : cases) {
    ::unlink(dir_.file("cloudfront.ipv4.data").c_str());
    onApi = [&](const tlsconn::HttpRequest&) { return answer(c.status, c.body); };
    EXPECT_EQ(run(service::RefreshRangeFile(service::kRangeFiles[2], deps())), c.written)
        << c.body.size();
    std::string text;
    // ReadFile returns an error, so a successful read is a false value.
    EXPECT_EQ(!util::ReadFile(dir_.file("cloudfront.ipv4.data"), text), c.written);
  }
}

}  // namespace
