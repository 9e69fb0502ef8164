// Proxy rules: the rules file, lookups, defaults, reloads and learning; the
// sharded map.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <thread>

#include "common/log_capture.h"
#include "common/test_dir.h"
#include "core/runtime.h"
#include "rules/rules.h"
#include "util/log.h"
#include "util/process_info.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A data directory holding the rules file.
class RulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::SetDataDir(dir_.path());
    rules::SetProxyMode(rules::ProxyMode::Unset);
  }
  void TearDown() override { rules::SetProxyMode(rules::ProxyMode::Unset); }
  std::string rulesFile() const { return dir_.file(rules::kRulesFile); }
  void load(const std::string& text) {
    writeFile(rulesFile(), text);
    rules::LoadPrsFromFile();
  }
  TestDir dir_;
};

std::string val(char c) { return c == 0 ? std::string("none") : std::string(1, c); }

TEST_F(RulesTest, LookupFollowsTheFileLineByLine) {
  struct Case {
    const char* file;
    const char* host;
    const char* want;
  };
  const Case cases[] = {
      // Wildcards cover the domain and every name below it, nothing else.
      {"1*example.org\n", "example.org", "1"},
      {"1*example.org\n", "x.example.org", "1"},
      {"1*example.org\n", "x.y.example.org", "1"},
      {"1*example.org\n", "badexample.org", "none"},
      {"1*example.org\n", "example.org.cn", "none"},
      // Exact rules match only the whole host.
      {"2sub.example.org\n", "sub.example.org", "2"},
      {"2sub.example.org\n", "a.sub.example.org", "none"},
      // An exact rule wins over a wildcard; a longer wildcard over a shorter.
      {"0*example.org\n1sub.example.org\n", "sub.example.org", "1"},
      {"0*example.org\n1sub.example.org\n", "mail.example.org", "0"},
      {"2*example.org\n1*a.example.org\n", "b.a.example.org", "1"},
      {"2*example.org\n1*a.example.org\n", "b.example.org", "2"},
      {"2*org\n", "a.b.example.org", "2"},
      // Trimmed lines; short lines and other first characters are ignored.
      {"  2host.example \r\n", "host.example", "2"},
      {"\t1host.example\t", "host.example", "1"},
      // Unicode spaces too: U+3000 and U+00A0.
      {"\xE3\x80\x80"
       "2host.example\xC2\xA0\r\n",
       "host.example", "2"},
      {"3x.example\n2x\n1*\n", "x.example", "none"},
      {"3x.example\n2x\n", "x", "none"},
      {"#2host.example\n", "host.example", "none"},
      // A later line for the same domain and kind replaces the earlier one.
      {"2host.example\n0host.example\n", "host.example", "0"},
      {"2*example.org\n1*example.org\n", "a.example.org", "1"},
      // Bytes as written: no lower-casing.
      {"2Host.Example\n", "host.example", "none"},
      {"2Host.Example\n", "Host.Example", "2"},
      // The last line needs no line feed.
      {"1a.example\n2b.example", "b.example", "2"},
  };
  for (const auto& c : cases) {
    load(c.file);
    EXPECT_EQ(val(rules::GetPrsVal(c.host)), c.want) << "file " << c.file << " host " << c.host;
  }
}

TEST_F(RulesTest, GlobalModeProxiesEveryName) {
  load("0*reject.example\n1direct.example\n");
  rules::SetProxyMode(rules::ProxyMode::Global);
  for (const char* host :
       {"reject.example", "a.reject.example", "direct.example", "other.example", ""}) {
    EXPECT_EQ(rules::GetPrsVal(host), '2') << host;
  }
  rules::SetProxyMode(rules::ProxyMode::Smart);
  EXPECT_EQ(rules::GetPrsVal("a.reject.example"), '0');
  EXPECT_EQ(rules::GetPrsVal("direct.example"), '1');
  EXPECT_EQ(rules::GetPrsVal("other.example"), 0);
}

