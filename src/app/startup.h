// The start-up sequence: after the user confirms the load dialog, the network
// side comes up step by step while the page's loading panel shows progress.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/command_grammar.h"
#include "app/update_record.h"
#include "service/web.h"

namespace app {

namespace asio = boost::asio;

struct StartupTimes {
  // Waiting for edge addresses: passes, and the pause after each.
  int EdgePasses = 5;
  std::chrono::steady_clock::duration EdgePause = std::chrono::seconds(1);
  // How often the end of the sequence looks for a selected server.
  std::chrono::steady_clock::duration SelectedPoll = std::chrono::seconds(1);
};

// The local proxy's addresses ("ADDR:PORT"); empty when not started.
struct ProxyAddrs {
  std::string Socks;
  std::string Http;
};

// The steps the sequence calls. DefaultStartupSteps() fills those that need
// nothing of the worker; AssembleWorker (assembly.h) sets the rest.
struct StartupSteps {
  std::function<void()> loadConfig;
  // The local address used toward the public resolver, or "fail".
  std::function<asio::awaitable<std::string>(bool ipv6)> GetGateWay;
  std::function<void(bool ipv6, const std::string& address)> setLocalAddress;
  std::function<asio::awaitable<void>(int workers, int removalFlags)> InitCdnIp;
  std::function<int()> GetCdnIplen;
  // "" (nothing newer or no usable answer), "fail", or the version record.
  std::function<asio::awaitable<std::string>(std::string product, std::string version)>
      CheckUpdater;
  std::function<asio::awaitable<bool>(std::string title, std::string message)> AskYesNo;
  // Fetches url into path; the error text the user sees when it fails.
  std::function<asio::awaitable<std::error_code>(std::string url, std::string path)> Download;
  std::function<asio::awaitable<void>(std::string title, std::string message)> ShowInfo;
  std::function<asio::awaitable<void>(std::string message)> alertError;
  std::function<asio::awaitable<ProxyAddrs>()> Server;
  // Starts TUN mode and shows its state (command slot 4).
  std::function<asio::awaitable<void>()> startTun;
  std::function<asio::awaitable<void>(rules::ProxyMode mode)> setProxyMode;
  std::function<rules::ProxyMode()> storedMode;
  std::function<void(std::string host)> StartHttpServer;
  std::function<std::string()> apiHost;
  std::function<std::string()> selectedServer;
  std::function<void(int status)> exitProcess;
  std::function<void(std::string script)> push;
  std::string exeDir;   // where updates are saved
  std::string exeName;  // the running executable's file name, never overwritten
  std::string version;
};

// Every step but CheckUpdater, Server, startTun and selectedServer.
StartupSteps DefaultStartupSteps();

// Runs the sequence; returns when a server has been selected, or early when
// there is no network or an update was saved (then exitProcess has run).
asio::awaitable<void> initEnv(const StartupSteps& steps, StartupTimes times, NetInfo net,
                              int removalFlags);

}  // namespace app
