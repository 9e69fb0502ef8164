#include "app/worker.h"

#include <glib-unix.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>

#include "app/assembly.h"
#include "app/autostart.h"
#include "app/commands.h"
#include "app/config.h"
#include "app/conns_view.h"
#include "app/dialogs.h"
#include "app/flows.h"
#include "app/page_server.h"
#include "app/roles.h"
#include "app/tun_switch.h"
#include "app/worker_window.h"
#include "core/conn.h"
#include "core/runtime.h"
#include "dns/resolver.h"
#include "platform/gui.h"
#include "platform/platform.h"
#include "service/account.h"
#include "shell/systray.h"
#include "shell/webview.h"
#include "tunnel/tunnel.h"
#include "util/json_file.h"
#include "util/log.h"
#include "util/process_info.h"
#include "util/settings.h"

namespace app {
namespace {

constexpr int kWidth = 680;
constexpr int kHeight = 490;
constexpr auto kExitGrace = std::chrono::seconds(1);
constexpr const char* kAutostartTitle = "开机启动";
constexpr const char* kKillSwitchTitle = "断网保护";

std::atomic<bool> gExiting{false};
std::mutex gViewMu;
webview::WebView gView;
bool gHaveView = false;
std::mutex gStopMu;
std::function<void()> gStopVpn;
// Made once at start and kept for the life of the process.
std::atomic<CommandChannel*> gChannel{nullptr};
// The tray's kill switch item, once the tray is built: the tray and the
// settings may come first either way, and each brings the mark up to date.
std::atomic<systray::MenuItem*> gKillSwitchItem{nullptr};

void showKillSwitch() {
  if (auto* it = gKillSwitchItem.load()) it->SetChecked(util::CurrentSettings()->KillSwitch);
}

// Every item's tooltip is its title.
systray::MenuItem* item(const char* title) { return systray::AddMenuItem(title, title); }
systray::MenuItem* sub(systray::MenuItem* parent, const char* title) {
  return parent->AddSubMenuItem(title, title);
}

// One task per item, all sharing one "busy" flag: while an action runs,
// clicks on any item are dropped, as a single click task would drop them.
void onClick(systray::MenuItem* it, std::shared_ptr<std::atomic<bool>> busy,
             std::function<asio::awaitable<void>()> action) {
  core::Spawn([](systray::MenuItem* it, std::shared_ptr<std::atomic<bool>> busy,
                 std::function<asio::awaitable<void>()> action) -> asio::awaitable<void> {
    for (;;) {
      auto [ec] = co_await it->ClickedCh.async_receive(boost::asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (busy->exchange(true)) continue;
      co_await action();
      busy->store(false);
    }
  }(it, std::move(busy), std::move(action)));
}

void buildTray() {
  auto icon = TrayIconImage();
  if (icon) systray::SetIcon(*icon);
  systray::SetTooltip("voxtera");
  auto* show = item("显示主界面");
  systray::AddSeparator();
  auto* log = item("查看日志");
  systray::AddSeparator();
  auto* mode = item("代理模式");
  auto* smart = sub(mode, "智能");
  auto* ip = sub(mode, "IP");
  auto* global = sub(mode, "全局");
  systray::AddSeparator();
  auto* sys = item("系统代理");
  auto* on = sub(sys, "启用");
  auto* off = sub(sys, "禁用");
  systray::AddSeparator();
  auto* rules = item("设置代理规则");
  systray::AddSeparator();
  auto* killSwitch = systray::AddMenuItemCheckbox(kKillSwitchTitle, kKillSwitchTitle, false);
  gKillSwitchItem.store(killSwitch);
  showKillSwitch();
  systray::AddSeparator();
  const std::string autostartPath = AutostartPath();
  auto* login = systray::AddMenuItemCheckbox(kAutostartTitle, kAutostartTitle,
                                             AutostartEnabled(autostartPath));
  systray::AddSeparator();
  auto* quit = item("退出");
  if (icon) {
    for (auto* top : {show, log, mode, sys, rules, quit}) top->SetIcon(*icon);
  }

  auto busy = std::make_shared<std::atomic<bool>>(false);
  // A click before the command table exists does nothing.
  auto slot = [](CommandSlot s) {
    return [s]() -> asio::awaitable<void> {
      CommandChannel* c = gChannel.load();
      if (!c) co_return;
      auto action = c->Slot(s);
      if (action) co_await action();
    };
  };
  onClick(show, busy, []() -> asio::awaitable<void> {
    ShowMainWindow();
    co_return;
  });
  onClick(log, busy, slot(CommandSlot::OpenLog));
  onClick(smart, busy, slot(CommandSlot::ModeSmart));
  onClick(ip, busy, slot(CommandSlot::ModeIp));
  onClick(global, busy, slot(CommandSlot::ModeGlobal));
  onClick(on, busy, slot(CommandSlot::StartTun));
  onClick(off, busy, slot(CommandSlot::StopTun));
  onClick(rules, busy, slot(CommandSlot::OpenRules));
  onClick(login, busy, [login, autostartPath]() -> asio::awaitable<void> {
    const bool on = !AutostartEnabled(autostartPath);
    std::error_code ec;
    std::string exe = platform::ExecutablePath(ec);
    if (!ec) ec = SetAutostart(autostartPath, on, exe);
    login->SetChecked(AutostartEnabled(autostartPath));
    if (ec) {
      util::WriteStrLog("autostart ", on ? "on" : "off", ":", ec.message());
      co_await AlertUser(std::string(kAutostartTitle) + "失败:" + ec.message());
    }
  });
  // Applies to the next connection at once; kept in settings.json.
  onClick(killSwitch, busy, []() -> asio::awaitable<void> {
    const bool on = !util::CurrentSettings()->KillSwitch;
    auto ec = util::StoreKillSwitch(util::DataDir(), on);
    showKillSwitch();
    util::WriteStrLog("kill switch ", on ? "on" : "off",
                      ec ? " (this run only):" + ec.message() : "");
    co_return;
  });
  onClick(quit, busy, []() -> asio::awaitable<void> {
    exitVoxtera();
    co_return;
  });
}

gboolean onSignal(gpointer data) {
  util::WriteStrLog("exit by signal:", std::to_string(GPOINTER_TO_INT(data)));
  exitVoxtera();
  return G_SOURCE_CONTINUE;
}

void pushToView(std::string script) {
  webview::WebView view;
  {
    std::lock_guard lock(gViewMu);
    if (!gHaveView) return;
    view = gView;
  }
  view.Dispatch([view, script = std::move(script)]() mutable { view.Eval(script); });
}

}  // namespace

void SetStopVpnAtExit(std::function<void()> stop) {
  std::lock_guard lock(gStopMu);
  gStopVpn = std::move(stop);
}

void StopVpnForExit() {
  std::function<void()> stop;
  {
    std::lock_guard lock(gStopMu);
    stop = std::move(gStopVpn);
    gStopVpn = nullptr;
  }
  if (stop) stop();
}

[[noreturn]] void EndProcess(int status) {
  // Tasks may still run on other threads: static destructors must not run
  // under them, so the process ends here without them.
  std::_Exit(status);
}

void exitVoxtera() {
  if (gExiting.exchange(true)) {
    systray::Quit();  // only the first call does anything
    return;
  }
  core::StartThread([] {
    std::this_thread::sleep_for(kExitGrace);
    util::WriteStrLog("exit: forced after ", std::to_string(kExitGrace.count()), "s");
    EndProcess(0);
  }).detach();
  systray::Quit();
  webview::WebView view;
  {
    std::lock_guard lock(gViewMu);
    if (!gHaveView) return;
    view = gView;
  }
  view.Dispatch([view]() mutable { view.Exit(); });
}

void WorkerMain(bool tray) {
  const bool gui = platform::InitGui();
  if (gui) EndWithTheDisplay();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(sig, onSignal, GINT_TO_POINTER(sig));
  }