TEST_F(RulesTest, NoRuleLinesMeansDefaultsWrittenToTheFile) {
  const std::string defaults = rules::DefaultRulesText();
  const std::string header = defaults.substr(0, defaults.find('\n') + 1);
  // The missing file, a file holding only the header, and one with comments
  // and malformed lines only.
  for (const char* before :
       {static_cast<const char*>(nullptr), "HEADER", "# mine\n3x.example\n2x\n"}) {
    ::unlink(rulesFile().c_str());
    if (before)
      writeFile(rulesFile(), std::string(before) == "HEADER" ? header : std::string(before));
    LogCapture log;
    rules::LoadPrsFromFile();
    EXPECT_NE(log.Text().find("加载规则成功:0条 用时:"), std::string::npos) << log.Text();
    std::string file = readFile(rulesFile());
    EXPECT_EQ(file, defaults);
    struct stat st {};
    ASSERT_EQ(::stat(rulesFile().c_str(), &st), 0);
  }

  // The header line, ten wildcard lines and one exact line.
  std::string file = readFile(rulesFile());
  EXPECT_EQ(header.size(), 134u);
  EXPECT_EQ(
      header.rfind(
          "#格式 [0|1|2]域名 (0拒绝 1直连 2代理) 一行一个 *为全域名 如 1*baidu.com 代表baidu.com",
          0),
      0u);
  std::istringstream lines(file.substr(header.size()));
  std::string line;
  int wild[3] = {0, 0, 0}, exact = 0;
  while (std::getline(lines, line)) {
    ASSERT_GE(line.size(), 3u);
    if (line[1] == '*') {
      ++wild[line[0] - '0'];
    } else {
      ++exact;
      EXPECT_EQ(line[0], '0');
    }
  }
  EXPECT_EQ(wild[0], 1);
  EXPECT_EQ(wild[1], 2);
  EXPECT_EQ(wild[2], 7);
  EXPECT_EQ(exact, 1);
  EXPECT_EQ(file.back(), '\n');

  // The defaults are in force.
  EXPECT_EQ(rules::GetPrsVal("pos.baidu.com"), '0');
  EXPECT_EQ(rules::GetPrsVal("www.baidu.com"), '1');
  EXPECT_EQ(rules::GetPrsVal("www.youtube.com"), '2');
  EXPECT_EQ(rules::GetPrsVal("ad.doubleclick.net"), '0');
}

TEST_F(RulesTest, FileThatCannotBeReadIsNotReplaced) {
  // A file of 100 MiB or more is not read: the defaults apply, but the
  // user's file stays as it is.
  writeFile(rulesFile(), "2big.example\n");
  ASSERT_EQ(::truncate(rulesFile().c_str(), static_cast<off_t>(rules::kMaxRulesFile - 1)), 0);
  LogCapture log;
  rules::LoadPrsFromFile();
  EXPECT_NE(log.Text().find("加载规则成功:0条"), std::string::npos);
  EXPECT_EQ(rules::GetPrsVal("big.example"), 0);
  EXPECT_EQ(rules::GetPrsVal("www.google.com"), '2');
  struct stat st {};
  ASSERT_EQ(::stat(rulesFile().c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), rules::kMaxRulesFile - 1);

  // One byte less is read.
  ASSERT_EQ(::truncate(rulesFile().c_str(), static_cast<off_t>(rules::kMaxRulesFile - 2)), 0);
  rules::LoadPrsFromFile();
  EXPECT_EQ(rules::GetPrsVal("big.example"), '2');
}

