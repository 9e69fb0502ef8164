// Probe cycles and connection handout with injected probe results, dial
// outcomes and clock: no connection leaves the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/log_capture.h"
#include "common/test_dir.h"
#include "core/error.h"
#include "core/runtime.h"
#include "edge/provider.h"
#include "util/duration_text.h"
#include "util/log.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cdnIp::Kind;
using cdnIp::Provider;
using std::chrono::nanoseconds;

template <typename T>
T run(asio::awaitable<T> task) {
  // Runs the coroutine on a fresh strand of the shared runtime and blocks the test thread on its
  // future; get() rethrows anything the coroutine throws.
  return asio::co_spawn(core::Runtime::Get().NewStrand(), std::move(task), asio::use_future).get();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Overlapping occurrences count, because the search resumes one character after each match.
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// A connection that is never used beyond being handed out.
class FakeConn final : public core::Conn {
 public:
  // Holds only the address the connection was dialed at.
  explicit FakeConn(std::string ip) : ip_(std::move(ip)) {}
  // Read reports end of stream at once and Write claims every byte, so handout tests never wait on
  // I/O.
  asio::awaitable<core::IoResult> Read(asio::mutable_buffer) override {
    co_return core::IoResult{core::Errc::eof, 0};
  }
  asio::awaitable<core::IoResult> Write(asio::const_buffer b) override {
    co_return core::IoResult{{}, b.size()};
  }
  void Close() override {}
  core::Endpoint LocalAddr() const override { return {}; }
  // The remote endpoint is the dialed address at port 443; the tests read it to learn which
  // address a call handed out.
  core::Endpoint RemoteAddr() const override { return {asio::ip::make_address(ip_), 443}; }
  void SetReadDeadline(core::Deadline) override {}
  void SetWriteDeadline(core::Deadline) override {}

 private:
  std::string ip_;
};

// Scripted world: probe results by address, dial outcomes by address, a
// settable clock.
struct World {
  // Guards the recorded vectors and the rtt lookup while probe and dial coroutines run on runtime
  // threads.
  std::mutex mu;
  // Probe results by address; missing addresses fail.
  std::map<std::string, nanoseconds> rtt;
  // Every probed address, in call order; probes() reports its size.
  std::vector<std::string> probed;
  // Dial outcomes by address; an entry holding an empty error code dials successfully.
  std::map<std::string, std::error_code> dialErr;
  // Every dialed address, with the timeout of the same dial at the same index in timeouts;
  // Handout::dialed() drains this list.
  std::vector<std::string> dialed;
  std::vector<nanoseconds> timeouts;
  // Seconds read by the injected clock; tests move it forward to step through cooling and
  // retirement. It starts above zero, so a Last equal to t0 is told apart from the 0 a success
  // leaves.
  std::atomic<std::int64_t> now{1'700'000'000};

  // Builds options whose probe, dial, clock and random hooks all reach this World through self, a
  // shared pointer that keeps it alive while the provider holds the hooks. MinCycle 0 lets a cycle
  // end as soon as its work does.
  cdnIp::ProviderOptions options(Kind kind, std::shared_ptr<World> self) {
    cdnIp::ProviderOptions o;
    o.kind = kind;
    o.times.MinCycle = 0s;
    // A missing address yields -1 ns, which counts as a failed probe.
    o.probe = [self](std::string ip) -> asio::awaitable<nanoseconds> {
      std::lock_guard lock(self->mu);
      self->probed.push_back(ip);
      auto it = self->rtt.find(ip);
      co_return it == self->rtt.end() ? nanoseconds(-1) : it->second;
    };
    // The port argument is ignored. The handout dial and the start-up check share this function,
    // so the check's address and timeout are recorded too.
    cdnIp::DialFn dial = [self](std::string ip, std::string,
                                nanoseconds timeout) -> asio::awaitable<cdnIp::DialResult> {
      std::lock_guard lock(self->mu);
      self->dialed.push_back(ip);
      self->timeouts.push_back(timeout);
      auto it = self->dialErr.find(ip);
      if (it != self->dialErr.end() && it->second) co_return cdnIp::DialResult{it->second, nullptr};
      co_return cdnIp::DialResult{{}, std::make_shared<FakeConn>(ip)};
    };
    o.dial = dial;
    o.checkDial = dial;
    // Whole seconds only, so recorded Last values compare directly with now.
    o.clock = [self] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(self->now.load()));
    };
    // r = 199: with chunk sizes dividing 200 the walk starts at the first address.
    o.random = [] { return 199u; };
    return o;
  }
  std::size_t probes() {
    std::lock_guard lock(mu);
    return probed.size();
  }
};

