// The account and server flows and TUN switching, over recorded
// dependencies: what reaches the page, the tunnel and conf.json.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/flows.h"
#include "app/tun_switch.h"
#include "core/runtime.h"

namespace {

namespace asio = boost::asio;
using service::ServerEntry;
using namespace std::chrono_literals;

// Runs a coroutine to completion from the plain test thread: spawns it on a fresh strand of the
// shared runtime and blocks on the future, so an exception thrown inside the coroutine is rethrown
// here by get().
template <typename T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(core::Runtime::Get().NewStrand(), std::move(task), asio::use_future).get();
}

// Waits d on the current executor; with as_tuple a cancelled or failed wait hands back its error
// code, which is dropped, instead of throwing.
asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Reads a single-quoted script string literal at the start of `s` (as a
// script engine would), returning its value and advancing `s` past it.
std::string readJsLiteral(std::string_view& s) {
  // The literal must begin with a single quote; a failed expectation is recorded and parsing still
  // goes on.
  EXPECT_EQ(s.substr(0, 1), "'");
  std::string out;
  std::size_t i = 1;
  // Reads n hex digits starting at i and moves i past them; for the escape "\x3c" the two digits
  // give 0x3c.
  auto hex = [&](std::size_t n) {
    unsigned v = std::stoul(std::string(s.substr(i, n)), nullptr, 16);
    i += n;
    return v;
  };
  // Stops at the first unescaped quote; an escaped quote is taken in as part of a two-character
  // escape, so "\'" never ends the literal.
  while (i < s.size() && s[i] != '\'') {
    char c = s[i++];
    // The check fails when the pushed script holds a bare line feed inside the string.
    EXPECT_NE(c, '\n') << "raw line feed inside a literal";
    if (c != '\\') {
      out += c;
      continue;
    }
    char e = s[i++];
    if (e == 'n') {
      out += '\n';
    } else if (e == 'r') {
      out += '\r';
    } else if (e == 'x') {
      out += static_cast<char>(hex(2));
    } else if (e == 'u') {
      // Rebuilds the UTF-8 bytes from a fixed E2 80 prefix and the low six bits, which works only
      // because U+2028 and U+2029 share that prefix: 0x2028 & 0x3f is 0x28, and 0x80 | 0x28 gives
      // the last byte 0xA8.
      unsigned cp = hex(4);  // only U+2028/2029 are written this way
      out += "\xe2\x80";
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += e;
    }
  }
  EXPECT_LT(i, s.size()) << "unterminated literal";
  // Leaves s just past the closing quote, so callers can check what follows, such as ")" after a
  // handler's argument.
  s.remove_prefix(i + 1);
  return out;
}

// Undoes the five entities the page markup uses; "&amp;" comes last so that "&amp;lt;" yields
// "&lt;" and not "<".
std::string htmlUnescape(std::string s) {
  for (auto [from, to] :
       {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
    // Searching again from at + 1 skips the one character just written, so "&amp;amp;" becomes
    // "&amp;" and not "&".
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) {
      s.replace(at, std::strlen(from), to);
    }
  }
  return s;
}

// Fake flow dependencies that log each call under one mutex and answer from preset fields; the
// tests read the vectors after run() has returned.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> pushes, alerts, logins, saved;
  std::vector<ServerEntry> current;
  std::map<std::string, std::string> serverAnswers;  // id -> LoginServer answer ("ok" default)
  std::map<std::string, std::int64_t> latency;       // url -> ms
  int latencyCalls = 0;
  // inLogin counts LoginServer calls now in progress and maxInLogin the highest count seen, which
  // shows whether server changes overlapped.
  int inLogin = 0, maxInLogin = 0;
  // The saved selection: lastSelected reads it and saveSelected overwrites it.
  std::string ls;
  // Returned as is by Login, so a test chooses between an "ok:" body and an error text.
  std::string loginAnswer;
  // Server list returned by LoadServerlist, as JSON or as any other text.
  std::string list;
  // Stored login fields handed out by RememberedLogin.
  std::map<std::string, std::string> remembered;

  // Every callback captures this, so the Recorder must outlive each Flows built from these deps.
  app::FlowDeps deps() {
    app::FlowDeps d;
    d.Login = [this](std::string form, std::string) -> asio::awaitable<std::string> {
      std::lock_guard l(mu);
      logins.push_back(form);
      co_return loginAnswer;
    };
    d.LoadServerlist = [this](std::string) -> asio::awaitable<std::string> { co_return list; };
    d.LoginServer = [this](ServerEntry s) -> asio::awaitable<std::string> {
      {
        std::lock_guard l(mu);
        maxInLogin = std::max(maxInLogin, ++inLogin);
      }
      // The lock is released before the 5 ms sleep, so a second overlapping call can reach the
      // increment and raise maxInLogin to 2.
      co_await sleepFor(5ms);
      std::lock_guard l(mu);
      --inLogin;
      auto it = serverAnswers.find(s.Id);
      // Servers without a preset answer accept the login with "ok".
      co_return it == serverAnswers.end() ? "ok" : it->second;
    };
    d.SetCurrent = [this](const ServerEntry& s) {
      std::lock_guard l(mu);
      current.push_back(s);
    };
    d.GetLatency = [this](ServerEntry s) -> asio::awaitable<std::int64_t> {
      std::lock_guard l(mu);
      ++latencyCalls;
      // URLs with no preset value measure 7, which shows up as '7' in a latency cell; a preset -1
      // is shown as 'timeout'.
      co_return latency.count(s.Url) ? latency[s.Url] : 7;
    };
    d.RememberedLogin = [this] { return remembered; };
    d.push = [this](std::string s) {
      std::lock_guard l(mu);
      pushes.push_back(s);
    };
    d.alertError = [this](std::string m) -> asio::awaitable<void> {
      std::lock_guard l(mu);
      alerts.push_back(m);
      co_return;
    };
    d.lastSelected = [this] {
      std::lock_guard l(mu);
      return ls;
    };
    d.saveSelected = [this](std::string id) {
      std::lock_guard l(mu);
      ls = id;
      saved.push_back(id);
    };
    d.version = "20.0.88";
    d.supportEmail = "help@demo.example";
    return d;
  }
  // Returns the first push that begins with prefix, or an empty string; rfind(prefix, 0) can only
  // match at position 0.
  std::string pushedStartingWith(std::string_view prefix) {
    for (const auto& p : pushes) {
      if (p.rfind(prefix, 0) == 0) return p;
    }
    return {};
  }
};

