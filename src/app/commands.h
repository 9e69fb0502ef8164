// The command channel: what each page command does, the command table, and
// the one way scripts go back to the page.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "app/command_grammar.h"
#include "app/page_state.h"
#include "rules/proxy_mode.h"

namespace app {

namespace asio = boost::asio;

// Queues a script for the page (the window's thread runs it; headless, the
// connected pages do) and remembers it for pages loaded later. Returns at
// once; an evaluation error is ignored. Any thread.
void pushFuncChan(const std::string& script);
// The same without remembering it: for scripts that rebuild what is kept.
void pushToPage(const std::string& script);
// Where pushFuncChan sends scripts; set once the window exists.
void SetPushTarget(std::function<void(std::string)> target);
// What has been pushed, for pages loaded again.
PageState& PushedState();

// The actions behind the commands; every member is set (AssembleWorker in
// assembly.h, which checks it at start).
struct Actions {
  std::function<asio::awaitable<void>()> refreshServer;
  std::function<asio::awaitable<void>(rules::ProxyMode mode)> setProxyMode;
  std::function<asio::awaitable<bool>()> startVpn;
  std::function<asio::awaitable<void>()> stopVpn;
  std::function<asio::awaitable<void>(bool on)> updateVpnStatus;
  std::function<asio::awaitable<void>()> showLogin;
  std::function<asio::awaitable<void>()> testLatency;
  std::function<asio::awaitable<void>()> LoadPrsFromFile;
  std::function<asio::awaitable<void>(std::string request)> doLogin;
  std::function<asio::awaitable<void>(std::string id)> changeTo;
  // The id of the selected server, empty while none is.
  std::function<std::string()> selectedServer;
  std::function<asio::awaitable<void>(std::string url)> OpenUrl;
  // Opens a file of the data directory for the user (run.log, the rules).
  std::function<asio::awaitable<void>(std::string path)> openFile;
  std::function<asio::awaitable<void>(std::string message)> alertError;
  // The start-up sequence with speed, workers, per-connection count and
  // removal flags.
  std::function<asio::awaitable<void>(NetInfo, int removalFlags)> initEnv;
  // A command of the connections and log views (the text after "v:").
  std::function<asio::awaitable<void>(std::string command)> view;
};

// The actions that need nothing of the worker: proxy modes through the routing
// code and conf.json, the rules reload, the login overlay, files and URLs
// opened with xdg-open, error boxes. The account flows and TUN mode install
// the rest.
Actions DefaultActions();

// The command table over a complete set of actions (MissingParts empty).
class CommandChannel {
 public:
  CommandChannel(Actions actions, std::string dataDir,
                 std::function<void(std::string)> push = pushFuncChan,
                 PageState* state = &PushedState(),
                 std::function<void(std::string)> replay = pushToPage);

  // Executes one command in the calling task.
  asio::awaitable<void> processData(std::string text);
  // Starts processData in a task of its own. Any thread.
  void Post(std::string text);

  // The action of a command table slot; empty for a number that is none.
  std::function<asio::awaitable<void>()> Slot(CommandSlot slot) const;
  bool InitDone() const { return initDone_.load(); }

 private:
  void initFunc();
  asio::awaitable<void> start();
  asio::awaitable<void> init(std::string arg);

  Actions a_;
  std::string dataDir_;
  std::function<void(std::string)> push_;
  PageState* state_;
  std::function<void(std::string)> replay_;
  std::array<std::function<asio::awaitable<void>()>, kLastSlot + 1> funcTable_;
  std::atomic<bool> initDone_{false};
};

// The script that checks the proxy mode radio of `slot`.
std::string ModeRadioScript(CommandSlot slot);

// The open-URL flow: a URL without "://" is put behind the local web relay's
// base; a text that could pass for an option is refused.
std::pair<bool, std::string> UrlToOpen(const std::string& url, const std::string& relayBase);

}  // namespace app