// 10.0.0.i; valid for i up to 255.
std::string addr(int i) { return "10.0.0." + std::to_string(i); }
cdnIp::IpRange rangeOf(int n) {
  return {0x0A000000u, 0x0A000000u + static_cast<std::uint32_t>(n) - 1};
}

std::set<std::string> found(Provider& p) {
  std::set<std::string> out;
  for (const auto& i : p.Found()) out.insert(i->Ip);
  return out;
}

// One chunk of 20 addresses walked from 10.0.0.0; results in walk order, 0 =
// failed.
struct CycleRun {
  std::shared_ptr<World> world = std::make_shared<World>();
  TestDir dir;
  std::unique_ptr<Provider> p;
  std::string log;

  // Entry i of ms is the result for 10.0.0.i. One worker, and a walk starting at the chunk's first
  // address, make the probe order follow the index. A zero leaves the address out of rtt, so its
  // probe fails. The log is captured only around the cycle.
  CycleRun(Kind kind, int addresses, const std::vector<int>& ms) {
    for (std::size_t i = 0; i < ms.size(); ++i) {
      if (ms[i] > 0) world->rtt[addr(static_cast<int>(i))] = std::chrono::milliseconds(ms[i]);
    }
    p = std::make_unique<Provider>(world->options(kind, world));
    p->SetRanges({rangeOf(addresses)});
    p->SetWorkers(1);
    p->SetCacheFile(dir.file("cache.txt"));
    LogCapture capture;
    run(p->InitCacheIp());
    log = capture.Text();
  }
};

// The cases expect an address to be kept when its time is at most 400 ms or within 100 ms of the
// current minimum; a new minimum drops earlier entries that no longer pass. Kept addresses end up
// in Found and, sorted by time, in the cache file.
TEST(ProbeCycle, KeepsAddressesCloseToTheBest) {
  struct Case {
    std::vector<int> ms;
    std::set<std::string> kept;
    std::string cache;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      // 560 ms is above 400 ms and 440 ms above the minimum: slow.
      {{120, 560}, {addr(0)}, "10.0.0.0,120ms", {"cloudfront bigRtt ip:10.0.0.1 rtt:560ms"}},
      // 480 ms is within 100 ms of the minimum 390 ms.
      {{390, 480},
       {addr(0), addr(1)},
       "10.0.0.0,390ms\n10.0.0.1,480ms",
       {"cloudfront add ip:10.0.0.1 rtt:480ms"}},
      // A new minimum of 80 ms drops every address above 400 ms; 350 ms stays.
      {{450, 500, 80, 350, 560},
       {addr(2), addr(3)},
       "10.0.0.2,80ms\n10.0.0.3,350ms",
       {"cloudfront minRtt ip:10.0.0.2 rtt:80ms", "cloudfront delete bigRtt ip:10.0.0.0 rtt:450ms",
        "cloudfront delete bigRtt ip:10.0.0.1 rtt:500ms",
        "cloudfront bigRtt ip:10.0.0.4 rtt:560ms"}},
  };
  for (const auto& c : cases) {
    CycleRun r(Kind::cloudfront, 20, c.ms);
    EXPECT_EQ(found(*r.p), c.kept);
    EXPECT_EQ(readFile(r.dir.file("cache.txt")), c.cache);
    for (const auto& line : c.logged)
      EXPECT_NE(r.log.find(line), std::string::npos) << line << "\n" << r.log;
    // The start line carries the count found before the cycle and the stop line the count kept.
    EXPECT_NE(r.log.find("cloudfront initCacheIp start:0"), std::string::npos);
    EXPECT_NE(r.log.find("cloudfront initCacheIp stop:" + std::to_string(c.kept.size())),
              std::string::npos);
  }
}