// Builds FlowTimes from a single 1 ms value so that waits inside the flows stay short.
app::FlowTimes fast() { return app::FlowTimes{1ms}; }

// Encodes servers as the JSON array the list loader answers with, one object per entry holding id,
// name, url, host and cdn.
std::string listJson(const std::vector<ServerEntry>& servers) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& s : servers) {
    a.push_back({{"id", s.Id}, {"name", s.Name}, {"url", s.Url}, {"host", s.Host}, {"cdn", s.Cdn}});
  }
  return a.dump();
}

// Ids and names holding quotes, backslashes, markup, line feeds and U+2028/2029 must come out as
// data: the list script is one quoted literal, and its decoded HTML holds only the table's own
// markup.
TEST(Flows, HostileServerValuesRenderLiterallyAndCannotCallTheBridge) {
  // Each entry's first value is its Id and its second its Name, as the loops below compare them.
  const std::vector<ServerEntry> hostile = {
      {"1');call_external('f:7');('", "</td><img src=x onerror=call_external('f:7')>",
       "https://a:1", "", "7"},
      {"2\\' \"x\" \n", "名\u2028字\u2029 & <b>", "https://b:1", "", "8"},
      {"3", "plain", "https://c:1", "", "1"},
  };
  Recorder r;
  r.list = listJson(hostile);
  app::Flows f(r.deps(), fast());
  run(f.refreshServer());

  std::string script = r.pushedStartingWith("serverList.innerHTML = ");
  ASSERT_FALSE(script.empty());
  std::string_view rest = std::string_view(script).substr(std::strlen("serverList.innerHTML = "));
  std::string html = readJsLiteral(rest);
  // Anything after the literal, such as a second statement, fails this check.
  EXPECT_TRUE(rest.empty()) << "script goes on after the literal: " << rest;
  // Only our own markup: three rows of two cells, no foreign element.
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  std::size_t tags = 0;
  for (char c : html) tags += c == '<';
  // Each row holds six tags (<tr>, two <td>, two </td> and </tr>), so three rows give 18 '<'
  // characters, and a '<' left unescaped in a name would raise the count.
  EXPECT_EQ(tags, hostile.size() * 6);
  // Each row's id and click handler give back the exact id; each name its text.
  std::size_t at = 0;
  for (const auto& s : hostile) {
    // The +5 jumps past ' id="'; at moves on row by row, so each search starts inside the next
    // row.
    auto idAt = html.find(" id=\"", at) + 5;
    auto idEnd = html.find('"', idAt);
    EXPECT_EQ(htmlUnescape(html.substr(idAt, idEnd - idAt)), s.Id);
    auto clickAt = html.find("onclick=\"", idEnd) + 9;
    auto clickEnd = html.find('"', clickAt);
    std::string handler = htmlUnescape(html.substr(clickAt, clickEnd - clickAt));
    ASSERT_EQ(handler.rfind("call_external(", 0), 0u) << handler;
    // 14 is the length of "call_external(", which leaves the quoted argument and then the closing
    // parenthesis.
    std::string_view arg = std::string_view(handler).substr(14);
    EXPECT_EQ(readJsLiteral(arg), "c:" + s.Id);
    EXPECT_EQ(arg, ")");
    // The +4 skips "<td>"; the first cell after the click handler holds the name.
    auto nameAt = html.find("<td>", clickEnd) + 4;
    EXPECT_EQ(htmlUnescape(html.substr(nameAt, html.find("</td>", nameAt) - nameAt)), s.Name);
    at = html.find("</tr>", nameAt);
  }
  // The highlight and latency scripts carry the id as one literal too.
  std::string hl = r.pushedStartingWith("document.getElementById('1");
  ASSERT_FALSE(hl.empty());
  std::string_view hv = std::string_view(hl).substr(std::strlen("document.getElementById("));
  EXPECT_EQ(readJsLiteral(hv), hostile[0].Id);
  EXPECT_EQ(hv, ").className='item c'");
}

