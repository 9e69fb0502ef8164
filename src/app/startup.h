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
  std::function<asio::awaitable<void>(int mode)> setProxyMode;
  std::function<int()> storedMode;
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

// Offers the update; true when it was saved and the process is to end.
asio::awaitable<bool> offerUpdate(const StartupSteps& steps, const UpdateRecord& r);

// The update download: TryGetClientUrl's attempts, and a cap far above any
// installer and below a full disk.
struct UpdateDownloadLimits {
  int Attempts = 5;
  std::chrono::steady_clock::duration PerAttempt = std::chrono::seconds(120);
  std::uint64_t MaxBytes = 1ULL << 30;
};

// Fetches an update into `path` as it arrives (never whole in memory); only a
// 2xx answer with a body counts. A failed or capped download leaves nothing.
asio::awaitable<std::error_code> DownloadUpdate(
    std::string url, std::string path, UpdateDownloadLimits limits,
    service::WebTransports transports = service::WebTransports::Default());

// A download saved as it arrives: written to a temporary file beside `path`
// and renamed over it by Commit, mode 0644 (the user installs or starts it by
// hand). Without a Commit the temporary file is removed. Safe to call from
// several threads (a transport may still deliver a piece after a timeout).
class DownloadFile {
 public:
  explicit DownloadFile(std::string path) : path_(std::move(path)) {}
  ~DownloadFile();
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  std::error_code Open();
  std::error_code Write(std::string_view piece);
  std::error_code Commit();
  std::uint64_t Size() const;

 private:
  void discardLocked();
  mutable std::mutex mu_;
  std::string path_, tmp_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Saves a whole body as `path` the same way.
std::error_code SaveDownload(const std::string& path, std::string_view body);

}  // namespace app
