// What the user does on the page after start-up: the login dialog, logging
// in, the server table, choosing a server, latencies. Results go to the page
// as scripts; every value from the service is escaped on its way there.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/async_mutex.h"
#include "core/published.h"
#include "service/account.h"

namespace app {

namespace asio = boost::asio;
struct Actions;

struct FlowTimes {
  // The pause after each latency measurement.
  std::chrono::steady_clock::duration LatencyPause = std::chrono::milliseconds(200);
};

// What the flows rely on. Default() holds the account layer, the tunnel and
// conf.json.
struct FlowDeps {
  std::function<asio::awaitable<std::string>(std::string form, std::string version)> Login;
  std::function<asio::awaitable<std::string>(std::string version)> LoadServerlist;
  std::function<asio::awaitable<std::string>(service::ServerEntry)> LoginServer;
  std::function<void(const service::ServerEntry&)> SetCurrent;
  std::function<asio::awaitable<std::int64_t>(service::ServerEntry)> GetLatency;
  std::function<std::map<std::string, std::string>()> RememberedLogin;
  std::function<void(std::string script)> push;
  std::function<asio::awaitable<void>(std::string message)> alertError;
  // conf.json's Ls, read and written.
  std::function<std::string()> lastSelected;
  std::function<void(std::string id)> saveSelected;
  std::string version;
  std::string supportEmail;
  static FlowDeps Default();
};

class Flows {
 public:
  explicit Flows(FlowDeps deps, FlowTimes times = {});

  asio::awaitable<void> showLogin();
  asio::awaitable<void> doLogin(std::string request);
  asio::awaitable<void> getServer(std::string listJson);
  asio::awaitable<void> refreshServer();
  asio::awaitable<void> changeTo(std::string id);
  asio::awaitable<void> testLatency();

  // The id of the selected server, empty while none is.
  std::string selectedServer() const;
  std::shared_ptr<const std::vector<service::ServerEntry>> Servers() const {
    return servers_.Load();
  }

  // Points the command actions at these flows.
  void Install(Actions& a);

 private:
  // A login form with the remember flag and no password, for the remembered
  // user: the remembered password filled in.
  std::string withRememberedPassword(std::string request) const;

  FlowDeps d_;
  FlowTimes t_;
  core::Published<std::vector<service::ServerEntry>> servers_;
  // Empty Id while none is selected.
  core::Published<service::ServerEntry> selected_;
  core::AsyncMutex changeMu_;
  std::atomic<bool> refreshing_{false};
  std::atomic<bool> measuring_{false};
};

// Text for HTML element content and attribute values: & < > " ' escaped.
std::string HtmlEscaped(std::string_view text);
// A value as JSON text; invalid UTF-8 is replaced, never thrown on; all
// non-ASCII escaped so the text is safe inside a script.
std::string JsonText(const std::map<std::string, std::string>& object);
// The server table's rows for serverList.innerHTML.
std::string ServerRows(const std::vector<service::ServerEntry>& servers);
// The measurement key of a server: its URL for servers reached at their own
// address (kinds "2", "7", "8"), else its kind.
std::string LatencyKey(const service::ServerEntry& s);

}  // namespace app
