/*
 * Feeds the connections and log views of pages and a small HTTP API. One loop coroutine, spawned
 * once by Start, polls the run log through LogTail every logTick and pushes new lines, and every
 * tick samples the connection table through ConnSampler and pushes a vxConns delta. When no page
 * watches and no script asked recently it parks its timer until Wake cancels it. Command and
 * ConnsApi set refresh flags or read rows and rates under mu_, the same lock the loop takes around
 * its work.
 */
#include "app/conns_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>

#include "app/commands.h"
#include "core/runtime.h"
#include "rules/rules.h"
#include "util/log.h"
#include "util/process_info.h"

namespace app {

namespace {

std::uint64_t ageMs(const proxy::ConnRow& r, std::chrono::steady_clock::time_point now) {
  // A row whose open time is not before now reports 0 instead of a wrapped unsigned value.
  if (now <= r.opened) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - r.opened).count());
}

}  // namespace

std::string SafeJson(const nlohmann::json& j) {
  return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

nlohmann::json ConnRowJson(const proxy::ConnRow& r, const proxy::ConnSampler::Rate* rate,
                           std::chrono::steady_clock::time_point now) {
  nlohmann::json j;
  j["id"] = r.id;
  j["source"] = proxy::ConnSourceName(r.origin.source);
  j["from"] = r.origin.from;
  j["host"] = r.origin.host;
  j["port"] = r.origin.port;
  j["route"] = proxy::RouteKindName(r.route);
  j["reason"] = proxy::RouteReasonName(r.reason);
  j["rule"] = r.rule;
  j["server"] = r.server;
  j["up"] = r.up;
  j["down"] = r.down;
  // Rows with no rate yet report 0 rather than leaving the keys out.
  j["upRate"] = rate ? rate->upRate : 0;
  j["downRate"] = rate ? rate->downRate : 0;
  j["ageMs"] = ageMs(r, now);
  return j;
}

std::string ConnsScript(const proxy::ConnSampler::Delta& d, bool full,
                        std::chrono::steady_clock::time_point now) {
  std::map<std::uint64_t, const proxy::ConnSampler::Rate*> rates;
  // Pointers into d.changed, valid only while d lives; the script is built before it goes.
  for (const auto& c : d.changed) rates[c.id] = &c;
  nlohmann::json j;
  j["full"] = full;
  auto add = nlohmann::json::array();
  for (const auto& r : d.added) {
    auto it = rates.find(r.id);
    add.push_back(ConnRowJson(r, it == rates.end() ? nullptr : it->second, now));
  }
  j["add"] = std::move(add);
  auto set = nlohmann::json::array();
  // Changed rows go as compact arrays [id, up, down, upRate, downRate] rather than full objects.
  for (const auto& c : d.changed) set.push_back({c.id, c.up, c.down, c.upRate, c.downRate});
  j["set"] = std::move(set);
  j["del"] = d.removed;
  j["up"] = d.upRate;
  j["down"] = d.downRate;
  j["totalUp"] = d.totalUp;
  j["totalDown"] = d.totalDown;
  return "vxConns(" + SafeJson(j) + ")";
}

std::vector<std::string> LogTail::Poll() {
  std::vector<std::string> out;
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return out;
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  // Starting (or restarting) in the middle of a line: that line is cut.
  bool skipFirst = false;
  // First poll, or the file shrank: reading starts at most kMaxRead bytes before the end, and the
  // cut first line is dropped; a file no larger than kMaxRead is read whole from 0.
  if (!offset_ || size < *offset_) {
    offset_ = size > kMaxRead ? size - kMaxRead : 0;
    skipFirst = *offset_ > 0;
    partial_.clear();
  } else if (size - *offset_ > kMaxRead) {
    offset_ = size - kMaxRead;
    skipFirst = true;
    partial_.clear();
  }
  std::string buf(static_cast<std::size_t>(size - *offset_), '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(*offset_ + got));
    // EINTR retries; 0 (end of file, e.g. truncated meanwhile) or another error stops with what
    // was read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buf.resize(got);
  *offset_ += got;

  std::size_t at = 0;
  if (skipFirst) {
    auto nl = buf.find('\n');
    at = nl == std::string::npos ? buf.size() : nl + 1;
  }
  for (;;) {
    auto nl = buf.find('\n', at);
    if (nl == std::string::npos) break;
    // A line split across polls starts with the text carried in partial_.
    std::string line = std::move(partial_);
    partial_.clear();
    line.append(buf, at, nl - at);
    at = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLine) line.resize(kMaxLine);
    out.push_back(std::move(line));
  }
  // The unfinished tail is kept for the next poll, capped at kMaxLine; the rest of an overlong
  // line is dropped.
  if (partial_.size() < kMaxLine) {
    partial_.append(buf, at, std::min(buf.size() - at, kMaxLine - partial_.size()));
  }
  // Only the newest kKeep lines of one poll are returned, and recent_ keeps at most kKeep lines
  // across polls for full refreshes.
  if (out.size() > kKeep) out.erase(out.begin(), out.end() - kKeep);
  for (const auto& l : out) {
    recent_.push_back(l);
    if (recent_.size() > kKeep) recent_.pop_front();
  }
  return out;
}

std::optional<std::string> RuleHost(std::string_view host) {
  // Letters are lowered and only a-z, digits, '.', '-', '_' and ':' pass: "Example.COM" gives
  // "example.com", "a b" gives nullopt.
  if (host.empty() || host.size() > 253) return std::nullopt;
  std::string out;
  out.reserve(host.size());
  for (char ch : host) {
    char c = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_' || c == ':';
    if (!ok) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

ConnsView::ConnsView(proxy::ConnTable& table, std::string logPath,
                     std::function<void(std::string)> push,
                     std::function<bool(const std::string& host, char value)> addRule,
                     ConnsViewTimes times)
    : table_(table),
      push_(std::move(push)),
      addRule_(std::move(addRule)),
      times_(times),
      sampler_(table),
      log_(std::move(logPath)) {}

void ConnsView::Start(asio::any_io_executor ex) {
  // Only the first call stores its executor and spawns the loop; later calls do nothing.
  std::call_once(started_, [&] {
    {
      std::lock_guard lock(mu_);
      ex_ = ex;
    }
    core::Spawn(ex, loop());
  });
}

void ConnsView::Wake() {
  asio::any_io_executor ex;
  {
    std::lock_guard lock(mu_);
    ex = ex_;
  }
  // Before Start there is no loop to wake.
  if (!ex) return;
  // On the task's loop: the timer is only touched there, and a wake that
  // comes before the task sleeps is seen by its check of watching_.
  asio::post(ex, [this] {
    // sleeping_ is set only while the loop parks, so a wake during normal ticking does nothing.
    if (sleeping_) sleeping_->cancel();
  });
}

void ConnsView::ScriptAsked() {
  // Kept as a raw tick count so an atomic can hold it; 0 means never asked.
  scriptAskedAt_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                       std::memory_order_relaxed);
  Wake();
}

asio::awaitable<void> ConnsView::loop() {
  using Clock = std::chrono::steady_clock;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto wanted = [this](Clock::time_point now) {
    // With no watching_ callback the view always counts as watched and never parks.
    if (!watching_ || watching_()) return true;
    auto asked = scriptAskedAt_.load(std::memory_order_relaxed);
    // If scriptLinger were 10 s, one API call would keep the loop ticking for 10 s afterwards.
    return asked != 0 && now - Clock::time_point(Clock::duration(asked)) < times_.scriptLinger;
  };
  auto next = Clock::now();
  auto nextConns = next;
  for (;;) {
    auto now = Clock::now();
    if (!wanted(now)) {
      // Nobody to send anything to: no wake-ups until a page comes or a
      // script asks. Wake's handler runs on this loop, so it either finds
      // the timer waiting or runs before the check above sees the page.
      {
        std::lock_guard lock(mu_);
        // Marks stored rates stale so RowsJsonLines reports 0 while parked.
        ratesFresh_ = false;
      }
      sleeping_ = &timer;
      // time_point::max() waits until cancelled; as_tuple returns Wake's operation_aborted instead
      // of throwing it.
      timer.expires_at(Clock::time_point::max());
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      sleeping_ = nullptr;
      now = Clock::now();
      {
        // The rates start again from here, not from before the sleep, and
        // whoever watches now gets every row and the recent log.
        std::lock_guard lock(mu_);
        // Also refreshes rates_ and drops the rows removed while parked.
        sampleLocked(now);
        full_ = true;
        logFull_ = true;
      }
      next = now;
      // The log is polled at once since next is now; the first connections tick follows one tick
      // later.
      nextConns = now + times_.tick;
      continue;
    }
    if (now >= nextConns) {
      TickConns(now);
      nextConns += times_.tick;
      // When the loop fell more than a tick behind, the schedule restarts from now instead of
      // firing repeatedly to catch up; the log schedule below does the same.
      if (nextConns < now) nextConns = now + times_.tick;
    }
    TickLog();
    next += times_.logTick;
    if (next < now) next = now + times_.logTick;
    timer.expires_at(next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void ConnsView::TickConns(std::chrono::steady_clock::time_point now) {
  std::string script;
  {
    std::lock_guard lock(mu_);
    bool full = full_;
    // On a full refresh the sampler restarts before sampling and the page is told full=true.
    if (full) sampler_.Restart();
    auto d = sampleLocked(now);
    full_ = false;
    // From here RowsJsonLines trusts the stored rates again.
    ratesFresh_ = true;
    script = ConnsScript(d, full, now);
  }
  // Pushed after mu_ is released, so a slow push_ does not hold up Command or ConnsApi.
  push_(script);
}

proxy::ConnSampler::Delta ConnsView::sampleLocked(std::chrono::steady_clock::time_point now) {
  auto d = sampler_.Sample(now);
  // Entries for removed ids are dropped, so rates_ does not grow with closed connections.
  for (auto id : d.removed) rates_.erase(id);
  for (const auto& c : d.changed) rates_[c.id] = c;
  return d;
}

void ConnsView::TickLog() {
  std::string script;
  {
    std::lock_guard lock(mu_);
    auto lines = log_.Poll();
    // A full request sends all of recent_, which already holds this poll's lines, with true, so
    // the page replaces its log instead of appending.
    if (logFull_) {
      logFull_ = false;
      nlohmann::json all = nlohmann::json::array();
      for (const auto& l : log_.Recent()) all.push_back(l);
      script = "vxLog(" + SafeJson(all) + ",true)";
    } else if (!lines.empty()) {
      script = "vxLog(" + SafeJson(lines) + ",false)";
    }
  }
  if (!script.empty()) push_(script);
}

void ConnsView::Command(std::string_view arg) {
  if (arg == "conns") {
    {
      std::lock_guard lock(mu_);
      full_ = true;
      logFull_ = true;
    }
    Wake();
    return;
  }
  // A malformed or overflowing id after "x:" is ignored silently.
  if (arg.substr(0, 2) == "x:") {
    auto idText = arg.substr(2);
    std::uint64_t id = 0;
    auto [p, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
    if (ec == std::errc{} && p == idText.data() + idText.size()) Close(id);
    return;
  }
  // size() > 3 requires a non-empty host; arg[1], '1' or '2', is passed to addRule_ as the rule's
  // value.
  if (arg.size() > 3 && (arg.substr(0, 3) == "r1:" || arg.substr(0, 3) == "r2:")) {
    char value = arg[1];
    auto host = RuleHost(arg.substr(3));
    nlohmann::json message;
    if (host && addRule_(*host, value)) {
      message = std::string(value == '1' ? "总是直连: " : "总是走代理: ") + *host;
    } else {
      message = "规则未能添加";
    }
    // A bad host or a refused rule still gets a reply, so the page always hears back.
    push_("vxRule(" + SafeJson(message) + ")");
  }
}

std::string ConnsView::RowsJsonLines() {
  auto rows = table_.Snapshot();
  auto now = std::chrono::steady_clock::now();
  std::string out;
  std::lock_guard lock(mu_);
  for (const auto& r : rows) {
    // Rates from before a sleep say nothing about now: 0 until sampled.
    auto it = ratesFresh_ ? rates_.find(r.id) : rates_.end();
    out += SafeJson(ConnRowJson(r, it == rates_.end() ? nullptr : &it->second, now));
    out += '\n';
  }
  return out;
}

std::pair<int, std::string> ConnsApi(ConnsView& view, std::string_view method,
                                     std::string_view path, std::string_view query) {
  if (path == "/api/conns") {
    // Each API call counts as a script asking, which keeps the loop sampling so the returned rates
    // stay fresh.
    if (method != "GET") return {405, "{\"error\":\"GET only\"}\n"};
    view.ScriptAsked();
    return {200, view.RowsJsonLines()};
  }
  if (path == "/api/conns/close") {
    if (method != "POST") return {405, "{\"error\":\"POST only\"}\n"};
    std::uint64_t id = 0;
    bool parsed = false;
    // Only a query that is exactly "id=N" is accepted; "id=5&x=1" fails the whole-string check.
    if (query.substr(0, 3) == "id=") {
      auto v = query.substr(3);
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
      parsed = ec == std::errc{} && p == v.data() + v.size();
    }
    if (!parsed) return {400, "{\"error\":\"id=N expected\"}\n"};
    view.ScriptAsked();
    bool closed = view.Close(id);
    // 404 when Close returns false.
    return {closed ? 200 : 404, std::string("{\"closed\":") + (closed ? "true" : "false") + "}\n"};
  }
  return {404, "{\"error\":\"no such path\"}\n"};
}

ConnsView& ProcessConnsView() {
  // Built on first use and never destroyed; its pushes go through pushToPage, so they are not
  // recorded for replay.
  static auto* view = new ConnsView(
      proxy::Conns(), util::DataPath("run.log"), [](std::string s) { pushToPage(s); },
      [](const std::string& host, char value) { return rules::AddUserRule(host, value); });
  return *view;
}

}  // namespace app
