// The reference service's API host, asked with curl.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/test_dir.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.h"
#include "dns/message.h"
#include "dns/query.h"
#include "rules/china.h"
#include "util/json_file.h"

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class RefService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("data/version"));
    std::ofstream(dir_.file("data/cf.ipv4.txt")) << "13.32.0.0/15\n";
    std::ofstream(dir_.file("data/version/windows_vpn_v.json")) << R"({"version":"20.0.99","text":"new","url":"u"})";
    std::ofstream(dir_.file("zone")) << "# the test zone\n"
                                     << "www.example.test CNAME edge.example.test\n"
                                     << "edge.example.test A 192.0.2.1\n"
                                     << "edge.example.test A 192.0.2.2\n"
                                     << "six.example.test AAAA 2001:db8::6\n";
    std::ofstream(dir_.file("data/china.6.json"))
        << R"([["42540528726795050063891204319802818560","42540528726795050063891204319802818815","9"]])";
    std::string exe = std::getenv("VX_REFSERVICE");
    std::string out = dir_.file("out");
    std::string data = dir_.file("data");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string zone = dir_.file("zone");
    const char* argv[] = {exe.c_str(), "--data", data.c_str(), "--http", "127.0.0.1:0",
                          "--zone", zone.c_str(), "--dns-udp", "127.0.0.1:0", nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 100 && base_.empty(); ++i) {
      std::string line;
      util::ReadFile(out, line);
      util::Json j;
      std::size_t nl = line.find('\n');
      std::size_t nl2 = nl == std::string::npos ? nl : line.find('\n', nl + 1);
      if (nl2 == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      if (!util::ParseJson(line.substr(0, nl), j)) dns_ = j["dns-udp"].get<std::string>();
      if (!util::ParseJson(line.substr(nl + 1, nl2 - nl - 1), j)) base_ = "http://" + j["http"].get<std::string>() + "/";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(base_.empty());
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string curl(const std::string& args) { return run("curl -s " + args); }

  TestDir dir_;
  pid_t pid_ = -1;
  std::string base_, dns_;
};

TEST_F(RefService, ServesTheApiEndpoints) {
  EXPECT_EQ(curl(base_ + "version/windows_vpn_v.json"), R"({"version":"20.0.99","text":"new","url":"u"})");
  util::Json v;
  ASSERT_FALSE(util::ParseJson(curl(base_ + "version/other_v.json"), v));
  EXPECT_EQ(v["version"], "20.0.88") << "a built-in version file";
  EXPECT_EQ(curl(base_ + "cf.ipv4.txt"), "13.32.0.0/15\n");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + base_ + "ipv4.txt"), "404");

  // The domestic list arrives as a zlib stream the client decodes.
  std::string body = curl(base_ + "ip.china.6.bin");
  std::string json, stage, error;
  ASSERT_TRUE(rules::ZlibInflate(body, json, stage, error)) << stage << error;
  rules::ChinaTable6 t;
  ASSERT_TRUE(rules::DecodeChina6Download(json, t, error));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].C, 9);
}

TEST_F(RefService, OtherPathsEchoTheRequestAndPathsStayInside) {
  util::Json e;
  ASSERT_FALSE(util::ParseJson(curl("-X POST -H 'X-Probe: yes' --data-binary abc '" + base_ + "any/page?q=1'"), e));
  EXPECT_EQ(e["method"], "POST");
  EXPECT_EQ(e["target"], "/any/page?q=1");
  EXPECT_EQ(e["headers"]["X-Probe"], "yes");
  EXPECT_EQ(e["body"], "abc");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' --path-as-is '" + base_ + "version/../../etc_v.json'"), "404");
}

TEST_F(RefService, DnsOverUdpAnswersFromTheZone) {
  std::string port = dns_.substr(dns_.rfind(':') + 1);
  // A third-party client first.
  EXPECT_EQ(run("kdig +short @127.0.0.1 -p " + port + " www.example.test A"),
            "edge.example.test.\n192.0.2.1\n192.0.2.2\n");
  EXPECT_NE(run("kdig @127.0.0.1 -p " + port + " nope.example.test A").find("status: NXDOMAIN"), std::string::npos);

  core::Runtime rt(1);
  auto ask = [&](std::string name, std::uint16_t type) {
    return boost::asio::co_spawn(rt.NewStrand(), dnsq::QueryByUdp(core::Context::Background(), dns_, name, type),
                                 boost::asio::use_future)
        .get();
  };
  auto r = ask("www.example.test", dnsq::kTypeA);
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(r.answers, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"})) << "the CNAME in front is skipped";
  EXPECT_EQ(ask("www.example.test", dnsq::kTypeCNAME).answers, std::vector<std::string>{"edge.example.test."});
  EXPECT_EQ(ask("SIX.example.test", dnsq::kTypeAAAA).answers, std::vector<std::string>{"2001:db8::6"});
  r = ask("nope.example.test", dnsq::kTypeA);
  EXPECT_FALSE(r.ec);
  EXPECT_TRUE(r.answers.empty());
}

}  // namespace