  // 1. The single-instance lock, then the tray (its actions need the
  // command table, which exists before the first click can be handled).
  setSysLimit();
  // A second launch of this user brings the window to the front.
  ServeSecondLaunches([] { ShowMainWindow(); });
  KeepTrayIconImage();
  systray::Register(buildTray, {});

  // 2. Data directory, run log, zone; then settings and name resolution.
  PreInit(util::DataDir(), [] {
    util::WriteStrLog("start version:", util::VersionText());
    util::SetCurrentSettings(util::LoadSettings(util::DataDir()));
    showKillSwitch();
    auto s = util::CurrentSettings();
    core::Spawn([](std::shared_ptr<const util::Settings> s) -> asio::awaitable<void> {
      auto& r = resolver::Default();
      co_await r.initDns(s->DnsGroupA, s->DnsGroupB, s->DnsProbeName);
      co_await r.updateDnsSync();
    }(s));
  });
  // The page line below must not mix with log lines on standard output.
  for (int i = 0; i < 500 && !PreInitDone(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // conf.json is read before anything can write it.
  LoadConfig(util::DataPath("conf.json"));

  // 3. The TUN device.
  auto* tun =
      new TunSwitch(TunSteps::Default(util::DataDir()));  // kept for the life of the process
  tun->initDev();
  SetStopVpnAtExit([tun] { tun->StopNow(); });

  // 4. The command table, with the account flows over the tunnel.
  service::SetSessionHooks(
      {[](const std::string& id, const std::string& token) { tunnel::SetSessionQuery(id, token); },
       [] { return tunnel::SessionQuery(); }});
  auto* flows = new Flows(FlowDeps::Default());  // kept for the life of the process
  Assembly parts = AssembleWorker(*tun, *flows, [] { return gChannel.load(); });
  if (auto missing = MissingParts(parts); !missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    util::WriteStrLog("start-up error: not wired: ", names);
    platform::AlertError("启动失败: 缺少 " + names);
    EndProcess(1);
  }
  auto* channel = new CommandChannel(std::move(parts.actions), util::DataDir());
  gChannel.store(channel);

  // 5. The page server and the window.
  auto [hostErr, host] = getApiHost();
  std::shared_ptr<PageServer> server;
  std::error_code ec = hostErr;
  if (!ec) {
    auto started = PageServer::Start(
        core::Runtime::Get().Executor(), host,
        [channel](std::string text) { return channel->processData(std::move(text)); });
    ec = started.first;
    server = started.second;
  }
  if (ec) {
    util::WriteStrLog("page server:", ec.message());
    platform::AlertError(ec.message());
  } else {
    // Local tools of the same user read the page's key here.
    if (auto kec = util::WriteFileAtomic(util::DataPath(kPageKeyFile), server->Key(), 0600)) {
      util::WriteStrLog("page key file:", kec.message());
    }
    // And its address (host:port), for the same tools.
    if (auto aec = util::WriteFileAtomic(
            util::DataPath(kPageAddrFile),
            core::JoinHostPort(server->Host(), std::to_string(server->Port())), 0600)) {
      util::WriteStrLog("page address file:", aec.message());
    }
    // The live views: sampled from now on, so scripts get rates too.
    auto& conns = ProcessConnsView();
    if (!gui) {
      // Headless, the views are sampled only while a page is connected (the
      // window's page is always there).
      std::weak_ptr<PageServer> weak = server;
      conns.SetWatching([weak] {
        auto s = weak.lock();
        return s && s->Pages() > 0;
      });
      server->OnPageJoined([&conns] { conns.Wake(); });
    }
    conns.Start(core::Runtime::Get().Executor());
    server->SetApi(
        [&conns](std::string_view method, std::string_view path, std::string_view query) {
          auto [status, body] = ConnsApi(conns, method, path, query);
          return PageServer::ApiAnswer{status, std::move(body)};
        });
    if (!gui) {
      webview::SetPageChannel(server);
      platform::SetHeadlessQuestionSink([server](std::string_view title, std::string_view message) {
        if (server->Pages() == 0) {
          util::WriteStrLog("question answered No, no page connected:", title, " ", message);
          return false;
        }
        return server->Ask(message);
      });
      platform::SetHeadlessInfoSink([server](std::string_view message) { server->Tell(message); });
      platform::SetHeadlessBoxSinkAsync(
          [server](platform::GuiBox box, std::string message, std::function<void(bool)> done) {
            if (box == platform::GuiBox::Question) {
              if (server->Pages() == 0) {
                util::WriteStrLog("question answered No, no page connected:", message);
                done(false);
                return;
              }
              server->AskAsync(message, std::move(done));
              return;
            }
            server->TellAsync(message, [done = std::move(done)] { done(true); });
          });
    }
    // Started at login: the window waits in the tray until asked for.
    webview::SetStartHidden(tray);
    webview::RememberPlaceIn(util::DataPath("window.json"));
    auto view =
        webview::New("voxtera " + util::VersionText(), server->Url(), kWidth, kHeight, true,
                     [channel](webview::WebView, const std::string& text) { channel->Post(text); });
    {
      std::lock_guard lock(gViewMu);
      gView = view;
      gHaveView = true;
    }
    SetPushTarget(pushToView);
    if (gui) SetUpMainWindow(view);

    // 6. The loop, until the window or the tray ends it.
    if (!gExiting.load()) {
      while (view.Loop(true)) {
      }
    }
  }

  // 7. Stop TUN mode and end.
  StopVpnForExit();
  util::WriteStrLog("exit");
  EndProcess(0);
}

}  // namespace app
