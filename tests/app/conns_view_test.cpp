// The connections and log views: what pages and scripts are sent.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/conns_view.h"
#include "common/test_dir.h"
#include "core/error.h"

namespace {

using namespace std::chrono_literals;

// A connection that only records a reset.
class Held final : public core::Conn {
 public:
  boost::asio::awaitable<core::IoResult> Read(boost::asio::mutable_buffer) override {
    co_return core::IoResult{core::Errc::eof, 0};
  }
  boost::asio::awaitable<core::IoResult> Write(boost::asio::const_buffer b) override {
    co_return core::IoResult{{}, b.size()};
  }
  void Close() override {}
  void Reset() override { reset = true; }
  core::Endpoint LocalAddr() const override { return {}; }
  core::Endpoint RemoteAddr() const override { return {}; }
  void SetReadDeadline(core::Deadline) override {}
  void SetWriteDeadline(core::Deadline) override {}
  bool reset = false;
};

// The argument of the last script of `name` ("vxConns(...)") as JSON.
nlohmann::json lastArg(const std::vector<std::string>& scripts, const std::string& name) {
  for (auto it = scripts.rbegin(); it != scripts.rend(); ++it) {
    if (it->rfind(name + "(", 0) != 0) continue;
    auto inner = it->substr(name.size() + 1, it->size() - name.size() - 2);
    if (name == "vxLog") inner = "[" + inner + "]";
    return nlohmann::json::parse(inner);
  }
  return nullptr;
}

struct View {
  TestDir dir;
  proxy::ConnTable table;
  std::vector<std::string> scripts;
  std::vector<std::string> rules;
  bool ruleWrites = true;
  app::ConnsView view{table, dir.file("run.log"), [this](std::string s) { scripts.push_back(s); },
                      [this](const std::string& host, char v) {
                        rules.push_back(std::string(1, v) + host);
                        return ruleWrites;
                      }};
};

// The page's commands: a page loaded again gets every row, ✕ resets that
// connection only, the rule buttons write a checked host and say so.
TEST(ConnsView, PageCommands) {
  View v;
  auto a = std::make_shared<Held>(), b = std::make_shared<Held>();
  auto ra = v.table.Open({proxy::ConnSource::tun, "10.0.0.2:1", "a.example", "443"}, a);
  auto rb = v.table.Open({proxy::ConnSource::socks5, "127.0.0.1:2", "B.Example", "80"}, b);
  auto t0 = std::chrono::steady_clock::now();

  v.view.TickConns(t0);
  auto m = lastArg(v.scripts, "vxConns");
  EXPECT_TRUE(m["full"]);
  ASSERT_EQ(m["add"].size(), 2u);
  EXPECT_EQ(m["add"][0]["host"], "a.example");
  EXPECT_EQ(m["add"][0]["source"], "tun");
  EXPECT_EQ(m["add"][0]["route"], "pending");

  v.view.TickConns(t0 + 1s);
  m = lastArg(v.scripts, "vxConns");
  EXPECT_FALSE(m["full"]);
  EXPECT_TRUE(m["add"].empty());

  v.view.Command("conns");
  v.view.TickConns(t0 + 2s);
  m = lastArg(v.scripts, "vxConns");
  EXPECT_TRUE(m["full"]);
  EXPECT_EQ(m["add"].size(), 2u);

  v.view.Command("x:" + std::to_string(rb.Id()));
  EXPECT_TRUE(b->reset);
  EXPECT_FALSE(a->reset);
  for (const char* bad : {"x:", "x:1x", "x:-1", "x:99999999999999999999999"}) v.view.Command(bad);
  EXPECT_FALSE(a->reset);

  struct Case {
    std::string command;
    std::string written;  // empty: nothing written
    std::string message;
  } cases[] = {
      {"r1:B.Example", "1b.example", "总是直连: b.example"},
      {"r2:a.example", "2a.example", "总是走代理: a.example"},
      {"r1:evil.example\n2x.example", "", "规则未能添加"},
      {"r2:a b", "", "规则未能添加"},
      {"r3:a.example", "", ""},
      {"r1:", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    v.rules.clear();
    v.scripts.clear();
    v.view.Command(c.command);
    EXPECT_EQ(v.rules.empty() ? "" : v.rules[0], c.written);
    auto msg = lastArg(v.scripts, "vxRule");
    EXPECT_EQ(msg.is_null() ? "" : msg.get<std::string>(), c.message);
  }
  v.ruleWrites = false;
  v.scripts.clear();
  v.view.Command("r1:a.example");
  EXPECT_EQ(lastArg(v.scripts, "vxRule"), "规则未能添加");
}

// Scripts' JSON: one line per row with the last rates; a close by id; the
// wrong method or id is refused. Bytes that are not UTF-8 in a name the
// application sent still give valid JSON.
TEST(ConnsView, ApiForScripts) {
  View v;
  auto a = std::make_shared<Held>();
  auto ra = v.table.Open({proxy::ConnSource::http, "127.0.0.1:9", "x\xff\xfe.example", "443"}, a);
  auto t = ra.Times({});
  *ra.Reason() = proxy::RouteReason::ruleProxy;
  *ra.Rule() = "line 7: 2*example";
  ra.Routed(proxy::Upstream{std::make_shared<Held>(), true}, "server");
  v.view.TickConns(std::chrono::steady_clock::now());
  t.counters->down += 5000;
  v.view.TickConns(std::chrono::steady_clock::now() + 1s);

  auto [status, body] = app::ConnsApi(v.view, "GET", "/api/conns", "");
  EXPECT_EQ(status, 200);
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(body.back(), '\n');
  auto row = nlohmann::json::parse(body);
  EXPECT_EQ(row["id"], ra.Id());
  EXPECT_EQ(row["source"], "http");
  EXPECT_EQ(row["route"], "tunnel");
  EXPECT_EQ(row["reason"], "rule-proxy");
  EXPECT_EQ(row["rule"], "line 7: 2*example");
  EXPECT_EQ(row["down"], 5000);
  EXPECT_GT(row["downRate"].get<std::uint64_t>(), 4000u);
  EXPECT_EQ(row["host"].get<std::string>().substr(0, 1), "x");

  struct Case {
    std::string method, path, query;
    int status;
  } cases[] = {
      {"POST", "/api/conns", "", 405},
      {"GET", "/api/conns/close", "id=1", 405},
      {"POST", "/api/conns/close", "", 400},
      {"POST", "/api/conns/close", "id=1&x", 400},
      {"POST", "/api/conns/close", "id=" + std::to_string(ra.Id() + 1), 404},
      {"GET", "/api/other", "", 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::ConnsApi(v.view, c.method, c.path, c.query).first, c.status)
        << c.method << " " << c.path << "?" << c.query;
  }
  EXPECT_FALSE(a->reset);
  auto closed = app::ConnsApi(v.view, "POST", "/api/conns/close", "id=" + std::to_string(ra.Id()));
  EXPECT_EQ(closed.first, 200);
  EXPECT_EQ(closed.second, "{\"closed\":true}\n");
  EXPECT_TRUE(a->reset);
}

// The sampling task with nobody watching: it sends nothing and sleeps; a
// page that comes (Wake) gets every row within a tick; a script's request
// keeps it sampling for a while with no page, then it sleeps again.
TEST(ConnsView, SleepsWhileNobodyWatches) {
  TestDir dir;
  proxy::ConnTable table;
  std::mutex mu;
  std::vector<std::string> scripts;
  std::atomic<bool> watching{false};
  auto pushed = [&] {
    std::lock_guard lock(mu);
    return scripts.size();
  };
  app::ConnsView view{table, dir.file("run.log"),
                      [&](std::string s) {
                        std::lock_guard lock(mu);
                        scripts.push_back(std::move(s));
                      },
                      [](const std::string&, char) { return true; },
                      app::ConnsViewTimes{20ms, 10ms, 300ms}};
  view.SetWatching([&] { return watching.load(); });
  auto c = std::make_shared<Held>();
  auto r = table.Open({proxy::ConnSource::socks5, "127.0.0.1:5000", "a.example", "443"}, c);

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  view.Start(io.get_executor());
  auto waitFor = [&](auto done) {
    for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };
  auto quiet = [&] {
    auto before = pushed();
    std::this_thread::sleep_for(150ms);
    return pushed() == before;
  };

  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(pushed(), 0u) << "sampled with nobody watching";

  watching = true;
  view.Wake();
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mu);
    auto m = lastArg(scripts, "vxConns");
    return !m.is_null() && m["full"] == true && m["add"].size() == 1;
  })) << "a page that came got no rows";

  watching = false;
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(quiet()) << "still sampling after the page left";

  auto [status, body] = app::ConnsApi(view, "GET", "/api/conns", "");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(nlohmann::json::parse(body)["upRate"], 0);
  auto before = pushed();
  EXPECT_TRUE(waitFor([&] { return pushed() > before + 2; })) << "a script's request woke nothing";
  // Past the linger it sleeps again.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(quiet()) << "still sampling after the script's linger";

  io.stop();
  loop.join();
}