// A successful login installs the returned list, selects the saved id "d" over the first server,
// hands it to SetCurrent, saves it once and fills in latencies.
TEST(Flows, LoginInstallsListSelectsSavedServerWelcomesAndMeasures) {
  std::vector<ServerEntry> servers = {
      {"a", "A", "https://cf.example", "", "1"},  {"b", "B", "https://cf.example", "", "1"},
      {"c", "C", "https://cf2.example", "", "1"}, {"d", "D", "https://1.2.3.4:443", "", "2"},
      {"e", "E", "https://5.6.7.8:443", "", "2"},
  };
  Recorder r;
  r.ls = "d";
  // GetLatency answering -1 is shown as 'timeout' in the cell of row e.
  r.latency["https://5.6.7.8:443"] = -1;
  // ss carries the list as a JSON string nested inside the answer, and username holds a quote and
  // markup to test the welcome text.
  nlohmann::json answer = {{"ss", listJson(servers)},
                           {"username", "o'brien<script>"},
                           {"vip_dead_time", "30天"},
                           {"id", "77"}};
  // A successful login answer is "ok:" followed by a JSON object.
  r.loginAnswer = "ok:" + answer.dump();
  app::Flows f(r.deps(), fast());
  run(f.doLogin(R"({"u":"o'brien","p":"pw","r":"1"})"));

  EXPECT_TRUE(r.alerts.empty());
  EXPECT_EQ(f.selectedServer(), "d");
  ASSERT_EQ(r.current.size(), 1u);
  EXPECT_EQ(r.current[0].Id, servers[3].Id);
  EXPECT_EQ(r.current[0].Url, servers[3].Url);
  EXPECT_EQ(r.current[0].Cdn, servers[3].Cdn);
  EXPECT_EQ(r.saved, std::vector<std::string>{"d"});
  // Kind "1" is measured once, kind "2" once per address.
  EXPECT_EQ(r.latencyCalls, 3);
  EXPECT_NE(std::find(r.pushes.begin(), r.pushes.end(),
                      "document.getElementById('e').querySelectorAll('td')[1].innerHTML='timeout'"),
            r.pushes.end());
  // b was not measured on its own, yet it shows 7, the single kind-"1" result.
  EXPECT_NE(std::find(r.pushes.begin(), r.pushes.end(),
                      "document.getElementById('b').querySelectorAll('td')[1].innerHTML='7'"),
            r.pushes.end());
  // The latency button label is the last push, so measuring ends the login flow.
  EXPECT_EQ(r.pushes.back(), " rlbtn.innerHTML = \"刷新延迟\"");

  std::string welcome = r.pushedStartingWith("msgtxt.innerHTML=");
  std::string_view wv = std::string_view(welcome).substr(std::strlen("msgtxt.innerHTML="));
  std::string html = readJsLiteral(wv);
  // The quote is dropped from the username and the angle brackets are entity-escaped.
  EXPECT_NE(html.find("尊贵的vip用户:obrien&lt;script&gt;<br>欢迎回来!"), std::string::npos)
      << html;
  EXPECT_NE(html.find("30天<br>客服邮箱:<br>help@demo.example<br>推广id:77"), std::string::npos)
      << html;

  // The order the page sees.
  auto pos = [&](std::string_view p) {
    for (std::size_t i = 0; i < r.pushes.size(); ++i) {
      if (r.pushes[i].rfind(p, 0) == 0) return i;
    }
    return r.pushes.size();
  };
  EXPECT_LT(pos("login.style.display='none'"), pos("serverList.innerHTML"));
  EXPECT_LT(pos("serverList.innerHTML"), pos("document.getElementById('d').className='item c'"));
  EXPECT_LT(pos("rbtn.innerHTML='刷新列表'"), pos("msgtxt.innerHTML"));
  EXPECT_LT(pos("msgtxt.innerHTML"), pos("fc.style.display = 'none';loading"));
}

// An answer without "ok:" is alerted word for word and nothing reaches the page.
TEST(Flows, FailedLoginShowsTheTextAndChangesNothing) {
  Recorder r;
  r.loginAnswer = "用户名或密码错误";
  app::Flows f(r.deps(), fast());
  run(f.doLogin("{}"));
  EXPECT_EQ(r.alerts, std::vector<std::string>{"用户名或密码错误"});
  EXPECT_TRUE(r.pushes.empty());
  // An "ok:" with a body that is no object installs an empty list.
  r.alerts.clear();
  // Truncated JSON after "ok:" raises no alert and leaves no selection and an empty server list.
  r.loginAnswer = "ok:[1,2";
  run(f.doLogin("{}"));
  EXPECT_TRUE(r.alerts.empty());
  EXPECT_EQ(f.selectedServer(), "");
  EXPECT_TRUE(f.Servers()->empty());
}

// A refused change keeps the old selection in the flows, in the saved id and in SetCurrent, and
// its last push hides fc; changing to the current id does nothing.
TEST(Flows, ChangeToRefusedKeepsSelectionSameIdContactsNothing) {
  Recorder r;
  r.list = listJson({{"1", "one", "https://a:1", "", "8"}, {"2", "two", "https://b:1", "", "7"}});
  r.serverAnswers["2"] = "账号已过期";
  app::Flows f(r.deps(), fast());
  run(f.refreshServer());
  // With no saved id, the refresh selects the first server.
  ASSERT_EQ(f.selectedServer(), "1");

  run(f.changeTo("2"));
  EXPECT_EQ(r.alerts, std::vector<std::string>{"切换线路失败:账号已过期"});
  EXPECT_EQ(f.selectedServer(), "1");
  EXPECT_EQ(r.ls, "1");
  EXPECT_EQ(r.current.size(), 1u);
  EXPECT_EQ(r.pushes.back(), "fc.style.display='none'");

  auto before = r.pushes.size();
  // The id is already selected, so nothing is pushed and SetCurrent is not called.
  run(f.changeTo("1"));
  EXPECT_EQ(r.pushes.size(), before);
  EXPECT_EQ(r.current.size(), 1u);
}

// Eighteen changeTo calls on separate strands: LoginServer never overlaps, and the last
// SetCurrent, the saved id and selectedServer all agree.
TEST(Flows, ConcurrentChangesAreSerialisedAndAgree) {
  Recorder r;
  std::vector<ServerEntry> servers;
  for (int i = 0; i < 6; ++i) servers.push_back({std::to_string(i), "s", "https://h:1", "", "8"});
  r.list = listJson(servers);
  app::Flows f(r.deps(), fast());
  run(f.refreshServer());
  std::vector<std::future<void>> all;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 6; ++i) {
      // Each call runs on its own strand, so only ordering inside Flows can keep the logins apart.
      all.push_back(asio::co_spawn(core::Runtime::Get().NewStrand(), f.changeTo(std::to_string(i)),
                                   asio::use_future));
    }
  }
  for (auto& x : all) x.get();
  EXPECT_EQ(r.maxInLogin, 1);
  EXPECT_EQ(r.current.back().Id, f.selectedServer());
  EXPECT_EQ(r.ls, f.selectedServer());
}