TEST_F(RulesTest, ReloadDuringReloadDoesNothing) {
  load("2first.example\n");
  // A FIFO holds the first load inside its read until we write the rules.
  ::unlink(rulesFile().c_str());
  ASSERT_EQ(::mkfifo(rulesFile().c_str(), 0600), 0);
  std::atomic<bool> firstDone{false};
  std::thread first([&] {
    rules::LoadPrsFromFile();
    firstDone = true;
  });
  // Wait until the first load opened the FIFO (it blocks in open until a
  // writer comes): opening for writing without blocking succeeds only then.
  int wfd = -1;
  for (int i = 0; i < 500 && wfd < 0; ++i) {
    wfd = ::open(rulesFile().c_str(), O_WRONLY | O_NONBLOCK);
    if (wfd < 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(wfd, 0);
  {
    LogCapture log;
    rules::LoadPrsFromFile();  // returns at once
    EXPECT_EQ(log.Text(), "");
    EXPECT_FALSE(firstDone);
    EXPECT_EQ(rules::GetPrsVal("first.example"), '2');
  }
  std::string text = "1second.example\n";
  ASSERT_EQ(::write(wfd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(wfd);
  first.join();
  EXPECT_EQ(rules::GetPrsVal("second.example"), '1');
  EXPECT_EQ(rules::GetPrsVal("first.example"), 0);
  ::unlink(rulesFile().c_str());
}

TEST_F(RulesTest, LearnedHostIsAppendedOnceAndSurvivesAReload) {
  load("1direct.example\n");
  rules::StartPrsLoop();
  auto send = [](std::string entry) {
    boost::asio::co_spawn(
        core::Runtime::Get().NewStrand(),
        [entry]() -> boost::asio::awaitable<void> {
          co_await rules::learnQueue().async_send(boost::system::error_code(), entry,
                                                  boost::asio::use_awaitable);
        },
        boost::asio::use_future)
        .get();
  };
  for (const char* e : {"2blocked.example", "2203.0.113.5", "22001:db8::1", "2::ffff:1.2.3.4", "2",
                        "", "2blocked.example", "1direct.example", "2done.example"}) {
    send(e);
  }
  // Entries are taken in order: once the last is in the file, all were
  // handled (a host enters the map just before its line is appended).
  auto done = [&] { return readFile(rulesFile()).find("2done.example\n") != std::string::npos; };
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rules::GetPrsVal("blocked.example"), '2');
  EXPECT_EQ(rules::GetPrsVal("203.0.113.5"), 0);
  EXPECT_EQ(rules::GetPrsVal("2001:db8::1"), 0);
  EXPECT_EQ(readFile(rulesFile()), "1direct.example\n2blocked.example\n2done.example\n");

  rules::LoadPrsFromFile();
  EXPECT_EQ(rules::GetPrsVal("blocked.example"), '2');
  EXPECT_EQ(rules::GetPrsVal("direct.example"), '1');
}

// A rule the user adds from the connections view replaces a learned or
// wildcard rule at once and stays after a reload (its line comes last).
TEST_F(RulesTest, UserRuleAppliesAtOnceAndSurvivesAReload) {
  load("2learned.example\n2*wild.example\n");
  struct Case {
    std::string host;
    char value;
    bool ok;
  } cases[] = {
      {"learned.example", '1', true},
      {"a.wild.example", '1', true},
      {"new.example", '2', true},
      {"bad.example", '0', false},
      {"bad.example", '3', false},
      {"two\nlines.example", '1', false},
      {"", '1', false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules::AddUserRule(c.host, c.value), c.ok) << c.host;
  }
  auto check = [] {
    EXPECT_EQ(rules::GetPrsVal("learned.example"), '1');
    EXPECT_EQ(rules::GetPrsVal("a.wild.example"), '1');
    EXPECT_EQ(rules::GetPrsVal("b.wild.example"), '2');
    EXPECT_EQ(rules::GetPrsVal("new.example"), '2');
    EXPECT_EQ(rules::GetPrsVal("bad.example"), 0);
  };
  check();
  EXPECT_EQ(readFile(rulesFile()),
            "2learned.example\n2*wild.example\n1learned.example\n1a.wild.example\n2new.example\n");
  rules::LoadPrsFromFile();
  check();
}

// The connections view names the rule that decided: the file's line (every
// line counts, comments and blanks too) as it reads there, or a host added
// or learned in this run until a reload finds it as a line.
TEST_F(RulesTest, RuleNameSaysWhichRuleDecided) {
  load(
      "#header\n\n2*example.org\n  1*a.example.org \n1host.example.org\n2host.example.org\n"
      "x\n0*ads.test\n");
  struct Case {
    const char* host;
    const char* want;
  };
  const Case cases[] = {
      {"example.org", "line 3: 2*example.org"},
      {"b.example.org", "line 3: 2*example.org"},
      {"b.a.example.org", "line 4: 1*a.example.org"},
      // The later line of the same host replaces the earlier one.
      {"host.example.org", "line 6: 2host.example.org"},
      {"x.ads.test", "line 8: 0*ads.test"},
      {"other.test", ""},
      {"org", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rules::RuleName(c.host), c.want) << c.host;

  ASSERT_TRUE(rules::AddUserRule("b.example.org", '1'));
  EXPECT_EQ(rules::RuleName("b.example.org"), "added: 1b.example.org");
  rules::StartPrsLoop();
  boost::asio::co_spawn(
      core::Runtime::Get().NewStrand(),
      []() -> boost::asio::awaitable<void> {
        co_await rules::learnQueue().async_send(
            boost::system::error_code(), std::string("2learned.test"), boost::asio::use_awaitable);
      },
      boost::asio::use_future)
      .get();
  for (int i = 0; i < 500 && rules::GetPrsVal("learned.test") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(rules::RuleName("learned.test"), "learned: 2learned.test");

  rules::SetProxyMode(rules::ProxyMode::Global);
  EXPECT_EQ(rules::RuleName("b.example.org"), "");
  rules::SetProxyMode(rules::ProxyMode::Smart);

  // Appended lines are file lines after a reload. The learned host reaches
  // the map before the learning task appends it to the file.
  for (int i = 0; i < 500 && readFile(rulesFile()).find("2learned.test\n") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  rules::LoadPrsFromFile();
  EXPECT_EQ(rules::RuleName("b.example.org"), "line 9: 1b.example.org");
  EXPECT_EQ(rules::RuleName("learned.test"), "line 10: 2learned.test");
}

TEST_F(RulesTest, LookupsDuringReloadsSeeOneWholeLoad) {
  writeFile(rulesFile(), "1a.example\n2*b.example\n");
  rules::LoadPrsFromFile();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        if (rules::GetPrsVal("a.example") != '1') ++bad;
        if (rules::GetPrsVal("x.b.example") != '2') ++bad;
      }
    });
  }
  for (int i = 0; i < 50; ++i) rules::LoadPrsFromFile();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
}

TEST(SharedMap, GetReturnsTheShardThatSetIWrites) {
  rules::sharedMap<int> m;
  EXPECT_EQ(m.size, 512u);
  auto [shard, v, found] = m.get("key.example");
  EXPECT_FALSE(found);
  EXPECT_EQ(v, 0);
  m.setI(shard, "key.example", 7);
  EXPECT_EQ(std::get<1>(m.get("key.example")), 7);
  m.set("key.example", 8);
  EXPECT_EQ(std::get<1>(m.get("key.example")), 8);
  EXPECT_EQ(m.Len(), 1u);

  // Keys spread over the shards.
  std::set<std::size_t> used;
  for (int i = 0; i < 20000; ++i) used.insert(m.shardOf("host" + std::to_string(i) + ".example"));
  EXPECT_GT(used.size(), 500u);
}

}  // namespace