// A worker leaves its chunk at the 51st failed probe or at the 11th slow result since the last
// kept one. With one chunk of 200 that ends the cycle, so the probe count shows where the walk
// stopped: 1 + 6 + 1 + 5 = 13 in "slow, failure, slow" and 1 + 10 + 1 + 10 + 51 = 73 in "slow,
// kept, slow".
TEST(ProbeCycle, FailureAndSlowRunsLeaveTheChunk) {
  auto repeat = [](std::vector<int> v, int value, int n) {
    v.insert(v.end(), static_cast<std::size_t>(n), value);
    return v;
  };
  struct Case {
    const char* name;
    std::vector<int> ms;
    std::size_t probes;  // then the chunk was left
    const char* logged;
  };
  std::vector<Case> cases = {
      {"51 failures", repeat({}, 0, 51), 51, "cloudfront ip:10.0.0.50 failCount>50"},
      {"11 slow", repeat({100}, 600, 11), 12, "cloudfront ip:10.0.0.11 bigRttCount>10"},
      // A failure does not reset the slow run.
      {"slow, failure, slow", repeat(repeat(repeat({100}, 600, 6), 0, 1), 600, 5), 13,
       "cloudfront ip:10.0.0.12 bigRttCount>10"},
      // A kept result resets it; then 51 failures end the walk.
      {"slow, kept, slow", repeat(repeat(repeat(repeat({100}, 600, 10), 150, 1), 600, 10), 0, 51),
       73, "cloudfront ip:10.0.0.72 failCount>50"},
      // 50 failures do not.
      {"50 failures", repeat(repeat({}, 0, 50), 0, 0), 200, nullptr},
  };
  // 50 failures then 150 successes: the walk goes on to the chunk's end... but
  // stops at the target count of 50.
  cases.back().ms = repeat(repeat({}, 0, 50), 100, 150);
  // The placeholder case is rewritten: 50 failures then 100 ms answers, so the walk stops after 50
  // + 50 probes on reaching the target of 50 found.
  cases.back().probes = 100;
  for (const auto& c : cases) {
    CycleRun r(Kind::cloudfront, 200, c.ms);
    EXPECT_EQ(r.world->probes(), c.probes) << c.name;
    if (c.logged) {
      EXPECT_EQ(count(r.log, c.logged), 1u) << c.name << "\n" << r.log;
    } else {
      EXPECT_EQ(count(r.log, "failCount>50"), 0u) << c.name;
      EXPECT_EQ(found(*r.p).size(), 50u) << c.name;
    }
  }
}

// 1024 addresses make four chunks of 256, and every address answers in 10 to 106 ms, so all are
// kept. Workers check the target only after their own probe, so with ten workers the bound allows
// up to nine results past 50.
TEST(ProbeCycle, TargetCountStopsTheWorkersAndIsLoweredToTheCount) {
  auto world = std::make_shared<World>();
  // 10.0.0.0/22: every address answers.
  for (std::uint32_t a = 0; a < 1024; ++a)
    world->rtt[cdnIp::Ipv4Text(0x0A000000u + a)] = std::chrono::milliseconds(10 + a % 97);
  {
    Provider p(world->options(Kind::cloudfront, world));
    p.SetRanges({rangeOf(1024)});
    p.SetWorkers(10);
    run(p.InitCacheIp());
    // Each worker checks the count after each probe.
    EXPECT_GE(p.GetCacheIplen(), 50);
    EXPECT_LT(p.GetCacheIplen(), 50 + 10);
    EXPECT_EQ(p.TargetCount(), 50);
  }
  {
    // Five addresses: the count of 5 becomes the target.
    Provider p(world->options(Kind::cloudfront, world));
    p.SetRanges({rangeOf(5)});
    run(p.InitCacheIp());
    EXPECT_EQ(p.GetCacheIplen(), 5);
    EXPECT_EQ(p.TargetCount(), 5);
  }
  {
    // A cycle that ends with nothing sets the target to 0; later cycles then
    // end each worker after its first probe.
    auto none = std::make_shared<World>();
    Provider p(none->options(Kind::cloudfront, none));
    p.SetRanges({rangeOf(1024)});
    p.SetWorkers(10);
    run(p.InitCacheIp());
    // Each of the four chunks is left after 51 failures: 4 × 51 = 204 probes.
    EXPECT_EQ(none->probes(), 4u * 51);
    EXPECT_EQ(p.TargetCount(), 0);
    run(p.InitCacheIp());
    // With a target of 0 the second cycle adds only four probes, as many as there are chunks.
    EXPECT_EQ(none->probes(), 4u * 51 + 4);
  }
}

