// The tray under a virtual display with a private session bus: the GTK menu
// the indicator exports, the icon files, the hover text, clicks and Quit.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/test_dir.h"
#include "core/runtime.h"
#include "shell/app_icon.h"
#include "shell/main_thread.h"
#include "shell/systray.h"
#include "shell/systray_detail.h"
#include "shell_test_util.h"
#include "util/crypto.h"

namespace {

// Entries of a menu as text: labels, "-" for separators, and a sub-menu's
// entries in brackets after its opener.
std::string Describe(GtkMenu* menu) {
  std::string out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = children; l; l = l->next) {
    if (!out.empty()) out += " ";
    GtkWidget* w = GTK_WIDGET(l->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
      out += "-";
      continue;
    }
    out += gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w))) {
      out += "[" + Describe(GTK_MENU(sub)) + "]";
    }
  }
  g_list_free(children);
  return out;
}

bool HasImage(systray::MenuItem* item) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return gtk_image_menu_item_get_image(GTK_IMAGE_MENU_ITEM(systray::detail::Widget(item->Id()))) !=
         nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The icon files go to the user's runtime directory: a fresh one here.
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  }
  void RegisterAndWait(std::function<void()> onReady, std::function<void()> onExit = {}) {
    std::atomic<bool> ready{false};
    systray::Register(
        [&ready, onReady] {
          if (onReady) onReady();
          ready = true;
        },
        std::move(onExit));
    ASSERT_NE(systray::detail::RootMenu(), nullptr) << "these tests need a display";
    ASSERT_TRUE(PumpUntil([&] { return ready.load(); }));
  }
  TestDir dir;
};

TEST_F(TrayTest, MenuHoldsItsEntriesInCreationOrder) {
  // The client's menu, built as the client builds it: on the ready
  // callback's own task, not on the window's thread.
  std::vector<systray::MenuItem*> top;
  RegisterAndWait([&] {
    auto add = [&](const char* t) {
      top.push_back(systray::AddMenuItem(t, t));
      return top.back();
    };
    add("显示主界面");
    systray::AddSeparator();
    add("查看日志");
    systray::AddSeparator();
    auto* mode = add("代理模式");
    mode->AddSubMenuItem("智能", "智能");
    mode->AddSubMenuItem("IP", "IP");
    mode->AddSubMenuItem("全局", "全局");
    systray::AddSeparator();
    auto* tun = add("系统代理");
    tun->AddSubMenuItem("启用", "启用");
    tun->AddSubMenuItem("禁用", "禁用");
    systray::AddSeparator();
    add("设置代理规则");
    systray::AddSeparator();
    add("退出");
    // Icons come after the entries exist: they update them in place.
    for (auto* item : top) item->SetIcon(systray::AppIcon());
  });
  const std::string expected =
      "显示主界面 - 查看日志 - 代理模式[智能 IP 全局] - 系统代理[启用 禁用] - 设置代理规则 - 退出";
  ASSERT_TRUE(PumpUntil([&] {
    return top.size() == 6 && Describe(systray::detail::RootMenu()) == expected &&
           HasImage(top.back());
  })) << Describe(systray::detail::RootMenu());
  for (auto* item : top) EXPECT_TRUE(HasImage(item)) << item->Title();

  // Later entries, made on the window's thread, go after the others.
  auto* late = systray::AddMenuItem("后来", "");
  late->AddSubMenuItem("一", "");
  systray::AddSeparator();
  late->AddSubMenuItem("二", "");
  EXPECT_EQ(Describe(systray::detail::RootMenu()), expected + " 后来[一 二] -");
}

