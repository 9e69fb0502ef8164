// The command grammar, the command channel with recorded actions, what is
// kept for pages loaded again, and programs started by commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/command_grammar.h"
#include "app/commands.h"
#include "app/config.h"
#include "app/dialogs.h"
#include "common/test_dir.h"
#include "core/runtime.h"
#include "platform/platform.h"
#include "rules/rules.h"
#include "util/json_file.h"

namespace {

namespace asio = boost::asio;
using app::CommandKind;

// Runs an awaitable on a new strand of the shared runtime and blocks the test thread until it
// ends, rethrowing any exception through the future.
template <typename T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(core::Runtime::Get().NewStrand(), std::move(task), asio::use_future).get();
}

// Only exact lowercase commands are accepted: a trailing space, a longer word, an unknown letter
// or a capital give Ignored. Function slots run from 1 to 11; zero, 12, signs, spaces, trailing
// characters and a number too large to hold are refused. For l, u, c and v the argument is
// everything after the first colon, so "v:x:12" keeps "x:12" and "c:" gives an empty one.
TEST(CommandGrammar, Table) {
  struct Case {
    const char* text;
    CommandKind kind;
    int slot;
    const char* arg;
  } cases[] = {
      {"start", CommandKind::Start, 0, ""},
      {"start ", CommandKind::Ignored, 0, ""},
      {"starting", CommandKind::Ignored, 0, ""},
      {"", CommandKind::Ignored, 0, ""},
      {"init:[1,2,3]", CommandKind::Init, 0, "[1,2,3]"},
      {"f:1", CommandKind::Func, 1, "1"},
      {"f:11", CommandKind::Func, 11, "11"},
      {"f:0", CommandKind::Ignored, 0, ""},
      {"f:12", CommandKind::Ignored, 0, ""},
      {"f:-1", CommandKind::Ignored, 0, ""},
      {"f:x", CommandKind::Ignored, 0, ""},
      {"f:4x", CommandKind::Ignored, 0, ""},
      {"f:+4", CommandKind::Ignored, 0, ""},
      {"f: 4", CommandKind::Ignored, 0, ""},
      {"f:", CommandKind::Ignored, 0, ""},
      {"f:99999999999999999999", CommandKind::Ignored, 0, ""},
      {"F:4", CommandKind::Ignored, 0, ""},
      {"l:{\"u\":\"a\"}", CommandKind::Login, 0, "{\"u\":\"a\"}"},
      {"u:buy.php", CommandKind::OpenUrl, 0, "buy.php"},
      {"c:12", CommandKind::Change, 0, "12"},
      {"c:", CommandKind::Change, 0, ""},
      {"v:x:12", CommandKind::View, 0, "x:12"},
      {"v:r1:a.example", CommandKind::View, 0, "r1:a.example"},
      {"x:1", CommandKind::Ignored, 0, ""},
  };
  for (const auto& c : cases) {
    auto cmd = app::ParseCommand(c.text);
    EXPECT_EQ(cmd.Kind, c.kind) << c.text;
    if (c.kind != CommandKind::Ignored) {
      // Slot and Arg are compared only for accepted commands.
      EXPECT_EQ(static_cast<int>(cmd.Slot), c.slot) << c.text;
      EXPECT_EQ(cmd.Arg, c.arg) << c.text;
    }
  }
}

// The second value must be positive and none negative; strings, fractions and values beyond an int
// make the array invalid. The removal flags come from the fourth to sixth values, one bit each
// with the fourth lowest: 1,0,1 gives 5 and 1,1,1 gives 7, while a 2 sets nothing.
TEST(CommandGrammar, LoadDialogValues) {
  struct Case {
    const char* text;
    bool valid;
    int flags;
  } cases[] = {
      {"[0,0,0]", false, 0},
      {"[30,25,25,1,0,1]", true, 5},
      {"[30,25,25,1,1,1,7,8]", true, 7},
      {"[0,1]", true, 0},
      {"[-1,25,25]", false, 0},
      {"[30,0,25]", false, 0},
      {"[30,\"25\",25]", false, 0},
      {"[30,2.5,25]", false, 0},
      {"[30,25,25,2,0,0]", true, 0},
      {"{}", false, 0},
      {"", false, 0},
      {"[30,99999999999,1]", false, 0},  // more workers than an int holds
      {"[30,25,18446744073709551615]", false, 0},
  };
  for (const auto& c : cases) {
    app::InitArgs a{};
    // A parse failure leaves the value-initialised InitArgs, which must then count as invalid.
    if (auto p = app::ParseInitArgs(c.text)) a = *p;
    EXPECT_EQ(app::InitArgsValid(a), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(app::RemovalFlags(a), c.flags) << c.text;
    }
  }
}

