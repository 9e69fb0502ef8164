// The start-up sequence with recorded steps, the update offer and the rules
// for saving an update.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <mutex>
#include <optional>

#include "app/assembly.h"
#include "app/flows.h"
#include "app/startup.h"
#include "app/tun_switch.h"
#include "app/update_offer.h"
#include "common/test_dir.h"
#include "core/runtime.h"
#include "tls/http.h"
#include "util/json_file.h"

namespace {

namespace asio = boost::asio;

// Runs a coroutine on a new strand of the shared runtime and blocks the caller until it finishes;
// the future's get returns its value or rethrows its exception.
template <typename T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(core::Runtime::Get().NewStrand(), std::move(task), asio::use_future).get();
}

// Step lambdas may run on runtime threads while the test reads the events, so every access goes
// through mu.
struct Seq {
  std::mutex mu;
  std::vector<std::string> events;  // pushes as they are, other steps as "> name"
  void add(std::string s) {
    std::lock_guard lock(mu);
    events.push_back(std::move(s));
  }
};

// A scripted environment for app::initEnv: each start-up step is a lambda that records "> name
// ..." in seq and answers from the member fields, which a test sets before Run.
struct Sequence {
  TestDir dir;
  std::shared_ptr<Seq> seq = std::make_shared<Seq>();
  app::StartupSteps s;
  app::StartupTimes t;
  // "fail" is the answer for no gateway; the IPv4 value is a successful answer.
  std::string v4 = "192.0.2.10", v6 = "fail";
  // Successive GetCdnIplen answers: each call takes the front value and removes it, except the
  // last, which repeats, so {0, 1, 2, 3} yields 0, 1, 2, 3, 3, and so on.
  std::vector<int> counts = {0, 1, 2, 3};
  // Empty by default, which the sequence reports as a failed update check.
  std::string update;  // the update check's answer
  bool yes = false;
  std::string question;
  std::error_code downloadError;
  // -1 means exitProcess was never called.
  int exited = -1;

  Sequence() {
    // Millisecond pauses keep the sequence's polling loops fast.
    t.EdgePause = std::chrono::milliseconds(1);
    t.SelectedPoll = std::chrono::milliseconds(1);
    // Steps touching only the log capture the shared pointer; the others capture this to read
    // fields the test has set.
    auto q = seq;
    s.loadConfig = [q] { q->add("> loadConfig"); };
    s.GetGateWay = [this](bool ipv6) -> asio::awaitable<std::string> { co_return ipv6 ? v6 : v4; };
    s.setLocalAddress = [q](bool ipv6, const std::string& a) {
      q->add(std::string("> local ") + (ipv6 ? "6 " : "4 ") + a);
    };
    s.InitCdnIp = [q](int w, int f) -> asio::awaitable<void> {
      q->add("> InitCdnIp " + std::to_string(w) + " " + std::to_string(f));
      co_return;
    };
    s.GetCdnIplen = [this] {
      int n = counts.front();
      if (counts.size() > 1) counts.erase(counts.begin());
      return n;
    };
    s.CheckUpdater = [this](std::string product,
                            std::string version) -> asio::awaitable<std::string> {
      seq->add("> CheckUpdater " + product + " " + version);
      co_return update;
    };
    s.AskYesNo = [this](std::string title, std::string message) -> asio::awaitable<bool> {
      seq->add("> ask " + title);
      question = message;
      co_return yes;
    };
    s.Download = [this](std::string url, std::string path) -> asio::awaitable<std::error_code> {
      seq->add("> download " + url + " " + path);
      co_return downloadError;
    };
    s.ShowInfo = [q](std::string title, std::string message) -> asio::awaitable<void> {
      q->add("> info [" + title + "] " + message);
      co_return;
    };
    s.alertError = [q](std::string m) -> asio::awaitable<void> {
      q->add("> alert " + m);
      co_return;
    };
    s.Server = [q]() -> asio::awaitable<app::ProxyAddrs> {
      q->add("> Server");
      co_return app::ProxyAddrs{"127.0.0.1:1080", "127.0.0.1:1080"};
    };
    s.startTun = [q]() -> asio::awaitable<void> {
      q->add("> startTun");
      co_return;
    };
    s.setProxyMode = [q](rules::ProxyMode m) -> asio::awaitable<void> {
      q->add("> setProxyMode " + std::to_string(static_cast<int>(m)));
      co_return;
    };
    s.storedMode = [] { return rules::ProxyMode::Ip; };
    s.StartHttpServer = [q](std::string h) { q->add("> relay " + h); };
    s.apiHost = [] { return std::string("127.0.0.1"); };
    // polls is static, so every Sequence in the test program shares it: only the first two polls
    // overall answer with no selection, and all later ones answer "1".
    s.selectedServer = [this] {
      static int polls = 0;
      return ++polls > 2 ? std::string("1") : std::string();
    };
    // Records the status instead of ending the test process.
    s.exitProcess = [this](int status) { exited = status; };
    // Page scripts are recorded verbatim, without the "> " prefix, which is how pushes are told
    // apart from steps.
    s.push = [q](std::string script) { q->add(std::move(script)); };
    // The TestDir stands for the executable's directory, so a downloaded update is saved inside
    // it.
    s.exeDir = dir.path();
    s.exeName = "voxtera";
    s.version = "20.0.88";
  }
  // With the default flags 5 and this NetInfo, InitCdnIp is called with 25 and 5, as the first
  // test expects; the events are copied out under the lock.
  std::vector<std::string> Run(int flags = 5) {
    run(app::initEnv(s, t, app::NetInfo{30, 25, 25}, flags));
    std::lock_guard lock(seq->mu);
    return seq->events;
  }
};

