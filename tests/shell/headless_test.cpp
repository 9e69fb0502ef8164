// Without a display the window and tray interfaces still work: scripts go to
// the pages connected on "/ws", alerts to the log, standard output and those
// pages, and nothing waits for a desktop that is not there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/test_dir.h"
#include "page_server.h"
#include "platform/platform.h"
#include "shell/main_thread.h"
#include "shell/systray.h"
#include "shell/systray_detail.h"
#include "shell/webview.h"
#include "shell_test_util.h"
#include "util/log.h"

namespace {

class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fails at once when DISPLAY is set, because every check here expects the displayless
    // behaviour.
    ASSERT_EQ(std::getenv("DISPLAY"), nullptr) << "these tests run without a display";
    server = std::make_shared<TestPageServer>("<!doctype html><p>page</p>");
    // Views send their scripts to this server; TearDown clears the channel so no later test sends
    // to a destroyed server.
    webview::SetPageChannel(server);
  }
  void TearDown() override { webview::SetPageChannel(nullptr); }
  std::shared_ptr<TestPageServer> server;
};

TEST_F(HeadlessTest, EvalScriptsArriveAtConnectedPagesInOrder) {
  ::testing::internal::CaptureStdout();
  // Without a display the view prints the page URL to standard output, captured here so it can be
  // checked below.
  auto view = webview::New("voxtera 20.0.88", server->Url(), 680, 490, true, {});
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(view.Headless());
  EXPECT_EQ(view.NativeWindow(), nullptr);
  EXPECT_NE(printed.find(server->Url()), std::string::npos) << printed;

  // No page connected yet: the script has nowhere to run.
  EXPECT_EQ(view.Eval("setState(0)"), webview::Error::evaluationFailed);

  TestPageClient page(server->Port());
  // Waits until the server has accepted the websocket upgrade; before that, Eval still finds no
  // page.
  ASSERT_TRUE(PumpUntil([&] { return server->Pages() == 1; }));

  // Page changes as the client makes them: queued from other threads.
  std::mutex postMu;
  int next = 0;
  // The lock makes taking a number and posting it one step, so posting order equals numbering
  // order across both threads: 0 to 39 in all.
  auto poster = [&] {
    for (int i = 0; i < 20; ++i) {
      std::lock_guard lock(postMu);
      std::string script = "setState(" + std::to_string(next++) + ")";
      // The script is copied into the task; the view is captured by reference and outlives the
      // tasks, which all run while this test pumps.
      view.Dispatch([&view, script] { EXPECT_FALSE(view.Eval(script)); });
    }
  };
  std::thread a(poster), b(poster);
  a.join();
  b.join();
  view.Dispatch([&view] {
    // The unbalanced script fails and is never sent, so the page receives 41 messages, not 42.
    EXPECT_EQ(view.Eval("setState("), webview::Error::evaluationFailed);  // never sent
    EXPECT_FALSE(view.Eval("done() // the end"));
  });
  std::vector<std::string> got;
  ASSERT_TRUE(PumpUntil([&] {
    got = page.Received();
    return got.size() >= 41;
  }));
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(got[i], webview::WrapScript("setState(" + std::to_string(i) + ")"));
  }
  // The wrapper puts a newline before the closing brace, so a trailing line comment cannot swallow
  // it.
  EXPECT_EQ(got[40], "(function(){done() // the end\n;})();");

  view.Exit();
  // After Exit, Loop returns false at once.
  EXPECT_FALSE(view.Loop(true));
}

TEST_F(HeadlessTest, QueuedCallsRunInsideAModalLoopInOrder) {
  // A call that opens a modal dialog runs a nested loop until it is
  // answered; page changes queued behind it still happen meanwhile.
  auto view = webview::New("voxtera", server->Url(), 680, 490, true, {});
  std::vector<std::string> ran;
  view.Dispatch([&] {
    ran.push_back("dialog opened");
    // Pumps the main loop from inside a queued task; the three tasks posted behind it run here,
    // before this task finishes.
    PumpUntil([&] { return ran.size() == 4; });
    ran.push_back("dialog closed");
  });
  view.Dispatch([&] { ran.push_back("change 1"); });
  view.Dispatch([&] { ran.push_back("change 2"); });
  view.Dispatch([&] { ran.push_back("change 3"); });
  ASSERT_TRUE(PumpUntil([&] { return ran.size() == 5; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"dialog opened", "change 1", "change 2", "change 3",
                                           "dialog closed"}));
}

TEST_F(HeadlessTest, AlertsGoToTheLogStandardOutputAndPages) {
  TestDir dir;
  int fd = ::open(dir.file("run.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // The log goes to the file until it is set back to standard output, which happens before the
  // descriptor is closed.
  util::SetLogFd(fd);
  TestPageClient page(server->Port());
  ASSERT_TRUE(PumpUntil([&] { return server->Pages() == 1; }));

  ::testing::internal::CaptureStdout();
  platform::AlertError("创建tun失败:\"quoted\"\n</script>");
  std::string printed = ::testing::internal::GetCapturedStdout();
  util::SetLogFd(STDOUT_FILENO);
  ::close(fd);

  // Standard output gets the raw text, unescaped, with a prefix and a trailing newline.
  EXPECT_EQ(printed, "提示: 创建tun失败:\"quoted\"\n</script>\n");
  std::ifstream in(dir.file("run.log"));
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("alertError:创建tun失败:\"quoted\""), std::string::npos) << log.str();
  auto got = page.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  // Pages get an alert call whose argument is a string literal with the quotes and the newline
  // escaped.
  EXPECT_EQ(got[0], webview::WrapScript("alert(\"创建tun失败:\\\"quoted\\\"\\n</script>\")"));
}

TEST_F(HeadlessTest, TrayInterfaceWorksWithoutAnIcon) {
  TestDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  std::atomic<bool> ready{false};
  std::atomic<int> exits{0};
  std::atomic<systray::MenuItem*> item{nullptr};
  systray::Run(
      [&] {
        auto* mode = systray::AddMenuItem("代理模式", "代理模式");
        mode->AddSubMenuItem("智能", "智能");
        systray::AddSeparator();
        item = systray::AddMenuItem("退出", "退出");
        ready = true;
      },
      [&] { ++exits; });
  ASSERT_TRUE(PumpUntil([&] { return ready.load(); }));
  // With no display, no GTK menu is built.
  EXPECT_EQ(systray::detail::RootMenu(), nullptr);
  // Ids run 1 for the first item, 2 for its sub-item, 3 for the separator and 4 for this item.
  EXPECT_EQ(item.load()->Id(), 4u);  // numbers follow creation, separators included
  systray::SetIcon(std::vector<std::uint8_t>{0, 0, 1, 0});
  systray::SetTooltip(std::string(200, 'a'));
  // The 200-character tooltip is cut to 127 characters.
  EXPECT_EQ(systray::detail::Tooltip(), std::string(127, 'a'));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // no icon to show, no file

  systray::Quit();
  // The second Quit must not run the exit callback again.
  systray::Quit();
  ASSERT_TRUE(PumpUntil([&] { return exits.load() > 0; }));
  // Gives a duplicate exit callback time to show before counting.
  PumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(exits.load(), 1);
  EXPECT_TRUE(webview::detail::QuitPosted());
}

}  // namespace
