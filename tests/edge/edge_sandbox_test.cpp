// Probing and handout in the sandboxed Internet. edge-sandbox-test.sh runs this
// program through tests/sandbox/run with 104.16.0.0/24 (Cloudflare) and
// 13.35.0.0/24 (CloudFront) made local. Started any other way, every test
// skips: it listens on port 443 and dials public addresses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/log_capture.h"
#include "common/test_dir.h"
#include "core/runtime.h"
#include "edge/cloudflare.h"
#include "edge/cloudfront.h"
#include "edge/init.h"
#include "edge/provider.h"
#include "rules/rules.h"
#include "util/log.h"
#include "util/process_info.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

bool inSandbox() {
  const char* host = std::getenv("VX_SANDBOX_HOST_NETNS");
  char buf[128];
  ssize_t n = ::readlink("/proc/self/ns/net", buf, sizeof buf);
  return host && n > 0 && std::string(buf, static_cast<std::size_t>(n)) != host;
}

#define REQUIRE_SANDBOX()                                   \
  do {                                                      \
    if (!inSandbox()) {                                     \
      GTEST_SKIP() << "runs only inside tests/sandbox/run"; \
    }                                                       \
  } while (0)

template <typename T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(core::Runtime::Get().NewStrand(), std::move(task), asio::use_future).get();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

int listenOn(const char* ip, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(443);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << ip;
  EXPECT_EQ(::listen(fd, backlog), 0);
  return fd;
}

// Port 443 on every address, accepting and closing at once, as an edge that
// answers every handshake.
class Edge443 {
 public:
  Edge443() : fd_(listenOn("0.0.0.0", 4096)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
      }
    });
  }
  ~Edge443() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One address stops answering: a listener of its own, with a full accept
// queue, drops every new handshake.
class Silent443 {
 public:
  explicit Silent443(const std::string& ip) : fd_(listenOn(ip.c_str(), 0)) {
    for (int i = 0; i < 2; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(443);
      inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
      ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fill_.push_back(c);
    }
    std::this_thread::sleep_for(100ms);
  }
  ~Silent443() {
    for (int c : fill_) ::close(c);
    ::close(fd_);
  }

 private:
  int fd_;
  std::vector<int> fill_;
};

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(EdgeSandbox, CycleKeepsFastAddressesAndHandoutCoolsThenRetires) {
  REQUIRE_SANDBOX();
  Edge443 edge;
  TestDir dir;
  LogCapture log(dir.file("run.log"));
  cdnIp::ProviderOptions opts;
  opts.kind = cdnIp::Kind::cloudflare;
  opts.times.MinCycle = 1s;
  opts.times.ConnTimeout = 300ms;
  opts.times.CloudflareCooling = 2s;
  opts.times.CloudflareRetire = 4s;
  cdnIp::Provider p(std::move(opts));
  p.SetRanges(cdnIp::ParseRanges("104.16.0.0/24"));
  p.SetWorkers(25);
  p.SetCacheFile(dir.file("ipv4.cache.V4.txt"));
  run(p.InitCacheIp());

  // At least 50 kept, best first, and the best 30 served.
  auto lines = cdnIp::ParseCacheFile(readFile(dir.file("ipv4.cache.V4.txt")));
  ASSERT_GE(lines.size(), 50u) << log.Text();
  std::set<std::string> distinct;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_TRUE(lines[i].rtt);
    EXPECT_EQ(lines[i].ip.rfind("104.16.0.", 0), 0u);
    if (i > 0) {
      EXPECT_LE(*lines[i - 1].rtt, *lines[i].rtt);
    }
    distinct.insert(lines[i].ip);
  }
  EXPECT_EQ(distinct.size(), lines.size());
  auto serving = p.Serving();
  ASSERT_EQ(serving.size(), 30u);
  for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(serving[i]->Ip, lines[i].ip);

  // Handout rotates: thirty calls reach the thirty addresses, in slot order.
  std::vector<std::string> remotes;
  for (int i = 0; i < 30; ++i) {
    auto [ec, conn] = run(p.GetCdnConn("443", 6));
    ASSERT_FALSE(ec) << ec.message();
    remotes.push_back(conn->RemoteAddr().ip.to_string());
    conn->Close();
  }
  for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(remotes[i], serving[(i + 1) % 30]->Ip);

  // One address stops answering. A round of thirty calls tries every slot
  // first once.
  const std::string silent = serving[5]->Ip;
  Silent443 stop(silent);
  auto round = [&] {
    for (int i = 0; i < 30; ++i) {
      auto [ec, conn] = run(p.GetCdnConn("443", 6));
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_NE(conn->RemoteAddr().ip.to_string(), silent);
      conn->Close();
    }
  };
  round();
  const std::int64_t t0 = serving[5]->Last;
  ASSERT_GT(t0, 0) << log.Text();
  EXPECT_EQ(count(log.Text(), "GetConnByIp:" + silent + "i/o timeout"), 1u);
  // Cooling: not tried.
  round();
  EXPECT_EQ(count(log.Text(), "GetConnByIp:" + silent + "i/o timeout"), 1u);
  // Past cooling, before retirement: tried, kept.
  while (nowSeconds() - t0 < 2) std::this_thread::sleep_for(50ms);
  round();
  EXPECT_EQ(count(log.Text(), "GetConnByIp:" + silent + "i/o timeout"), 2u);
  ASSERT_TRUE(p.Serving()[5]);
  EXPECT_EQ(p.Serving()[5]->Last, t0);
  // Past retirement: tried once more and its slot emptied.
  while (nowSeconds() - t0 < 4) std::this_thread::sleep_for(50ms);
  round();
  EXPECT_EQ(count(log.Text(), "GetConnByIp:" + silent + "i/o timeout"), 3u);
  EXPECT_EQ(p.Serving()[5], nullptr);
  EXPECT_EQ(count(log.Text(), "cloudflare delete ip:" + silent + "\n"), 1u);
  EXPECT_EQ(p.GetCacheIplen(), 30);
  while (p.PendingCycles() > 0 || p.CycleRunning()) std::this_thread::sleep_for(50ms);
}