// The default run: IPv4 succeeds, IPv6 fails without stopping the start, the counter is pushed for
// each count 0 to 3, the empty update answer reads as a failed check, and then come the proxy, the
// tunnel, mode 3 (ProxyMode::Ip from storedMode), the relay and the login page.
TEST(StartupSequence, StepsAndPushesInOrder) {
  Sequence q;
  auto ev = q.Run();
  std::vector<std::string> want = {
      "> loadConfig",
      "addLoading('开始添加ipv4网关')",
      "> local 4 192.0.2.10",
      "addLoading('开始添加ipv6网关')",
      "addLoading('添加ipv6网关失败...')",
      "addLoading('开始加载高速ip...')",
      "> InitCdnIp 25 5",
      "addLoading('已加载ip数:<span id=\"loadn\">0</span>')",
      "document.getElementById('loadn').innerHTML='0'",
      "document.getElementById('loadn').innerHTML='1'",
      "document.getElementById('loadn').innerHTML='2'",
      "document.getElementById('loadn').innerHTML='3'",
      "addLoading('检查是否有新版本...')",
      "> CheckUpdater windows_vpn 20.0.88",
      "addLoading('检查更新失败...')",
      "addLoading('启动sock5服务中...')",
      "> Server",
      "document.getElementById('sockdl').value='127.0.0.1:1080'",
      "document.getElementById('httpdl').value='127.0.0.1:1080'",
      "addLoading('启动代理中...')",
      "> startTun",
      "> setProxyMode 3",
      "> relay 127.0.0.1",
      "addLoading('请登录...')",
      "showLogin()",
  };
  EXPECT_EQ(ev, want);
}

// With counts {3} the counter is pushed once, since 3 ends the loop at once; with {1} it never
// reaches 3 and is pushed once per pass, five times.
TEST(StartupSequence, EdgeCounterStopsAtThreeAndAfterFivePasses) {
  {
    Sequence q;
    q.counts = {3};
    auto ev = q.Run();
    EXPECT_EQ(
        std::count_if(ev.begin(), ev.end(),
                      [](auto& e) { return e.find("'loadn').innerHTML") != std::string::npos; }),
        1);
  }
  {
    Sequence q;
    q.counts = {1};
    auto ev = q.Run();
    EXPECT_EQ(
        std::count_if(ev.begin(), ev.end(),
                      [](auto& e) { return e.find("'loadn').innerHTML") != std::string::npos; }),
        5);
  }
}

// With both gateways failing, the sequence stops with an alert after the IPv6 step and runs none
// of the later steps.
TEST(StartupSequence, NoNetworkEndsWithAnError) {
  Sequence q;
  q.v4 = "fail";
  auto ev = q.Run();
  std::vector<std::string> want = {
      "> loadConfig",
      "addLoading('开始添加ipv4网关')",
      "addLoading('添加ipv4网关失败...')",
      "addLoading('开始添加ipv6网关')",
      "addLoading('添加ipv6网关失败...')",
      "> alert 网络连接失败...",
  };
  EXPECT_EQ(ev, want);
}