// The run log as it grows: whole lines only, a line written in two pieces
// arrives once, a file cut at its cap is read again from the start, and the
// first look starts near the end of a large file.
TEST(LogTail, FollowsTheFile) {
  TestDir dir;
  auto path = dir.file("run.log");
  auto append = [&](const std::string& s) {
    std::ofstream(path, std::ios::app | std::ios::binary) << s;
  };
  app::LogTail tail(path);
  EXPECT_TRUE(tail.Poll().empty());  // not there yet
  append("one\ntwo\nthr");
  EXPECT_EQ(tail.Poll(), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(tail.Poll().empty());
  append("ee\r\n");
  EXPECT_EQ(tail.Poll(), std::vector<std::string>{"three"});
  // Cut to a shorter file.
  std::ofstream(path, std::ios::trunc | std::ios::binary) << "new\n";
  EXPECT_EQ(tail.Poll(), std::vector<std::string>{"new"});
  EXPECT_EQ(tail.Recent().back(), "new");

  auto big = dir.file("big.log");
  {
    std::ofstream out(big, std::ios::binary);
    for (int i = 0; i < 40000; ++i) out << "line " << i << " of the old part of the log\n";
  }
  app::LogTail late(big);
  auto lines = late.Poll();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.size(), app::LogTail::kKeep);
  EXPECT_EQ(lines.back(), "line 39999 of the old part of the log");
  EXPECT_EQ(late.Recent().size(), app::LogTail::kKeep);

  // The view sends the recent lines to a page once, then only new ones.
  View v;
  append("");
  std::ofstream(v.dir.file("run.log"), std::ios::binary) << "a\nerror: b\n";
  v.view.TickLog();
  EXPECT_EQ(lastArg(v.scripts, "vxLog"), nlohmann::json::parse(R"([["a","error: b"],true])"));
  std::ofstream(v.dir.file("run.log"), std::ios::app | std::ios::binary) << "c\n";
  v.view.TickLog();
  EXPECT_EQ(lastArg(v.scripts, "vxLog"), nlohmann::json::parse(R"([["c"],false])"));
  auto count = v.scripts.size();
  v.view.TickLog();
  EXPECT_EQ(v.scripts.size(), count);
}

TEST(RuleHost, OnlyNamesAndAddresses) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"Example.COM", "example.com"},
      {"a-b_c.example", "a-b_c.example"},
      {"2001:db8::1", "2001:db8::1"},
      {"", std::nullopt},
      {"a b", std::nullopt},
      {"a\nb", std::nullopt},
      {"*.example", std::nullopt},
      {"a/b", std::nullopt},
      {std::string(254, 'a'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(app::RuleHost(c.in), c.out) << c.in;
}

}  // namespace