TEST(EdgeSandbox, StartUpLoadsRangeFilesAndBothProvidersServe) {
  REQUIRE_SANDBOX();
  Edge443 edge;
  TestDir dir;
  util::SetDataDir(dir.path());
  {
    std::ofstream(dir.file("ipv4.data")) << "104.16.0.0/24";
    std::ofstream(dir.file("cloudfront.ipv4.data")) << "13.35.0.0/24";
    std::ofstream(dir.file("ipv4.cache.V4.txt")) << "104.16.0.1,1ms";
  }
  LogCapture log(dir.file("run.log"));
  run(cdnIp::InitCdnIp(25, cdnIp::kRemoveCloudflare));
  EXPECT_NE(log.Text().find("load ip from:" + dir.file("ipv4.data")), std::string::npos);
  EXPECT_NE(log.Text().find("load ip from:" + dir.file("cloudfront.ipv4.data")), std::string::npos);
  // The rules are loaded (defaults written), the cache was removed first.
  EXPECT_EQ(rules::GetPrsVal("www.google.com"), '2');
  EXPECT_EQ(log.Text().find("get cacheIp from file:" + dir.file("ipv4.cache.V4.txt")),
            std::string::npos);
  for (int i = 0; i < 600 && cdnIp::GetCdnIplen() <= 2; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GT(cdnIp::GetCdnIplen(), 2) << log.Text();
  for (int i = 0; i < 3; ++i) {
    auto [ec, conn] = run(cloudflare::GetCdnConn("443", 6));
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(conn->RemoteAddr().ip.to_string().rfind("104.16.0.", 0), 0u);
    auto [ec2, conn2] = run(cloudfront::GetCdnConn("443", 6));
    ASSERT_FALSE(ec2) << ec2.message();
    EXPECT_EQ(conn2->RemoteAddr().ip.to_string().rfind("13.35.0.", 0), 0u);
  }
  // The cycles end by writing the cache files; Cloudflare then serves from
  // its serving list.
  auto cached = [&] {
    return !readFile(dir.file("ipv4.cache.V4.txt")).empty() &&
           !readFile(dir.file("cloudfront.ipv4.cache.V4.txt")).empty();
  };
  for (int i = 0; i < 600 && !cached(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(cached());
  EXPECT_EQ(cloudflare::GetCacheIplen(), 30);
  EXPECT_GE(cloudfront::GetCacheIplen(), 50);
  auto [ec, conn] = run(cloudflare::GetCdnConn("443", 6));
  ASSERT_FALSE(ec) << ec.message();
}

TEST(EdgeSandbox, BadRangeFileIsDeletedAndTheBuiltInListProbed) {
  REQUIRE_SANDBOX();
  // Only 104.16.0.0/24 of the built-in list answers; every other address is
  // unreachable in the sandbox.
  Edge443 edge;
  TestDir dir;
  std::ofstream(dir.file("ipv4.data")) << "<html>not a range list</html>";
  std::string text(cdnIp::kCloudflareRanges);
  EXPECT_FALSE(cdnIp::loadIpFromFile(dir.file("ipv4.data"), text));
  EXPECT_EQ(::access(dir.file("ipv4.data").c_str(), F_OK), -1);
  cdnIp::ProviderOptions opts;
  opts.kind = cdnIp::Kind::cloudfront;
  opts.times.MinCycle = 0s;
  cdnIp::Provider p(std::move(opts));
  // The built-in list's chunks within the local range: a cycle over it finds
  // its addresses.
  std::vector<cdnIp::IpRange> local;
  for (const auto& r : cdnIp::ParseRanges(text)) {
    if (r.first <= 0x68100000u + 255 && r.last >= 0x68100000u) local.push_back(r);
  }
  ASSERT_FALSE(local.empty());
  p.SetRanges(local);
  run(p.InitCacheIp());
  EXPECT_GE(p.GetCacheIplen(), 50);
}

}  // namespace