TEST(UpdateOffer, NoGoesOnYesSavesBesideTheExecutableAndEnds) {
  // The record's text holds %d and %s, which must reach the question literally, so the text is
  // never used as a format.
  const char* record =
      R"({"version":"20.1.0","text":"修复 %d %s","url":"https://d.example/files/setup_20.1.0.exe"})";
  {
    Sequence q;
    q.update = record;
    q.yes = false;
    auto ev = q.Run();
    EXPECT_EQ(q.question,
              "发现新版本:20.1.0 当前版本:20.0.88 \r\n更新内容:\r\n修复 %d %s\r\n是否要下载?");
    EXPECT_NE(std::find(ev.begin(), ev.end(), "> ask 温馨提示"), ev.end());
    EXPECT_NE(std::find(ev.begin(), ev.end(), "> Server"), ev.end());
    // Declining carries on to the proxy start and does not end the process.
    EXPECT_EQ(q.exited, -1);
  }
  {
    Sequence q;
    q.update = record;
    q.yes = true;
    auto ev = q.Run();
    // The file name comes from the URL's last path segment and is placed in exeDir.
    std::string target = q.dir.path() + "/setup_20.1.0.exe";
    std::vector<std::string> tail = {
        "> ask 温馨提示",
        "addLoading('正在下载最新版本到本地...请稍等...')",
        "> download https://d.example/files/setup_20.1.0.exe " + target,
        "> info [] 下载成功 保存到:" + target + "\r\n请启动 " + target,
    };
    ASSERT_GE(ev.size(), tail.size());
    // The last four events, from the question to the info message, end the run, and exitProcess is
    // called with 0.
    EXPECT_EQ(std::vector<std::string>(ev.end() - 4, ev.end()), tail);
    EXPECT_EQ(q.exited, 0);
  }
  {
    Sequence q;
    q.update = record;
    q.yes = true;
    // A failed download raises an alert and the run goes on to the login page.
    q.downloadError = std::make_error_code(std::errc::connection_refused);
    auto ev = q.Run();
    auto alert = std::find_if(ev.begin(), ev.end(),
                              [](auto& e) { return e.rfind("> alert 下载失败:", 0) == 0; });
    EXPECT_NE(alert, ev.end());
    EXPECT_EQ(ev.back(), "showLogin()");  // goes on with the old version
    EXPECT_EQ(q.exited, -1);
  }
}

// An accepted name is the last path segment of an https URL, scheme in any case, without query or
// fragment and percent-decoded; it is refused when empty, over 255 bytes, starting with '.' or
// '-', holding a slash, backslash, newline, NUL or malformed escape, or equal to the executable's
// name.
TEST(UpdateOffer, FileNameRules) {
  const std::string longest(255, 'a');
  struct Case {
    std::string url;
    std::optional<std::string> name;  // nullopt: refused
  } cases[] = {
      {"https://d.example/files/setup_20.1.0.exe", "setup_20.1.0.exe"},
      {"HTTPS://d.example/a/voxtera-20.1.tar.gz?sig=1#x", "voxtera-20.1.tar.gz"},
      {"https://d.example/a/voxtera%2020.1.deb", "voxtera 20.1.deb"},
      {"https://d.example/a/" + longest, longest},
      {"https://d.example/a/" + longest + "a", std::nullopt},
      {"http://d.example/files/setup.exe", std::nullopt},
      {"https://d.example/files/", std::nullopt},
      {"https://d.example", std::nullopt},
      {"https://d.example/files/.", std::nullopt},
      {"https://d.example/files/..", std::nullopt},
      {"https://d.example/files/%2e%2e", std::nullopt},
      {"https://d.example/files/.bashrc", std::nullopt},
      {"https://d.example/files/a%2fb", std::nullopt},
      {"https://d.example/files/a%5Cb", std::nullopt},
      {"https://d.example/files/a\\b", std::nullopt},
      {"https://d.example/files/-rf", std::nullopt},
      {"https://d.example/files/a%0ab", std::nullopt},
      {"https://d.example/files/a%00b", std::nullopt},
      {"https://d.example/files/a%zzb", std::nullopt},
      {"https://d.example/files/a%2", std::nullopt},
      {"https://d.example/files/voxtera", std::nullopt},  // the running executable
      {"setup.exe", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::UpdateFileName(c.url, "voxtera"), c.name) << c.url;
  }
}

// The name equals the executable's, so it is refused: even after yes no download is tried and the
// run carries on.
TEST(UpdateOffer, RefusedUrlIsNeverDownloaded) {
  Sequence q;
  q.update = R"({"version":"20.1.0","text":"","url":"https://d.example/x/voxtera"})";
  q.yes = true;
  auto ev = q.Run();
  for (const auto& e : ev) EXPECT_EQ(e.rfind("> download", 0), std::string::npos) << e;
  EXPECT_EQ(q.exited, -1);
}