// Times of 300 − (a mod 256) ms make the last address of each chunk fastest, at 45 ms. The found
// addresses go to the cache file sorted by time. Only the first thirty are published as serving
// slots, each logged once, and Found is emptied.
TEST(ProbeCycle, CloudflarePublishesTheBestThirty) {
  auto world = std::make_shared<World>();
  for (std::uint32_t a = 0; a < 1024; ++a)
    world->rtt[cdnIp::Ipv4Text(0x0A000000u + a)] = std::chrono::milliseconds(300 - a % 256);
  TestDir dir;
  Provider p(world->options(Kind::cloudflare, world));
  p.SetRanges({rangeOf(1024)});
  p.SetWorkers(10);
  p.SetCacheFile(dir.file("ipv4.cache.V4.txt"));
  LogCapture log;
  run(p.InitCacheIp());
  auto lines = cdnIp::ParseCacheFile(readFile(dir.file("ipv4.cache.V4.txt")));
  ASSERT_GE(lines.size(), 50u);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    ASSERT_TRUE(lines[i].rtt);
    EXPECT_LE(*lines[i - 1].rtt, *lines[i].rtt);
  }
  auto serving = p.Serving();
  ASSERT_EQ(serving.size(), 30u);
  for (std::size_t i = 0; i < 30; ++i) {
    ASSERT_TRUE(serving[i]);
    EXPECT_EQ(serving[i]->Ip, lines[i].ip);
    EXPECT_EQ(count(log.Text(), "cloudflare add ip:" + cdnIp::FormatCacheLine(lines[i]) + "\n"),
              1u);
  }
  EXPECT_TRUE(p.Found().empty());
  EXPECT_EQ(p.GetCacheIplen(), 30);
  // The count is taken before publishing: 50 or more found.
  EXPECT_EQ(p.TargetCount(), 50);

  // A later cycle that finds nothing keeps both the serving list and the
  // cache file.
  std::string before = readFile(dir.file("ipv4.cache.V4.txt"));
  // With no answers the cycle finds nothing, and the published list and file must stay as they
  // were.
  world->rtt.clear();
  run(p.InitCacheIp());
  EXPECT_EQ(p.Serving()[0]->Ip, lines[0].ip);
  EXPECT_EQ(readFile(dir.file("ipv4.cache.V4.txt")), before);
}

// MinCycle 400 ms keeps a cycle running past its last probe. A second InitCacheIp started
// meanwhile returns without probing, and the first cycle ends no earlier than 400 ms after it
// began.
TEST(ProbeCycle, OneCycleAtATimeAndAtLeastTheMinimumLength) {
  auto world = std::make_shared<World>();
  for (int i = 0; i < 5; ++i) world->rtt[addr(i)] = 20ms;
  auto opts = world->options(Kind::cloudfront, world);
  opts.times.MinCycle = 400ms;
  Provider p(std::move(opts));
  p.SetRanges({rangeOf(5)});
  auto start = std::chrono::steady_clock::now();
  // Spawned without waiting, so the test can act while this cycle is still running.
  auto first = asio::co_spawn(core::Runtime::Get().NewStrand(), p.InitCacheIp(), asio::use_future);
  while (world->probes() < 5) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(p.CycleRunning());
  run(p.InitCacheIp());  // returns at once: no probe, flag still held
  EXPECT_EQ(world->probes(), 5u);
  EXPECT_TRUE(p.CycleRunning());
  first.get();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_FALSE(p.CycleRunning());
}

// ---- handout ----

struct Handout {
  std::shared_ptr<World> world = std::make_shared<World>();
  std::unique_ptr<Provider> p;
  // Cloudflare hands out from serving slots and CloudFront from its found set, so the addresses
  // are installed the matching way.
  explicit Handout(Kind kind, std::vector<std::string> ips) {
    p = std::make_unique<Provider>(world->options(kind, world));
    if (kind == Kind::cloudflare) {
      p->SetServing(ips);
    } else {
      for (const auto& ip : ips) p->AddFound(ip);
    }
  }
  // n is the number of failed dials after which a call gives up.
  cdnIp::DialResult get(int n) { return run(p->GetCdnConn("443", n)); }
  cdnIp::IpInfoPtr slot(std::size_t i) { return p->Serving()[i]; }
  // Returns and clears the dial record, so each check sees only the dials made since the last
  // call.
  std::vector<std::string> dialed() {
    std::lock_guard lock(world->mu);
    auto d = world->dialed;
    world->dialed.clear();
    return d;
  }
};