// Empty or unreadable text gives the defaults 0, 20 and 2, as does an array of fewer than three
// numbers or one holding a string; a per-connection value of zero or less becomes 1 while the
// other two are kept.
TEST(CommandGrammar, NetInfoDefaultsAndRepair) {
  struct Case {
    const char* text;
    std::int64_t speed, workers, perConn;
  } cases[] = {
      {"", 0, 20, 2},  // missing file
      {"garbage", 0, 20, 2},   {"[5,10,0]", 5, 10, 1},
      {"[5,10,-3]", 5, 10, 1}, {"[30,25,25]", 30, 25, 25},
      {"[30,25]", 0, 20, 2},   {"[30,\"x\",25]", 0, 20, 2},
  };
  for (const auto& c : cases) {
    auto n = app::ParseNetInfo(c.text);
    EXPECT_EQ(n.Speed, c.speed) << c.text;
    EXPECT_EQ(n.Workers, c.workers) << c.text;
    EXPECT_EQ(n.PerConn, c.perConn) << c.text;
  }
  EXPECT_EQ(app::FormatNetInfo({30, 25, 25}), "[30,25,25]");
}

// Answers have the form a:<id>:<0 or 1>; an empty, negative or non-numeric id, another digit, a
// missing part, trailing text or another letter is refused.
TEST(CommandGrammar, AnswersAndQuoting) {
  unsigned long id = 0;
  bool yes = false;
  EXPECT_TRUE(app::ParseAnswer("a:7:1", id, yes));
  EXPECT_EQ(id, 7u);
  EXPECT_TRUE(yes);
  EXPECT_TRUE(app::ParseAnswer("a:8:0", id, yes));
  EXPECT_FALSE(yes);
  for (const char* bad : {"a:7:2", "a::1", "a:x:1", "a:7", "a:7:1x", "b:7:1", "a:-7:1"}) {
    EXPECT_FALSE(app::ParseAnswer(bad, id, yes)) << bad;
  }
  EXPECT_EQ(app::JsSingleQuoted("12"), "'12'");
  // The quote, backslash and newline are escaped and < and > written as \x3c and \x3e, so a value
  // cannot close the script element it is placed in.
  EXPECT_EQ(app::JsSingleQuoted("a'b\\c\n</script>"), "'a\\'b\\\\c\\n\\x3c/script\\x3e'");
}

// Records what the channel does.
struct Recorder {
  // Actions run on runtime strands while the test thread reads, so accessors take this lock.
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::string> pushed;
  void call(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  // Returns a copy taken under the lock, so a comparison sees one stable snapshot.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::vector<std::string> Pushed() {
    std::lock_guard lock(mu);
    return pushed;
  }
};

// Builds a CommandChannel over a temporary data folder whose every action only records its name
// and arguments, so a test sees which actions a command reached and in what order.
struct Fixture {
  TestDir dir;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  app::PageState state;
  std::string selected;
  std::shared_ptr<asio::steady_timer> initGate;  // holds initEnv while set
  std::unique_ptr<app::CommandChannel> channel;