TEST_F(TrayTest, SameIconBytesMakeOneTemporaryFile) {
  RegisterAndWait({});
  auto icon = systray::AppIcon();
  auto* item = systray::AddMenuItem("显示主界面", "");
  systray::SetIcon(icon);
  systray::SetIcon(icon);
  item->SetIcon(icon);

  const std::string name = "systray_temp_icon_" + util::HexEncode(util::MD5Sum(icon));
  ASSERT_EQ(name.size(), 18u + 32u);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    files.push_back(e.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{name});
  std::ifstream in(dir.file(name), std::ios::binary);
  std::vector<std::uint8_t> content{std::istreambuf_iterator<char>(in), {}};
  EXPECT_TRUE(std::equal(content.begin(), content.end(), icon.begin(), icon.end()));
  struct stat st;
  ASSERT_EQ(::stat(dir.file(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(systray::detail::IconPath(), dir.file(name));

  // Other bytes, another file; the indicator shows the newest.
  std::vector<std::uint8_t> other(icon.begin(), icon.end());
  other.back() ^= 1;
  systray::SetIcon(other);
  EXPECT_EQ(systray::detail::IconPath(), systray::detail::IconFile(other));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);

  // Bytes that are no icon change nothing on screen.
  systray::SetIcon(std::vector<std::uint8_t>{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'c', 'o'});
  EXPECT_EQ(systray::detail::IconPath(), systray::detail::IconFile(other));
}

TEST_F(TrayTest, TooltipIsCutTo127Characters) {
  RegisterAndWait({});
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {"voxtera", "voxtera"},
      {repeat("a", 127), repeat("a", 127)},
      {repeat("a", 128), repeat("a", 127)},
      {repeat("b", 200), repeat("b", 127)},
      {repeat("中", 200), repeat("中", 127)},  // characters, not bytes
      {repeat("x", 126) + "🚀🚀", repeat("x", 126) + "🚀"},
  };
  for (const auto& c : cases) {
    systray::SetTooltip(c.text);
    EXPECT_EQ(systray::detail::Tooltip(), c.shown) << c.text.size();
  }
}

TEST_F(TrayTest, ClickReachesAWaitingListenerAndIsDroppedOtherwise) {
  RegisterAndWait({});
  auto* item = systray::AddMenuItem("查看日志", "");
  auto* opener = systray::AddMenuItem("代理模式", "");
  auto* sub = opener->AddSubMenuItem("智能", "");
  GtkMenuItem* entry = GTK_MENU_ITEM(systray::detail::Widget(item->Id()));

  // Nobody waits: the click returns at once and is not kept for later.
  gtk_menu_item_activate(entry);
  EXPECT_FALSE(item->ClickedCh.try_receive([](boost::system::error_code) {}));

  // A listener that waits gets each click once.
  std::atomic<int> clicks{0};
  std::atomic<int> subClicks{0};
  auto listen = [](systray::MenuItem* it, std::atomic<int>* n) -> boost::asio::awaitable<void> {
    for (;;) {
      co_await it->ClickedCh.async_receive(boost::asio::use_awaitable);
      ++*n;
    }
  };
  auto ex = core::Runtime::Get().Executor();
  boost::asio::co_spawn(ex, listen(item, &clicks), boost::asio::detached);
  boost::asio::co_spawn(ex, listen(sub, &subClicks), boost::asio::detached);
  // Until the listener is waiting the clicks are lost, which is the point.
  ASSERT_TRUE(PumpUntil([&] {
    if (clicks.load() == 0) gtk_menu_item_activate(entry);
    return clicks.load() > 0;
  }));
  ASSERT_TRUE(PumpUntil([&] {
    if (subClicks.load() == 0)
      gtk_menu_item_activate(GTK_MENU_ITEM(systray::detail::Widget(sub->Id())));
    return subClicks.load() > 0;
  }));
  // Opening a sub-menu is not a click of its opener.
  gtk_menu_item_activate(GTK_MENU_ITEM(systray::detail::Widget(opener->Id())));
  EXPECT_FALSE(opener->ClickedCh.try_receive([](boost::system::error_code) {}));
}

TEST_F(TrayTest, QuitClosesOnceAndEndsTheLoop) {
  std::atomic<int> exits{0};
  RegisterAndWait({}, [&] { ++exits; });
  std::thread other([] { systray::Quit(); });
  systray::Quit();
  other.join();
  ASSERT_TRUE(PumpUntil([&] { return exits.load() > 0; }));
  PumpFor(std::chrono::milliseconds(200));
  EXPECT_EQ(exits.load(), 1);
  EXPECT_TRUE(webview::detail::QuitPosted());
  EXPECT_TRUE(systray::detail::IconPath().empty());  // the indicator is gone
}

}  // namespace