// The runtime's own timeout code is what sets Last; the refusal and unreachable codes are plain
// system errors.
const std::error_code kTimeout = core::Errc::timeout;
const std::error_code kRefused = std::make_error_code(std::errc::connection_refused);
const std::error_code kUnreachable = std::make_error_code(std::errc::network_unreachable);

// The first call reaches slot 1, not slot 0, and four calls wrap around the three slots.
TEST(CloudflareHandout, RotatesOverTheServingList) {
  Handout h(Kind::cloudflare, {"1.0.0.1", "1.0.0.2", "1.0.0.3"});
  std::vector<std::string> remotes;
  for (int i = 0; i < 4; ++i) {
    auto [ec, conn] = h.get(6);
    ASSERT_FALSE(ec);
    remotes.push_back(conn->RemoteAddr().ip.to_string());
  }
  EXPECT_EQ(remotes, (std::vector<std::string>{"1.0.0.2", "1.0.0.3", "1.0.0.1", "1.0.0.2"}));
}

TEST(CloudflareHandout, GivesUpAsTold) {
  {
    // n = 1: the first failure is the answer; a refusal retires nothing.
    Handout h(Kind::cloudflare, {"1.0.0.1", "1.0.0.2", "1.0.0.3"});
    h.world->dialErr["1.0.0.2"] = kRefused;
    auto [ec, conn] = h.get(1);
    EXPECT_EQ(ec, kRefused);
    EXPECT_EQ(h.dialed(), std::vector<std::string>{"1.0.0.2"});
    EXPECT_EQ(h.slot(1)->Ip, "1.0.0.2");
    EXPECT_EQ(h.slot(1)->Last, 0);
  }
  {
    // n counts failures: the n-th one ends the call.
    Handout h(Kind::cloudflare, {"1.0.0.1", "1.0.0.2", "1.0.0.3", "1.0.0.4"});
    for (auto ip : {"1.0.0.1", "1.0.0.2", "1.0.0.3", "1.0.0.4"}) h.world->dialErr[ip] = kRefused;
    EXPECT_EQ(h.get(2).first, kRefused);
    EXPECT_EQ(h.dialed().size(), 2u);
    // More tries than slots: every slot once, then end of stream.
    EXPECT_TRUE(core::IsEof(h.get(100).first));
    EXPECT_EQ(h.dialed().size(), 4u);
  }
  {
    // "unreachable" ends the call at once, whatever n.
    Handout h(Kind::cloudflare, {"1.0.0.1", "1.0.0.2", "1.0.0.3"});
    h.world->dialErr["1.0.0.2"] = kUnreachable;
    EXPECT_EQ(h.get(100).first, kUnreachable);
    EXPECT_EQ(h.dialed(), std::vector<std::string>{"1.0.0.2"});
  }
}