  Fixture() {
    app::Actions a;
    auto r = rec;
    // Makes a no-argument action that only records the given name.
    auto named = [r](const char* name) {
      return [r, name]() -> asio::awaitable<void> {
        r->call(name);
        co_return;
      };
    };
    a.refreshServer = named("refreshServer");
    a.showLogin = named("showLogin");
    a.testLatency = named("testLatency");
    a.LoadPrsFromFile = named("LoadPrsFromFile");
    a.stopVpn = named("stopVpn");
    a.setProxyMode = [r](rules::ProxyMode m) -> asio::awaitable<void> {
      r->call("setProxyMode " + std::to_string(static_cast<int>(m)));
      co_return;
    };
    a.startVpn = [r]() -> asio::awaitable<bool> {
      r->call("startVpn");
      co_return true;
    };
    a.updateVpnStatus = [r](bool on) -> asio::awaitable<void> {
      r->call(std::string("updateVpnStatus ") + (on ? "true" : "false"));
      co_return;
    };
    a.doLogin = [r](std::string req) -> asio::awaitable<void> {
      r->call("doLogin " + req);
      co_return;
    };
    // Also keeps the chosen id, which selectedServer then reports back to the channel.
    a.changeTo = [this, r](std::string id) -> asio::awaitable<void> {
      r->call("changeTo " + id);
      selected = id;
      co_return;
    };
    a.selectedServer = [this] { return selected; };
    a.OpenUrl = [r](std::string u) -> asio::awaitable<void> {
      r->call("OpenUrl " + u);
      co_return;
    };
    a.openFile = [r](std::string p) -> asio::awaitable<void> {
      r->call("openFile " + p);
      co_return;
    };
    a.alertError = [r](std::string m) -> asio::awaitable<void> {
      r->call("alertError " + m);
      co_return;
    };
    // While initGate is set the action waits on that timer, so a test can hold the start-up
    // sequence open; as_tuple turns the timer's cancellation into a value instead of an exception.
    a.initEnv = [this, r](app::NetInfo n, int flags) -> asio::awaitable<void> {
      r->call("initEnv " + app::FormatNetInfo(n) + " " + std::to_string(flags));
      if (initGate) co_await initGate->async_wait(asio::as_tuple(asio::use_awaitable));
    };
    a.view = [r](std::string c) -> asio::awaitable<void> {
      r->call("view " + c);
      co_return;
    };
    // Both push callbacks append to one list, so Pushed shows every script the channel sent, in
    // order.
    auto record = [r](std::string s) {
      std::lock_guard lock(r->mu);
      r->pushed.push_back(std::move(s));
    };
    channel =
        std::make_unique<app::CommandChannel>(std::move(a), dir.path(), record, &state, record);
  }
  // Runs one command to completion before returning.
  void Do(const std::string& text) { run(channel->processData(text)); }
};

// Out-of-range or malformed slots reach no action. Slots 1 to 11 then run in order: starting and
// stopping each report the new status after the action, and slots 7 and 8 open run.log and
// proxyRules.4.txt in the data folder.
TEST(CommandChannel, SlotsRunTheirActions) {
  Fixture f;
  for (const char* t : {"f:0", "f:12", "f:-1", "f:x", "f:4x"}) f.Do(t);
  EXPECT_TRUE(f.rec->Calls().empty());
  for (int i = 1; i <= 11; ++i) f.Do("f:" + std::to_string(i));
  std::vector<std::string> want = {
      "refreshServer",
      "setProxyMode 1",
      "setProxyMode 2",
      "startVpn",
      "updateVpnStatus true",
      "stopVpn",
      "updateVpnStatus false",
      "showLogin",
      "openFile " + f.dir.path() + "/run.log",
      "openFile " + f.dir.path() + "/proxyRules.4.txt",
      "setProxyMode 3",
      "testLatency",
      "LoadPrsFromFile",
  };
  EXPECT_EQ(f.rec->Calls(), want);
}

// Without a netinfo file, start fills the load dialog with the defaults 0, 20 and 2 and shows it;
// after "[5,10,0]" is written the values pushed are 5, 10 and 1, the zero repaired as ParseNetInfo
// does.
TEST(CommandChannel, StartPushesNetInfoAndShowsTheLoadDialog) {
  Fixture f;
  f.Do("start");
  std::vector<std::string> want = {
      "document.getElementById(\"loadspd\").value = 0",
      "document.getElementById(\"loaddk\").value = 20",
      "document.getElementById(\"muti_count\").value = 2",
      "document.getElementById(\"loadset\").style.display = \"block\"",
  };
  EXPECT_EQ(f.rec->Pushed(), want);
  util::WriteFileAtomic(f.dir.file("netinfo"), "[5,10,0]");
  f.rec->pushed.clear();
  f.Do("start");
  ASSERT_EQ(f.rec->Pushed().size(), 4u);
  EXPECT_EQ(f.rec->Pushed()[0], "document.getElementById(\"loadspd\").value = 5");
  EXPECT_EQ(f.rec->Pushed()[1], "document.getElementById(\"loaddk\").value = 10");
  EXPECT_EQ(f.rec->Pushed()[2], "document.getElementById(\"muti_count\").value = 1");
}

