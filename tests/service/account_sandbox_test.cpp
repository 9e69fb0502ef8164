// The login probe of each kind of server against the reference service,
// inside the sandbox that account-sandbox.sh sets up (the service runs
// already; VX_ACCOUNT_WORK names its work directory).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/runtime.h"
#include "edge/init.h"
#include "platform/protect.h"
#include "service/account.h"
#include "service/server_list.h"
#include "tunnel/tunnel.h"
#include "util/files.h"
#include "util/json_file.h"
#include "util/process_info.h"
#include "util/settings.h"

namespace {

namespace asio = boost::asio;

template <typename T>
T run(asio::awaitable<T> aw) {
  return asio::co_spawn(core::Runtime::Get().NewStrand(), std::move(aw), asio::use_future).get();
}

class LoginProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* work = std::getenv("VX_ACCOUNT_WORK");
    if (!work || !std::getenv("VX_SANDBOX_HOST_NETNS")) return;
    work_ = work;
    std::string dir = work_ + "/probe";
    util::MakeDirs(dir);
    std::ofstream(dir + "/ipv4.cache.V4.txt") << "104.16.0.10,1ms\n104.16.0.11,1ms\n";
    std::ofstream(dir + "/cloudfront.ipv4.cache.V4.txt") << "13.35.0.10,1ms\n";
    util::SetDataDir(dir);
    platform::SetProtectionKeyPath(work_ + "/probe-key/user.key");
    service::SetApiBaseUrl(util::CurrentSettings()->ApiBaseUrl);
    run(cdnIp::InitCdnIp(10, 0));
  }
  void SetUp() override {
    if (work_.empty()) GTEST_SKIP() << "runs inside account-sandbox.sh";
  }
  static std::string login(const char* user, const char* password) {
    util::Json form{{"u", user}, {"p", password}, {"r", "0"}};
    return run(service::Login(form.dump(), util::VersionText())).substr(0, 3);
  }
  static std::string probe(const service::ServerEntry& s) {
    return run(service::LoginServer(s.Id, s.Name, s.Url, s.Host, s.Cdn));
  }
  static inline std::string work_;
};

// The reference tunnel server: TLS on 8443 (directly, or through the local
// Cloudflare edges), plain on 8081.
const service::ServerEntry kEdge{"1", "Edge", "https://srv.voxtera.example:8443", "", "1"};
const service::ServerEntry kDirect{"2", "Direct", "https://127.0.0.1:8443", "srv.voxtera.example",
                                   "2"};
const service::ServerEntry kSeven{"7", "Seven", "https://s7.sandbox.test:8443", "", "7"};
const service::ServerEntry kPlain{"8", "Plain", "http://127.0.0.1:8081", "srv.voxtera.example",
                                  "8"};

TEST_F(LoginProbe, EveryKindAcceptsTheAccount) {
  ASSERT_EQ(login("alice", "pw-alice-Secret"), "ok:");
  // Kinds 1 and 2 offer h2 and get it; kind 7's login preset as well; kind 8
  // is plain HTTP/1.1. Each is spoken as negotiated.
  for (const auto& s : {kEdge, kDirect, kSeven, kPlain})
    EXPECT_EQ(probe(s), "ok") << "kind " << s.Cdn;
}

TEST_F(LoginProbe, RefusalsAndFailuresComeBackAsText) {
  ASSERT_EQ(login("bob", "pw-bob"), "ok:");
  EXPECT_EQ(probe(kDirect), "账号或令牌无效");
  ASSERT_EQ(login("alice", "pw-alice-Secret"), "ok:");
  tunnel::SetSessionQuery("1001", "not-issued");
  EXPECT_EQ(probe(kSeven), "账号或令牌无效");
  auto down = probe({"9", "Down", "https://127.0.0.1:1", "srv.voxtera.example", "2"});
  EXPECT_NE(down, "ok");
  EXPECT_FALSE(down.empty());
  EXPECT_NE(probe({"9", "Unknown", "https://127.0.0.1:443", "", "5"}), "ok");
}

TEST_F(LoginProbe, TheServiceDecodesTheQuery) {
  ASSERT_EQ(login("alice", "pw-alice-Secret"), "ok:");
  // "1001" written with escapes throughout.
  std::string q =
      "?id=%31%30%30%31" + tunnel::SessionQuery().substr(tunnel::SessionQuery().find("&token="));
  service::SetSessionHooks({nullptr, [q] { return q; }});
  EXPECT_EQ(probe(kPlain), "ok");
  EXPECT_EQ(probe(kDirect), "ok");
  service::SetSessionHooks({});
}

}  // namespace

// Edge probe cycles keep running on the runtime's threads: end without
// running static destructors under them, as the tools do.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(rc);
}