// A timed-out address is skipped for 180 s and retired by a failure 240 s or more after its first
// timeout. Both spans count from Last, which keeps the time of that first timeout.
TEST(CloudflareHandout, TimedOutAddressCoolsThenRetires) {
  Handout h(Kind::cloudflare, {"1.0.0.1", "1.0.0.2", "1.0.0.3"});
  h.world->dialErr["1.0.0.2"] = kTimeout;
  // Read before any dial, so it equals the Last that the first timeout records.
  const std::int64_t t0 = h.world->now;
  // First timeout: Last set, the next slot serves.
  auto [ec, conn] = h.get(6);
  ASSERT_FALSE(ec);
  EXPECT_EQ(conn->RemoteAddr().ip.to_string(), "1.0.0.3");
  EXPECT_EQ(h.slot(1)->Last, t0);
  h.dialed();
  // Cooling: skipped, not counted against n.
  h.world->now = t0 + 179;
  // With n = 1 any counted failure would end the call with an error, so three successes show that
  // the cooling slot is skipped outright.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(h.get(1).first);
  for (const auto& ip : h.dialed()) EXPECT_NE(ip, "1.0.0.2");
  // At 200 s it is tried again; a failure keeps it (200 < 240) and Last stays.
  h.world->now = t0 + 200;
  LogCapture log;
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(h.get(6).first);
  EXPECT_EQ(h.slot(1)->Ip, "1.0.0.2");
  EXPECT_EQ(h.slot(1)->Last, t0);
  // At 250 s the failure retires it: the slot is emptied, the count stays.
  h.world->now = t0 + 250;
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(h.get(6).first);
  EXPECT_EQ(h.slot(1), nullptr);
  // GetCacheIplen counts slots, emptied ones included.
  EXPECT_EQ(h.p->GetCacheIplen(), 3);
  EXPECT_EQ(count(log.Text(), "cloudflare delete ip:1.0.0.2\n"), 1u);
  // A success clears Last. Three calls start at each slot once.
  h.world->dialErr["1.0.0.3"] = kTimeout;
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(h.get(6).first);
  EXPECT_EQ(h.slot(2)->Last, t0 + 250);
  h.world->dialErr.erase("1.0.0.3");
  h.world->now = t0 + 250 + 180;
  // 180 s after that timeout the slot is dialed again and succeeds, which clears Last; the call
  // results are not checked.
  for (int i = 0; i < 3; ++i) h.get(6);
  EXPECT_EQ(h.slot(2)->Last, 0);
}

TEST(CloudflareHandout, EmptiedSlotsStillCountAndNothingIsTried) {
  // All three time out at t0. At t0 + 240 each is tried again and retired, so 240 s is already
  // past retirement. After that every slot is empty, calls dial nothing and end with end of
  // stream, and no Cloudflare cycle starts.
  Handout h(Kind::cloudflare, {"1.0.0.1", "1.0.0.2", "1.0.0.3"});
  const std::int64_t t0 = h.world->now;
  for (auto ip : {"1.0.0.1", "1.0.0.2", "1.0.0.3"}) h.world->dialErr[ip] = kTimeout;
  EXPECT_TRUE(core::IsEof(h.get(100).first));
  h.world->now = t0 + 240;
  EXPECT_TRUE(core::IsEof(h.get(100).first));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(h.slot(i), nullptr);
  h.dialed();
  EXPECT_EQ(h.p->GetCacheIplen(), 3);
  EXPECT_TRUE(core::IsEof(h.get(100).first));
  EXPECT_TRUE(h.dialed().empty());
  EXPECT_FALSE(h.p->CycleRunning());
}

TEST(CloudflareHandout, WithoutServingListTheFoundSetServes) {
  // An empty serving list falls back to the found set. Refusals remove nothing from it, so the
  // second call can still reach 1.0.0.2.
  Handout h(Kind::cloudflare, {});
  h.p->AddFound("1.0.0.1");
  h.p->AddFound("1.0.0.2");
  h.world->dialErr["1.0.0.1"] = kRefused;
  h.world->dialErr["1.0.0.2"] = kRefused;
  EXPECT_TRUE(core::IsEof(h.get(100).first));
  EXPECT_EQ(h.dialed().size(), 2u);
  h.world->dialErr.erase("1.0.0.2");
  auto [ec, conn] = h.get(100);
  ASSERT_FALSE(ec);
  EXPECT_EQ(conn->RemoteAddr().ip.to_string(), "1.0.0.2");
  EXPECT_EQ(h.p->Found().size(), 2u);
}