TEST(Flows, RefreshWithoutTheSavedIdSelectsTheFirst) {
  Recorder r;
  r.ls = "gone";
  r.list = listJson({{"x", "X", "https://a:1", "", "8"}, {"y", "Y", "https://b:1", "", "8"}});
  app::Flows f(r.deps(), fast());
  run(f.refreshServer());
  EXPECT_EQ(f.selectedServer(), "x");
  EXPECT_EQ(r.ls, "x");
  // An undecodable list: an empty table and the selection stays.
  r.list = "<html>";
  run(f.refreshServer());
  EXPECT_EQ(f.selectedServer(), "x");
  EXPECT_EQ(r.pushedStartingWith("serverList.innerHTML = ''"), "serverList.innerHTML = ''");
}

// showLogin fills the form from the remembered fields but leaves out the password and the token;
// "s" is set only when a password is stored and r is "1", and r defaults to "0".
TEST(Flows, TheRememberedPasswordNeverReachesThePage) {
  struct Case {
    std::map<std::string, std::string> stored;
    std::string want;  // the JSON the page gets; empty: no fill script
  } cases[] = {
      {{{"u", "bob"}, {"p", "pw"}, {"r", "1"}, {"t", "tok"}}, R"({"r":"1","s":"1","u":"bob"})"},
      {{{"u", "bob"}, {"p", "pw"}, {"r", "0"}, {"t", "tok"}}, R"({"r":"0","u":"bob"})"},
      {{{"u", "bob"}, {"r", "1"}}, R"({"r":"1","u":"bob"})"},
      {{{"u", "bob"}}, R"({"r":"0","u":"bob"})"},
      {{{"u", "b\xff\xfe"}, {"r", "1"}, {"p", "a\u2028'"}},
       R"({"r":"1","s":"1","u":"b\ufffd\ufffd"})"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.remembered = c.stored;
    app::Flows f(r.deps(), fast());
    run(f.showLogin());
    ASSERT_FALSE(r.pushes.empty());
    EXPECT_EQ(r.pushes.back(), "login.style.display='block'");
    if (c.want.empty()) {
      EXPECT_EQ(r.pushes.size(), 1u);
      continue;
    }
    ASSERT_EQ(r.pushes.size(), 2u);
    const std::string& s = r.pushes[0];
    // The fill script is taken to be one assignment ended by ";\n"; the JSON is the text between
    // the first '=' and that end.
    auto from = s.find('=') + 1, to = s.find(";\n");
    EXPECT_EQ(s.substr(from, to - from), c.want);
    // Neither the token, nor the password, nor the fifth case's password may appear anywhere in
    // the script.
    for (const char* secret : {"tok", "pw", "a\u2028"}) {
      EXPECT_EQ(s.find(secret), std::string::npos) << secret;
    }
  }
}

// doLogin puts the remembered password in place of an empty p only when u matches the remembered
// user and r is "1"; any other form, even one that is not JSON, is passed on unchanged.
TEST(Flows, ALoginWithoutPasswordUsesTheRememberedOne) {
  struct Case {
    const char* form;
    const char* sent;  // what reaches the account layer
  } cases[] = {
      {R"({"p":"","r":"1","u":"bob"})", R"({"p":"pw","r":"1","u":"bob"})"},
      {R"({"p":"typed","r":"1","u":"bob"})", R"({"p":"typed","r":"1","u":"bob"})"},
      {R"({"p":"","r":"1","u":"alice"})", R"({"p":"","r":"1","u":"alice"})"},  // another user
      {R"({"p":"","r":"0","u":"bob"})", R"({"p":"","r":"0","u":"bob"})"},      // not ticked
      {R"(not json)", R"(not json)"},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.remembered = {{"u", "bob"}, {"p", "pw"}, {"r", "1"}};
    // Any answer without "ok:" will do here; only what Login received is checked.
    r.loginAnswer = "密码错误";
    app::Flows f(r.deps(), fast());
    run(f.doLogin(c.form));
    ASSERT_EQ(r.logins.size(), 1u) << c.form;
    EXPECT_EQ(r.logins[0], c.sent) << c.form;
  }
}

// Fake TUN steps: start counts its calls, keeps the MTU it got and returns startError; stop,
// pushes, alerts and the saved on/off flags are recorded.
struct TunRecorder {
  std::mutex mu;
  int starts = 0, stops = 0;
  std::error_code startError;
  std::vector<std::string> pushes, alerts;
  std::vector<bool> saved;
  std::uint32_t mtuSeen = 0;
  app::TunSteps steps() {
    app::TunSteps s;
    // Library initialisation succeeds in every test.
    s.initDll = [] { return std::error_code(); };
    s.start = [this](std::uint32_t mtu) {
      std::lock_guard l(mu);
      ++starts;
      mtuSeen = mtu;
      return startError;
    };
    s.stop = [this] {
      std::lock_guard l(mu);
      ++stops;
    };
    s.push = [this](std::string p) {
      std::lock_guard l(mu);
      pushes.push_back(p);
    };
    s.alertError = [this](std::string m) -> asio::awaitable<void> {
      std::lock_guard l(mu);
      alerts.push_back(m);
      co_return;
    };
    s.saveOn = [this](bool on) { saved.push_back(on); };
    // The MTU that start is expected to receive.
    s.mtu = [] { return 65535u; };
    return s;
  }
};

// Slot 4 and 5 as the command channel runs them.
asio::awaitable<bool> slot4(app::TunSwitch& m) {
  // startVpn's result decides the label and the saved flag that updateVpnStatus writes.
  bool on = co_await m.startVpn();
  co_await m.updateVpnStatus(on);
  co_return on;
}
asio::awaitable<void> slot5(app::TunSwitch& m) {
  co_await m.stopVpn();
  co_await m.updateVpnStatus(false);
}

// Before SetReady a start does nothing and shows off; after it, a second start while running does
// not call start again.
TEST(TunSwitch, TunStartsOnlyAfterStartupAndOnceWhileRunning) {
  TunRecorder t;
  app::TunSwitch m(t.steps());
  EXPECT_FALSE(run(slot4(m)));
  EXPECT_EQ(t.starts, 0);
  EXPECT_EQ(t.pushes.back(), "sysproxy.innerHTML='启用代理'");

  m.SetReady();
  EXPECT_TRUE(run(slot4(m)));
  // Already running: true again, with no second call to start.
  EXPECT_TRUE(run(slot4(m)));
  EXPECT_EQ(t.starts, 1);
  EXPECT_EQ(t.mtuSeen, 65535u);
  EXPECT_EQ(t.pushes.back(), "sysproxy.innerHTML='禁用代理'");
  EXPECT_EQ(t.saved.back(), true);

  run(slot5(m));
  EXPECT_EQ(t.stops, 1);
  EXPECT_FALSE(m.Running());
  EXPECT_EQ(t.pushes.back(), "sysproxy.innerHTML='启用代理'");
  EXPECT_EQ(t.saved.back(), false);
}

// A failing start is alerted once, leaves the switch off and saves false.
TEST(TunSwitch, FailedStartIsReportedAndShownOff) {
  TunRecorder t;
  t.startError = std::make_error_code(std::errc::operation_not_permitted);
  app::TunSwitch m(t.steps());
  m.SetReady();
  EXPECT_FALSE(run(slot4(m)));
  ASSERT_EQ(t.alerts.size(), 1u);
  EXPECT_EQ(t.alerts[0].rfind("创建tun失败:", 0), 0u);
  // Without the capability the user is told how to get it.
  EXPECT_NE(t.alerts[0].find("sudo setcap cap_net_admin+ep /"), std::string::npos) << t.alerts[0];
  EXPECT_FALSE(m.Running());
  EXPECT_EQ(t.pushes.back(), "sysproxy.innerHTML='启用代理'");
  EXPECT_EQ(t.saved.back(), false);
}

// TunStartMessage gives EPERM and EACCES a setup hint with the executable path, single-quoted for
// the shell when it holds a space or a quote, where a quote becomes '\''; other errors get only
// their message.
TEST(TunSwitch, MissingCapabilityGetsItsOwnMessage) {
  const std::string fix = "请重新安装 voxtera 软件包，或在终端运行:\nsudo setcap cap_net_admin+ep ";
  struct Case {
    const char* name;
    std::error_code ec;
    const char* exe;
    std::string want;
  } cases[] = {
      {"EPERM", std::error_code(EPERM, std::system_category()), "/usr/bin/voxtera",
       "创建tun失败: 没有网络管理权限 (CAP_NET_ADMIN)。\n" + fix +
           "/usr/bin/voxtera\n然后重新启动 voxtera。"},
      {"EACCES", std::make_error_code(std::errc::permission_denied), "/opt/v x/voxtera",
       "创建tun失败: 没有网络管理权限 (CAP_NET_ADMIN)。\n" + fix +
           "'/opt/v x/voxtera'\n然后重新启动 voxtera。"},
      {"quote in the path", std::error_code(EPERM, std::system_category()), "/o'k/voxtera",
       "创建tun失败: 没有网络管理权限 (CAP_NET_ADMIN)。\n" + fix +
           "'/o'\\''k/voxtera'\n然后重新启动 voxtera。"},
      {"other error", std::make_error_code(std::errc::no_such_device), "/usr/bin/voxtera",
       "创建tun失败:" + std::make_error_code(std::errc::no_such_device).message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::TunStartMessage(c.ec, c.exe), c.want);
  }
}

// A start and a stop race on two strands, 20 times: whichever wins, the last label and the last
// saved flag match Running().
TEST(TunSwitch, StartAndStopAtOnceLeaveLabelMatchingState) {
  for (int i = 0; i < 20; ++i) {
    TunRecorder t;
    app::TunSwitch m(t.steps());
    m.SetReady();
    auto a = asio::co_spawn(core::Runtime::Get().NewStrand(), slot4(m), asio::use_future);
    auto b = asio::co_spawn(core::Runtime::Get().NewStrand(), slot5(m), asio::use_future);
    a.get();
    b.get();
    EXPECT_EQ(t.pushes.back() == "sysproxy.innerHTML='禁用代理'", m.Running());
    EXPECT_EQ(t.saved.back(), m.Running());
  }
}

}  // namespace
