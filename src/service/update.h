// The update check: which web host answers for the service (fixing the API
// base URL for the run), whether a newer client exists, and the monthly
// refresh of the edge range files, the domestic lists and the hosts file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "core/times.h"
#include "service/update_codec.h"
#include "service/web.h"

namespace service {

struct UpdateTimes {
  int mirrorAttempts = 10;
  std::chrono::steady_clock::duration mirrorAttempt = std::chrono::seconds(5);
  int discoveredAttempts = 2;
  std::chrono::steady_clock::duration discoveredAttempt = std::chrono::seconds(5);
  int rangeAttempts = 5;
  std::chrono::steady_clock::duration rangeAttempt = std::chrono::seconds(60);
};

// Given the first answer of one resolver: (base URL, accepted).
using CnameAccept = std::function<std::pair<std::string, bool>(const std::string& answer)>;

struct UpdateDeps {
  UpdateTimes times;
  WebTransports transports = WebTransports::Default();
  // The CNAME lookup of a name through the public resolvers: the first
  // accepted result, or "".
  std::function<boost::asio::awaitable<std::string>(std::string name, CnameAccept accept)> discover;
  // The domestic list and hosts file initialisations, which need the base.
  std::function<boost::asio::awaitable<void>()> initChina;
  std::function<void()> initHosts;
  // When no version record came: what an earlier run saved (the domestic
  // lists) and the hosts file, so the run still tells domestic addresses.
  std::function<void()> loadSaved;
  core::WallClock clock = core::SystemNow;
  // Wait for the range refreshes before returning (they run on their own
  // otherwise).
  bool awaitRanges = false;
  static UpdateDeps Default();
};

struct UpdateCheck {
  std::string result;   // what CheckUpdater returns
  std::string base;     // the API base URL in force afterwards
  std::string version;  // the received version, if any
  bool newer = false;
};

boost::asio::awaitable<UpdateCheck> CheckUpdates(std::string name, std::string currentVersion,
                                                 UpdateDeps deps = UpdateDeps::Default());

// "fail" when no base URL was found (or a discovered one had no version
// file), empty when there is nothing newer, else the version file's text.
boost::asio::awaitable<std::string> CheckUpdater(std::string name, std::string currentVersion,
                                                 UpdateDeps deps = UpdateDeps::Default());

// The range files and where they come from under the API base URL.
struct RangeFile {
  const char* file;
  const char* path;
  std::size_t longerThan;
};
inline constexpr RangeFile kRangeFiles[] = {
    {"ipv4.data", "ipv4.txt", 1024},
    {"gcore.ipv4.data", "gcore.ipv4.txt", 1024},
    {"cloudfront.ipv4.data", "cf.ipv4.txt", 64},
};

// Refreshes one range file when due this month (from the 23rd, local
// time): replaced atomically, and only by a 200 answer longer than the
// minimum whose text parses as ranges. True when the file was replaced.
boost::asio::awaitable<bool> RefreshRangeFile(RangeFile f, UpdateDeps deps);
// The three at once.
boost::asio::awaitable<void> RefreshRangeFiles(UpdateDeps deps);

}  // namespace service