// Invalid values bring an error alert and leave start-up not done. The first valid init runs
// initEnv with its first three values and flags 5, and writes those three to netinfo; a later
// valid init runs nothing more.
TEST(CommandChannel, InitRunsStartUpOnceWithValidValues) {
  Fixture f;
  f.Do("init:[0,0,0]");
  f.Do("init:[30,\"x\"]");
  EXPECT_FALSE(f.channel->InitDone());
  f.Do("init:[30,25,25,1,0,1]");
  EXPECT_TRUE(f.channel->InitDone());
  f.Do("init:[40,26,26,0,0,0]");
  std::vector<std::string> want = {
      "alertError 参数错误,加载失败",
      "alertError 参数错误,加载失败",
      "initEnv [30,25,25] 5",
  };
  EXPECT_EQ(f.rec->Calls(), want);
  std::string netinfo;
  util::ReadFile(f.dir.file("netinfo"), netinfo);
  EXPECT_EQ(netinfo, "[30,25,25]");
}

// Eight inits arrive together while the gate holds initEnv; exactly one sequence starts and the
// other seven commands end without waiting for it.
TEST(CommandChannel, TwoInitsAtOnceStartOneSequence) {
  Fixture f;
  auto& io = core::Runtime::Get().Io();
  f.initGate = std::make_shared<asio::steady_timer>(io, std::chrono::hours(1));
  std::vector<std::future<void>> running;
  for (int i = 0; i < 8; ++i) {
    running.push_back(asio::co_spawn(core::Runtime::Get().NewStrand(),
                                     f.channel->processData("init:[30,25,25]"), asio::use_future));
  }
  // Every command but the one running the sequence ends at once.
  auto ready = [&] {
    int n = 0;
    for (auto& r : running) n += r.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    return n;
  };
  // Polls for up to about ten seconds until seven are done, then waits a little longer so an
  // eighth ending too early would show.
  for (int i = 0; i < 1000 && ready() < 7; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ready(), 7);
  // The timer is cancelled on the io context it belongs to rather than from the test thread; this
  // releases initEnv and lets the eighth command end.
  asio::post(io, [t = f.initGate] { t->cancel(); });
  for (auto& r : running) r.get();
  // Flags are 0 because a three-value array sets none.
  EXPECT_EQ(f.rec->Calls(), std::vector<std::string>{"initEnv [30,25,25] 0"});
}

// Login pushes a script resetting the login button's label; the server change pushes a script that
// clears the selected class from every item and sets it on the new id, escaped by JsSingleQuoted
// so a quote or </script> stays inside the string.
TEST(CommandChannel, LoginUrlAndServerChange) {
  Fixture f;
  f.Do("l:{\"u\":\"a\",\"p\":\"b\",\"r\":\"0\"}");
  f.Do("u:buy.php");
  f.Do("c:a'b</script>");
  f.Do("v:conns");
  std::vector<std::string> calls = {
      "doLogin {\"u\":\"a\",\"p\":\"b\",\"r\":\"0\"}",
      "OpenUrl buy.php",
      "changeTo a'b</script>",
      "view conns",
  };
  EXPECT_EQ(f.rec->Calls(), calls);
  auto pushed = f.rec->Pushed();
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[0], "dologin.innerHTML='登陆'");
  EXPECT_EQ(pushed[1],
            "var cs=document.getElementsByClassName('item c');for(var i=0;i<cs.length;i++) "
            "{cs[i].className='item';};document.getElementById('a\\'b\\x3c/script\\x3e').className="
            "'item c'");
}

// Once start-up is done, a start from a page loaded again pushes a loading message, hides the load
// dialog, then replays the remembered lines; a second start replays exactly the same list.
TEST(CommandChannel, StartAfterStartUpReplaysThePage) {
  Fixture f;
  f.Do("start");
  // As pushFuncChan would have kept the start pushes:
  f.state.Remember("document.getElementById(\"loadset\").style.display = \"block\"");
  f.Do("init:[30,25,25]");
  f.rec->pushed.clear();
  f.state.Remember("addLoading('开始添加ipv4网关')");
  f.state.Remember("document.getElementById('sockdl').value='127.0.0.1:1080'");
  f.state.Remember("showLogin()");
  f.state.Remember("login.style.display='block'");
  f.Do("start");
  auto pushed = f.rec->Pushed();
  ASSERT_EQ(pushed.size(), 5u);
  EXPECT_NE(pushed[0].find("正在加载中...请稍后..."), std::string::npos);
  EXPECT_EQ(pushed[1], "document.getElementById(\"loadset\").style.display = \"none\"");
  EXPECT_EQ(pushed[2], "addLoading('开始添加ipv4网关')");
  EXPECT_EQ(pushed[4], "login.style.display='block'");
  // A second reload replays the same, nothing doubled.
  f.rec->pushed.clear();
  f.Do("start");
  EXPECT_EQ(f.rec->Pushed(), pushed);
}

