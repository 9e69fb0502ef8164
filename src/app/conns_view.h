// The page's live views beside the server list: the connections (rows from
// proxy::ConnTable, sent as changes once a second), the traffic totals and
// rates, and the run log's last lines as they are written. Scripts get the
// same rows as JSON over the page server (GET /api/conns, POST
// /api/conns/close?id=N; see PageServer::SetApi).
//
// What the page is sent (pushToPage, never remembered: a page loaded again
// asks with "v:conns" and gets every row):
//   vxConns({"full":bool,"add":[row...],"set":[[id,up,down,upRate,downRate]...],
//            "del":[id...],"up":rate,"down":rate,"totalUp":n,"totalDown":n})
//   vxLog(["line", ...], reset)
//   vxRule("message")
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/conn_table.h"

namespace app {

namespace asio = boost::asio;

// One row as scripts and the page get it: id, source, from, host, port,
// route, reason, server, up, down, upRate, downRate, ageMs.
nlohmann::json ConnRowJson(const proxy::ConnRow& r, const proxy::ConnSampler::Rate* rate,
                           std::chrono::steady_clock::time_point now);

// The vxConns script of one sample.
std::string ConnsScript(const proxy::ConnSampler::Delta& d, bool full,
                        std::chrono::steady_clock::time_point now);

// JSON text that is safe in a script whatever the bytes were (invalid UTF-8
// replaced, everything outside ASCII escaped).
std::string SafeJson(const nlohmann::json& j);

// The new whole lines of a growing file (the run log). Reads at most
// MaxRead bytes a poll (the oldest of a larger gap are skipped); a file that
// got shorter (cut at its cap, replaced) is read again from its start. Keeps
// the last Keep lines for pages loaded later. Not thread-safe.
class LogTail {
 public:
  static constexpr std::size_t kMaxRead = 256 * 1024;
  static constexpr std::size_t kKeep = 300;
  static constexpr std::size_t kMaxLine = 2000;

  explicit LogTail(std::string path) : path_(std::move(path)) {}
  // The lines completed since the last poll. The first poll starts at most
  // kMaxRead before the end.
  std::vector<std::string> Poll();
  const std::deque<std::string>& Recent() const { return recent_; }

 private:
  std::string path_;
  std::optional<std::uint64_t> offset_;
  std::string partial_;
  std::deque<std::string> recent_;
};

// Checks and normalises a host for a rule the user adds from a row: lower
// case, letters, digits, '.', '-', '_' and ':' only, 1 to 253 characters.
// Nullopt for anything else (the rules file is line-based: nothing a
// destination is called may add a line of its own).
std::optional<std::string> RuleHost(std::string_view host);

struct ConnsViewTimes {
  std::chrono::steady_clock::duration tick = std::chrono::seconds(1);
  // The log is looked at this often, so a line shows within a second.
  std::chrono::steady_clock::duration logTick = std::chrono::milliseconds(250);
  // How long a script's request keeps the sampling going with no page
  // watching (so that the next request has rates).
  std::chrono::steady_clock::duration scriptLinger = std::chrono::seconds(30);
};

class ConnsView {
 public:
  // `push` sends a script to the pages; `addRule` writes and applies a rule
  // ('1' direct, '2' tunnel) for a host, false when it could not.
  ConnsView(proxy::ConnTable& table, std::string logPath, std::function<void(std::string)> push,
            std::function<bool(const std::string& host, char value)> addRule,
            ConnsViewTimes times = {});

  // Whether a page is there to be sent the views (true when not set). With
  // none, and no script asking lately, the task samples nothing and sleeps
  // until Wake. Set before Start.
  void SetWatching(std::function<bool()> watching) { watching_ = std::move(watching); }

  // Starts the sampling task (once).
  void Start(asio::any_io_executor ex);

  // A page came or a script asked: a sleeping task samples again at once.
  // Any thread.
  void Wake();

  // A page command after "v:": "conns" (a page wants every row and the
  // recent log), "x:ID" (close a connection), "r1:HOST" / "r2:HOST" (always
  // direct / always through the tunnel).
  void Command(std::string_view arg);

  // For scripts: one JSON object per line, per live connection, with the
  // rates of the last sample (0 when the task slept since: a script's first
  // request wakes it, and the next, a second later, has rates).
  std::string RowsJsonLines();
  bool Close(std::uint64_t id) { return table_.Reset(id); }
  // A script's request (ConnsApi): wakes the task and keeps it sampling for
  // scriptLinger.
  void ScriptAsked();

  // One round of sampling, for tests (the task calls these).
  void TickConns(std::chrono::steady_clock::time_point now);
  void TickLog();

 private:
  asio::awaitable<void> loop();
  // Samples the table into rates_; the delta of what changed.
  proxy::ConnSampler::Delta sampleLocked(std::chrono::steady_clock::time_point now);

  proxy::ConnTable& table_;
  std::function<void(std::string)> push_;
  std::function<bool(const std::string&, char)> addRule_;
  ConnsViewTimes times_;
  std::function<bool()> watching_;
  std::once_flag started_;

  // The task's loop and, on that loop only, its timer while it sleeps.
  asio::any_io_executor ex_;
  asio::steady_timer* sleeping_ = nullptr;
  std::atomic<std::int64_t> scriptAskedAt_{0};  // steady_clock ticks; 0: never

  std::mutex mu_;
  proxy::ConnSampler sampler_;
  bool full_ = true;
  bool logFull_ = true;
  std::map<std::uint64_t, proxy::ConnSampler::Rate> rates_;
  bool ratesFresh_ = false;  // sampled since the task last slept
  LogTail log_;
};

// The answers of the page server's "/api/" for scripts:
//   GET  /api/conns              one JSON object per line per connection
//   POST /api/conns/close?id=N   {"closed":true|false}
// Status and body; 404 for other paths, 405 for another method.
std::pair<int, std::string> ConnsApi(ConnsView& view, std::string_view method,
                                     std::string_view path, std::string_view query);

// The process's view: the process's table, run.log of the data directory,
// pushToPage, rules::AddUserRule.
ConnsView& ProcessConnsView();

}  // namespace app
