// Service requests through all three transports to the reference service,
// inside the sandbox that service-sandbox.sh sets up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/runtime.h"
#include "edge/init.h"
#include "rules/china.h"
#include "service/china_fetch.h"
#include "service/web.h"
#include "util/json_file.h"
#include "util/process_info.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <typename T>
T run(asio::awaitable<T> aw) {
  return asio::co_spawn(core::Runtime::Get().NewStrand(), std::move(aw), asio::use_future).get();
}

class ServiceSandbox : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* work = std::getenv("VX_SERVICE_WORK");
    if (!work || !std::getenv("VX_SANDBOX_HOST_NETNS")) return;
    work_ = work;
    std::string exe = std::getenv("VX_REFSERVICE");
    std::string data = work_ + "/api", cert = work_ + "/ca/api.pem", key = work_ + "/ca/api.key";
    const char* argv[] = {exe.c_str(), "--data",     data.c_str(), "--https",   "0.0.0.0:443",
                          "--cert",    cert.c_str(), "--key",      key.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    std::this_thread::sleep_for(300ms);
    util::SetDataDir(work_ + "/client");
    run(cdnIp::InitCdnIp(10, 0));
  }
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void SetUp() override {
    if (work_.empty()) GTEST_SKIP() << "runs inside service-sandbox.sh";
  }
  std::pair<std::error_code, std::string> get(std::string url, int attempts = 3) {
    auto req = std::make_shared<service::HttpRequest>();
    req->Url = std::move(url);
    return run(service::TryGetClientUrl(req, attempts, 5s));
  }

  static inline std::string work_;
  static inline pid_t pid_ = -1;
};

TEST_F(ServiceSandbox, VersionFileThroughEachTransport) {
  const char* urls[] = {
      "https://api.voxtera.example/version/windows_vpn_v.json",       // Cloudflare edges, HTTP/2
      "https://d1voxtera.cloudfront.net/version/windows_vpn_v.json",  // CloudFront edges, HTTP/2
      "https://127.0.0.1/version/windows_vpn_v.json",                 // address transport, HTTP/1.1
  };
  for (const char* url : urls) {
    auto [ec, body] = get(url);
    EXPECT_FALSE(ec) << url << ": " << ec.message();
    util::Json v;
    ASSERT_FALSE(util::ParseJson(body, v)) << url << ": " << body;
    EXPECT_EQ(v["version"], "20.0.99") << url;
  }
  // A 404 with a body is a success; zero attempts fail at once.
  auto [ec, body] = get("https://api.voxtera.example/ipv4.txt");
  EXPECT_FALSE(ec);
  EXPECT_EQ(body, "not found");
  EXPECT_EQ(get("https://api.voxtera.example/version/windows_vpn_v.json", 0).first.message(),
            "EOF");
}

TEST_F(ServiceSandbox, DomesticListsDownloadIntoAFreshDataDirectory) {
  run(rules::initChinaCidrs(service::ChinaFetch(), "https://api.voxtera.example/"));
  std::string f4, f6;
  EXPECT_FALSE(util::ReadFile(work_ + "/client/china.4.json", f4));
  EXPECT_FALSE(util::ReadFile(work_ + "/client/china.6.json", f6));
  EXPECT_EQ(rules::ChinaTable4Now().size(), 25u);
  EXPECT_EQ(rules::ChinaTable6Now().size(), 22u);
  EXPECT_EQ(rules::IpIsChina(asio::ip::make_address("1.0.0.5")), 3);
  EXPECT_EQ(rules::IpIsChina(asio::ip::make_address("1.0.1.5")), 9);
  EXPECT_EQ(rules::IpIsChina(asio::ip::make_address("2400::1")), 9);
}

std::string runText(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// vxdiag reaches named hosts as the client does, and prints bodies that are
// not text.
TEST_F(ServiceSandbox, VxdiagLoadsEdgesAndPrintsBinaryBodies) {
  const char* vxdiag = std::getenv("VX_VXDIAG");
  if (!vxdiag || !*vxdiag) GTEST_SKIP() << "no vxdiag given";
  std::string dir = work_ + "/diag";
  util::Json j;
  std::string china = runText(std::string(vxdiag) + " china --data-dir " + dir +
                              " --api-base https://api.voxtera.example/ 1.0.0.5 2>/dev/null");
  ASSERT_FALSE(util::ParseJson(china, j)) << china;
  EXPECT_EQ(j["addr"], "1.0.0.5");
  EXPECT_EQ(j["class"], 3) << china;

  std::string fetch = runText(std::string(vxdiag) + " fetch --data-dir " + dir +
                              " https://api.voxtera.example/ip.china.4.bin 2>/dev/null");
  ASSERT_FALSE(util::ParseJson(fetch, j)) << fetch;
  EXPECT_EQ(j["status"], 200) << fetch;
  ASSERT_TRUE(j.contains("body_base64")) << fetch;
  std::string b64 = j["body_base64"];
  EXPECT_EQ(b64.size(), (j["bytes"].get<std::size_t>() + 2) / 3 * 4) << fetch;
}

}  // namespace