// Mode changes that overlap (quick clicks, the tray and a page at once) end
// on the same choice in the rules, conf.json, the pages and the replay.
TEST(DefaultActions, OverlappingModeChangesEndOnTheSameChoiceEverywhere) {
  // For up to 200 rounds three mode changes start at once on separate strands; after each round
  // the rules' mode must match conf.json, the last radio script in the replay and the last radio
  // script pushed to pages.
  TestDir dir;
  app::LoadConfig(dir.path() + "/conf.json");
  std::mutex mu;
  std::vector<std::string> shown;
  // Collects every script pushed to pages; the lock is needed because setMode runs on runtime
  // threads.
  app::SetPushTarget([&](std::string s) {
    std::lock_guard lock(mu);
    shown.push_back(std::move(s));
  });
  // Scans from the end for the latest radio script and maps it to its mode, or 0 when there is
  // none.
  auto lastChecked = [](const std::vector<std::string>& scripts) {
    // The radio's value is the slot that chooses the mode.
    const std::map<std::string, int> modeOf = {
        {app::ModeRadioScript(app::CommandSlot::ModeSmart), 1},
        {app::ModeRadioScript(app::CommandSlot::ModeGlobal), 2},
        {app::ModeRadioScript(app::CommandSlot::ModeIp), 3},
    };
    for (auto it = scripts.rbegin(); it != scripts.rend(); ++it) {
      if (auto m = modeOf.find(*it); m != modeOf.end()) return m->second;
    }
    return 0;
  };
  auto setMode = app::DefaultActions().setProxyMode;
  // Stops after the first failing round, so one race does not flood the output.
  for (int round = 0; round < 200 && !HasFailure(); ++round) {
    std::vector<std::future<void>> done;
    for (auto m : {rules::ProxyMode::Smart, rules::ProxyMode::Global, rules::ProxyMode::Ip}) {
      done.push_back(
          asio::co_spawn(core::Runtime::Get().NewStrand(), setMode(m), asio::use_future));
    }
    for (auto& d : done) d.get();
    // Any of the three may win the race; only agreement between the places is checked.
    const int mode = static_cast<int>(rules::CurrentProxyMode());
    EXPECT_EQ(app::CurrentConfig().Mode, mode);
    EXPECT_EQ(lastChecked(app::PushedState().Replay()), mode);
    std::lock_guard lock(mu);
    EXPECT_EQ(lastChecked(shown), mode);
  }
  // Detaches the collector, whose lambda refers to this test's locals.
  app::SetPushTarget(nullptr);
}

// A later assignment to the same target replaces the earlier one, and a statement overridden later
// is cut from its line, as with the fc part of the fc and loading line. At most three addLoading
// lines stay here, so 'a' goes when 'c' arrives.
TEST(PageState, LaterAssignmentsReplaceEarlierOnesAndLinesStayInOrder) {
  app::PageState s(3, 100);
  s.Remember("addLoading('a')");
  s.Remember("addLoading('已加载ip数:<span id=\"loadn\">0</span>')");
  s.Remember("document.getElementById('loadn').innerHTML='1'");
  s.Remember("document.getElementById('loadn').innerHTML='4'");
  s.Remember("fc.style.display='block'");
  s.Remember("fc.style.display = 'none';loading.style.display = 'none'");
  s.Remember("document.querySelectorAll('input[name=mode]')[0].checked = true");
  s.Remember("document.querySelectorAll('input[name=mode]')[2].checked = true");
  s.Remember("\n\t       var userLoginData={};dologin.onclick()}\n");
  // A later switch shows and hides the curtain: the loading panel stays hidden.
  s.Remember("fc.style.display='block'");
  s.Remember("fc.style.display='none'");
  // Statements that depend on each other stay together.
  s.Remember(
      "var cs=document.getElementsByClassName('item c');for(var i=0;i<cs.length;i++) "
      "{cs[i].className='item';};document.getElementById('7').className='item c'");
  s.Remember("addLoading('b')");
  s.Remember("addLoading('c')");  // the fourth line: the oldest goes
  // r[0] is compared with itself: only the lines after it are checked.
  auto r = s.Replay();
  std::vector<std::string> want = {
      r[0],
      "addLoading('已加载ip数:<span id=\"loadn\">0</span>')",
      "document.getElementById('loadn').innerHTML='4'",
      "loading.style.display = 'none'",
      "document.querySelectorAll('input[name=mode]')[2].checked = true",
      "fc.style.display='none'",
      "var cs=document.getElementsByClassName('item c');for(var i=0;i<cs.length;i++) "
      "{cs[i].className='item';};document.getElementById('7').className='item c'",
      "addLoading('b')",
      "addLoading('c')",
  };
  EXPECT_EQ(r, want);
}