TEST(UpdateOffer, SavedFileReplacesWholeReadableByAll) {
  TestDir dir;
  std::string path = dir.file("setup.bin");
  util::WriteFileAtomic(path, "old");
  // SaveDownload gives a falsy value on success; the old content is replaced whole.
  ASSERT_FALSE(app::SaveDownload(path, std::string(100000, 'n')));
  std::string text;
  util::ReadFile(path, text);
  EXPECT_EQ(text, std::string(100000, 'n'));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Saved with mode 0644 whatever the old file's mode was.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Nothing else is left beside it.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
  // A missing parent directory gives an error rather than being created.
  EXPECT_TRUE(app::SaveDownload(dir.file("missing/x"), "y"));

  // A download that is not committed leaves nothing, not even over a file
  // of the same name.
  {
    // Written to but destroyed without being committed.
    app::DownloadFile f(path);
    ASSERT_FALSE(f.Open());
    ASSERT_FALSE(f.Write("part of it"));
    EXPECT_EQ(f.Size(), 10u);
  }
  util::ReadFile(path, text);
  // The earlier file is left as it was and no partial file remains beside it.
  EXPECT_EQ(text, std::string(100000, 'n'));
  files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

// Answers every request with a status and a body handed to the request's
// sink piece by piece, as a transport does while the body arrives.
class PieceTransport final : public tlsconn::HttpTransport {
 public:
  // requests counts RoundTrip calls, so tests see how many attempts a download made.
  PieceTransport(int status, std::vector<std::string> pieces)
      : status_(status), pieces_(std::move(pieces)) {}
  asio::awaitable<std::pair<std::error_code, tlsconn::HttpResponse>> RoundTrip(
      core::ContextPtr, tlsconn::HttpRequest req) override {
    ++requests;
    tlsconn::HttpResponse res;
    res.StatusCode = status_;
    for (const auto& p : pieces_) {
      // A sink error ends the round trip with that error and an empty response, and the remaining
      // pieces are never delivered.
      if (auto ec = req.Sink(status_, p)) co_return std::pair{ec, tlsconn::HttpResponse{}};
    }
    co_return std::pair{std::error_code{}, std::move(res)};
  }
  // No pooled connections exist, so these report zero and closing does nothing.
  std::size_t OpenConns() const override { return 0; }
  std::size_t IdleConns() const override { return 0; }
  void CloseIdleConnections() override {}
  int requests = 0;

 private:
  int status_;
  std::vector<std::string> pieces_;
};

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

// Limits are 3 attempts, 5 s and a byte cap: three 400-byte pieces make 1200 bytes, so a cap of
// 1200 saves the file and 1000 fails without a retry, a 404 is tried 3 times, and a 204 with no
// body fails after one; any failure leaves the directory empty.
TEST(UpdateDownload, WrittenAsItArrivesAndNothingLeftWhenItFails) {
  const std::vector<std::string> body = {std::string(400, 'a'), std::string(400, 'b'),
                                         std::string(400, 'c')};
  struct Case {
    const char* what;
    int status;
    std::uint64_t cap;
    bool saved;
    int requests;  // attempts made
  } cases[] = {
      {"whole", 200, 1200, true, 1},
      {"over the cap", 200, 1000, false, 1},  // not tried again
      {"error status", 404, 1 << 20, false, 3},
      {"empty body", 204, 1 << 20, false, 1},
  };
  for (const auto& c : cases) {
    TestDir dir;
    PieceTransport t(c.status, c.status == 204 ? std::vector<std::string>{} : body);
    app::UpdateDownloadLimits limits{3, std::chrono::seconds(5), c.cap};
    std::string path = dir.file("setup.bin");
    // The same transport is passed three times, so its counter sums every attempt.
    auto ec = run(app::DownloadUpdate("https://d.example/setup.bin", path, limits, {&t, &t, &t}));
    EXPECT_EQ(t.requests, c.requests) << c.what;
    if (c.saved) {
      EXPECT_FALSE(ec) << c.what;
      std::string text;
      util::ReadFile(path, text);
      EXPECT_EQ(text, body[0] + body[1] + body[2]);
      EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"setup.bin"}) << c.what;
    } else {
      EXPECT_TRUE(ec) << c.what;
      EXPECT_TRUE(filesIn(dir.path()).empty()) << c.what;
    }
  }
}

// The worker's real wiring leaves nothing unset: every command and every
// start-up step is there before the first user action.
TEST(Assembly, TheWorkersWiringIsComplete) {
  TestDir dir;
  // Default wiring keeps its data in the TestDir; the callback handed to AssembleWorker returns
  // nullptr.
  app::TunSwitch tun(app::TunSteps::Default(dir.path()));
  app::Flows flows(app::FlowDeps::Default());
  auto parts = app::AssembleWorker(tun, flows, [] { return nullptr; });
  // An empty list means every command and start-up step is set.
  EXPECT_EQ(app::MissingParts(parts), std::vector<std::string>{});

  // A member left out is named.
  parts.actions.doLogin = nullptr;
  // Clearing one command, one coroutine step and the version string yields three names, in this
  // order.
  parts.steps->CheckUpdater = nullptr;
  parts.steps->version.clear();
  EXPECT_EQ(app::MissingParts(parts),
            (std::vector<std::string>{"command doLogin", "start-up step CheckUpdater",
                                      "start-up step version"}));
}

}  // namespace