TEST(CloudfrontHandout, CoolsThirtyRetiresSixtyAndStartsACycleWhenFew) {
  // CloudFront skips a timed-out address for 30 s and retires it from 60 s on; at t0 + 59 all
  // three are tried, fail and stay. A call that starts with fewer than three found addresses
  // schedules a cycle over rangeOf(4), and all four of its probes fail.
  Handout h(Kind::cloudfront, {"2.0.0.1", "2.0.0.2", "2.0.0.3"});
  h.p->SetRanges({rangeOf(4)});
  const std::int64_t t0 = h.world->now;
  h.world->dialErr["2.0.0.1"] = kTimeout;
  h.world->dialErr["2.0.0.2"] = kTimeout;
  h.world->dialErr["2.0.0.3"] = kTimeout;
  EXPECT_TRUE(core::IsEof(h.get(100).first));
  EXPECT_EQ(h.dialed().size(), 3u);
  h.world->now = t0 + 29;
  EXPECT_TRUE(core::IsEof(h.get(100).first));
  EXPECT_TRUE(h.dialed().empty());   // all cooling
  EXPECT_EQ(h.world->probes(), 0u);  // three entries: no cycle
  h.world->now = t0 + 59;
  EXPECT_TRUE(core::IsEof(h.get(100).first));
  EXPECT_EQ(h.p->Found().size(), 3u);
  LogCapture log;
  h.world->now = t0 + 60;
  EXPECT_TRUE(core::IsEof(h.get(100).first));
  EXPECT_TRUE(h.p->Found().empty());
  EXPECT_EQ(count(log.Text(), "cloudfront delete ip:"), 3u);
  EXPECT_EQ(h.p->PendingCycles(), 0);  // three entries when the call began
  // Fewer than three at the start of a call: a cycle starts.
  EXPECT_TRUE(core::IsEof(h.get(100).first));
  while (h.p->PendingCycles() > 0) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(h.world->probes(), 4u);
}

TEST(GetConnByIp, LastKeepsTheFirstTimeoutUntilASuccess) {
  // GetConnByIp records the first timeout's time in Last and keeps it through later timeouts. It
  // logs each failure as the address followed directly by the error text. Other errors leave Last
  // alone, and a success resets it to 0.
  auto world = std::make_shared<World>();
  auto opts = world->options(Kind::cloudflare, world);
  auto info = std::make_shared<cdnIp::IpInfo>("3.0.0.1");
  const std::int64_t t0 = world->now;
  world->dialErr["3.0.0.1"] = kTimeout;
  LogCapture log;
  EXPECT_EQ(run(cdnIp::GetConnByIp(info, "443", opts.times, opts.dial, opts.clock)).first,
            kTimeout);
  world->now = t0 + 100;
  EXPECT_EQ(run(cdnIp::GetConnByIp(info, "443", opts.times, opts.dial, opts.clock)).first,
            kTimeout);
  EXPECT_EQ(info->Last, t0);
  EXPECT_EQ(count(log.Text(), "GetConnByIp:3.0.0.1i/o timeout\n"), 2u);
  // A refusal is no timeout: Last is left alone.
  world->dialErr["3.0.0.1"] = kRefused;
  run(cdnIp::GetConnByIp(info, "443", opts.times, opts.dial, opts.clock));
  EXPECT_EQ(info->Last, t0);
  world->dialErr.erase("3.0.0.1");
  auto [ec, conn] = run(cdnIp::GetConnByIp(info, "443", opts.times, opts.dial, opts.clock));
  EXPECT_FALSE(ec);
  EXPECT_TRUE(conn);
  EXPECT_EQ(info->Last, 0);
}

// ---- loading ----

struct Env {
  std::shared_ptr<World> world = std::make_shared<World>();
  TestDir dir;
  std::unique_ptr<Provider> p;
  std::string log;
  // Writes the cache text under the provider's own cache file name and runs InitEnv with an empty
  // first argument. It then waits until no cycle is pending, so the captured log includes any
  // cycle that was started.
  void init(Kind kind, const std::string& cache) {
    p = std::make_unique<Provider>(world->options(kind, world));
    writeFile(dir.file(p->CacheFileName()), cache);
    LogCapture capture;
    run(p->InitEnv("", 25, dir.path()));
    while (p->PendingCycles() > 0) std::this_thread::sleep_for(5ms);
    log = capture.Text();
  }
};

std::string lines(int n, const char* rtt) {
  std::string out;
  for (int i = 0; i < n; ++i) out += addr(i) + "," + rtt + "\n";
  return out;
}