// Twenty thousand lines, half of them assignments to distinct ids, still leave a replay of at most
// 51 lines.
TEST(PageState, StaysBounded) {
  app::PageState s(10, 50);
  for (int i = 0; i < 10000; ++i) {
    s.Remember("document.getElementById('" + std::to_string(i) + "').className='item c'");
    s.Remember("addLoading('" + std::to_string(i) + "')");
  }
  EXPECT_LE(s.Replay().size(), 51u);
}

// Boxes the user has not answered yet hold no thread: the blocking pool stays
// free for TUN switching, and each task gets its own answer.
TEST(Dialogs, OpenBoxesHoldNoThread) {
  // Nine boxes open, eight questions and one notice, through an asynchronous sink that only stores
  // their callbacks; while all are open a blocking task still runs at once, and answering each box
  // resumes only its own task.
  std::mutex mu;
  std::vector<std::pair<std::string, std::function<void(bool)>>> open;
  platform::SetHeadlessBoxSinkAsync(
      [&](platform::GuiBox, std::string message, std::function<void(bool)> done) {
        std::lock_guard lock(mu);
        open.emplace_back(std::move(message), std::move(done));
      });
  std::vector<std::future<bool>> asked;
  for (int i = 0; i < 8; ++i) {
    asked.push_back(asio::co_spawn(core::Runtime::Get().NewStrand(),
                                   app::AskUser("t", "q" + std::to_string(i)), asio::use_future));
  }
  auto info = asio::co_spawn(core::Runtime::Get().NewStrand(), app::InformUser("", "saved"),
                             asio::use_future);
  // Waits up to about five seconds for all nine boxes to reach the sink.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (open.size() == 9) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto quick = [] { return 7; };
  // RunBlocking finishing here shows that the open boxes hold no blocking thread.
  EXPECT_EQ(run(core::RunBlocking(std::move(quick))), 7);
  // The notice is still waiting for its box to be answered.
  EXPECT_EQ(info.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  std::vector<std::pair<std::string, std::function<void(bool)>>> boxes;
  {
    std::lock_guard lock(mu);
    boxes.swap(open);
  }
  ASSERT_EQ(boxes.size(), 9u);
  // Only the box asking "q3" gets yes, so only the fourth question returns true.
  for (auto& [message, done] : boxes) done(message == "q3");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(asked[i].get(), i == 3) << i;
  info.get();
  // Clears the sink, whose lambda refers to this test's locals.
  platform::SetHeadlessBoxSinkAsync({});
}

// A relative URL is joined to the base and an absolute one kept; a URL starting with a dash is
// refused, since it would read as an option.
TEST(OpenUrl, RelativeUrlsGoThroughTheRelayAndOptionsAreRefused) {
  struct Case {
    const char* url;
    bool ok;
    const char* full;
  } cases[] = {
      {"buy.php", true, "http://127.0.0.1:5000/buy.php"},
      {"https://example.com/x", true, "https://example.com/x"},
      {"--help://x", false, "--help://x"},
  };
  for (const auto& c : cases) {
    auto [ok, full] = app::UrlToOpen(c.url, "http://127.0.0.1:5000/");
    EXPECT_EQ(ok, c.ok) << c.url;
    EXPECT_EQ(full, c.full) << c.url;
  }
  // With an empty base a relative URL cannot be completed and is refused too.
  EXPECT_FALSE(app::UrlToOpen("buy.php", "").first || app::UrlToOpen("-x", "").first);
}

}  // namespace