// Start-up dials one cached address as a check, and each case pins which address and which
// timeout. A best time of 250 ms gives 280 ms and 399.9 ms gives 429.9 ms. Of two 50 ms lines the
// earlier is checked. When every time is 400 ms or more, the first line is checked at 430 ms.
TEST(CloudflareInitEnv, StartCheckTimeoutFollowsTheBestCachedRtt) {
  struct Case {
    std::string cache;
    const char* checked;
    nanoseconds timeout;
  };
  const Case cases[] = {
      {"10.0.0.0,500ms\n10.0.0.1,450ms\n10.0.0.2,", "10.0.0.0", 430ms},
      {"10.0.0.0,500ms\n10.0.0.1,250ms\n10.0.0.2,300ms", "10.0.0.1", 280ms},
      {"10.0.0.0,90ms\n10.0.0.1,50ms\n10.0.0.2,50ms", "10.0.0.1", 130ms},
      {"10.0.0.0,399.9ms\n10.0.0.1,400ms", "10.0.0.0", 429900us},
  };
  for (const auto& c : cases) {
    Env e;
    e.init(Kind::cloudflare, c.cache);
    ASSERT_EQ(e.world->dialed.size(), 1u) << c.cache;
    EXPECT_EQ(e.world->dialed[0], c.checked);
    EXPECT_EQ(e.world->timeouts[0], c.timeout);
  }
}

TEST(CloudflareInitEnv, LoadsAtMostThirtyAndChecksThem) {
  {
    Env e;
    // Only the first thirty lines load, in file order, and a passing check of a full list starts
    // no cycle.
    e.init(Kind::cloudflare, lines(45, "20ms"));
    EXPECT_EQ(e.p->Serving().size(), 30u);
    EXPECT_EQ(e.p->Serving()[0]->Ip, addr(0));
    EXPECT_NE(e.log.find("get cacheIp from file:" + e.dir.file("ipv4.cache.V4.txt") + " 30\n"),
              std::string::npos);
    EXPECT_EQ(e.world->probes(), 0u);
    EXPECT_EQ(count(e.log, "initCacheIp start"), 0u);
  }
  {
    // Two addresses, one without a comma: both load, and a cycle starts.
    Env e;
    e.init(Kind::cloudflare, "10.0.0.0,20ms\n10.0.0.1");
    EXPECT_EQ(e.p->Serving().size(), 2u);
    EXPECT_EQ(count(e.log, "cloudflare initCacheIp start:2"), 1u);
  }
  {
    // Junk lines count against the thirty.
    Env e;
    e.init(Kind::cloudflare, "junk\n" + lines(40, "20ms"));
    // The junk line takes one of the thirty reads, leaving 29 addresses.
    EXPECT_EQ(e.p->Serving().size(), 29u);
  }
  {
    // Three failed checks empty the list and start a cycle.
    Env e;
    e.world->dialErr[addr(0)] = kRefused;
    e.init(Kind::cloudflare, lines(10, "500ms"));
    EXPECT_EQ(e.world->dialed.size(), 3u);
    EXPECT_EQ(count(e.log, "10.0.0.0 err:" + kRefused.message() + " 430ms\n"), 3u);
    EXPECT_TRUE(e.p->Serving().empty());
    EXPECT_EQ(count(e.log, "cloudflare initCacheIp start:0"), 1u);
  }
  {
    // No cache file: a cycle.
    Env e;
    e.p = std::make_unique<Provider>(e.world->options(Kind::cloudflare, e.world));
    LogCapture capture;
    run(e.p->InitEnv("10.0.0.0/30", 5, e.dir.path()));
    while (e.p->PendingCycles() > 0) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(e.world->probes(), 4u);
    // The test expects Workers() to report 10 after InitEnv was given 5.
    EXPECT_EQ(e.p->Workers(), 10);
    EXPECT_EQ(count(capture.Text(), "cloudflare initCacheIp start:0"), 1u);
  }
}

TEST(CloudfrontInitEnv, EveryCachedAddressIsFound) {
  Env e;
  e.init(Kind::cloudfront, lines(45, "20ms") + "junk\n10.0.0.0,1ms");
  EXPECT_EQ(e.p->Found().size(), 45u);
  EXPECT_NE(
      e.log.find("get cacheIp from file:" + e.dir.file("cloudfront.ipv4.cache.V4.txt") + "\n"),
      std::string::npos);
  EXPECT_EQ(e.world->dialed.size(), 0u);
  EXPECT_EQ(count(e.log, "initCacheIp start"), 0u);
  Env few;
  few.init(Kind::cloudfront, "10.0.0.0\n10.0.0.1");
  EXPECT_EQ(count(few.log, "cloudfront initCacheIp start:2"), 1u);
}

}  // namespace
