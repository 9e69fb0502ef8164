#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>

#include "core/runtime.h"
#include "core/tcp_conn.h"
#include "util/bytes_pool.h"
#include "util/relay.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// app <-> [local | relay | remote] <-> server. The outer ends are plain
// blocking sockets so the test can half-close them and watch for EOF.
struct Chain {
  core::Runtime rt{2};
  asio::io_context plain;
  tcp::socket app{plain}, server{plain};
  std::shared_ptr<core::TcpConn> local, remote;

  Chain() {
    auto link = [&](tcp::socket& outer) {
      tcp::acceptor acc(plain, {asio::ip::address_v4::loopback(), 0});
      outer.connect(acc.local_endpoint());
      tcp::socket inner(rt.Io());
      tcp::socket accepted(plain);
      acc.accept(accepted);
      inner.assign(tcp::v4(), accepted.release());
      return core::TcpConn::Make(std::move(inner));
    };
    local = link(app);
    remote = link(server);
  }

  std::future<void> start(asio::awaitable<void> aw) {
    return asio::co_spawn(rt.NewStrand(), std::move(aw), asio::use_future);
  }
};

std::string readAll(tcp::socket& s) {
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

bool readableEofWithin(tcp::socket& s, std::chrono::milliseconds wait) {
  s.non_blocking(true);
  auto end = std::chrono::steady_clock::now() + wait;
  char c;
  while (std::chrono::steady_clock::now() < end) {
    boost::system::error_code ec;
    s.read_some(asio::buffer(&c, 1), ec);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(Relay, CarriesBothDirections) {
  Chain c;
  auto up = c.start(util::Local2Remote(c.local, c.remote, {.idle = 10s, .closeWait = 10ms}));
  auto down = c.start(util::Remote2Local(c.local, c.remote, {.idle = 10s, .closeWait = 10ms}));
  std::string request(200000, 'q');
  asio::write(c.app, asio::buffer(request));
  std::string got(request.size(), '\0');
  asio::read(c.server, asio::buffer(got));
  EXPECT_EQ(got, request);
  std::string reply = "reply bytes";
  asio::write(c.server, asio::buffer(reply));
  c.server.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(readAll(c.app), reply);
  up.get();
  down.get();
}

TEST(Relay, Local2RemoteClosesRemoteFirstAndLocalAfterTheWait) {
  Chain c;
  auto up = c.start(util::Local2Remote(c.local, c.remote, {.idle = 10s, .closeWait = 400ms}));
  c.app.shutdown(tcp::socket::shutdown_send);  // local side ends its stream
  EXPECT_TRUE(readableEofWithin(c.server, 2000ms)) << "remote closed first";
  EXPECT_FALSE(readableEofWithin(c.app, 200ms)) << "local still open during the wait";
  EXPECT_TRUE(readableEofWithin(c.app, 2000ms)) << "local closed after the wait";
  up.get();
}

TEST(Relay, Remote2LocalClosesBothAtOnce) {
  Chain c;
  auto down = c.start(util::Remote2Local(c.local, c.remote, {.idle = 10s, .closeWait = 10s}));
  c.server.shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(readableEofWithin(c.app, 2000ms));
  down.get();
}

TEST(Relay, SilentDirectionEndsAfterIdleAndClosesBoth) {
  Chain c;
  auto up = c.start(util::Local2Remote(c.local, c.remote, {.idle = 100ms, .closeWait = 10ms}));
  ASSERT_EQ(up.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(readableEofWithin(c.server, 1000ms));
  EXPECT_TRUE(readableEofWithin(c.app, 1000ms));
}

// A direction whose source is quiet holds no relay buffer: thousands of
// held connections must not each keep 64 KB. The buffer is taken when bytes
// arrive and given back once they are written.
TEST(Relay, QuietDirectionHoldsNoBuffer) {
  Chain c;
  auto& pool = util::RelayPool();
  pool.Put(pool.Get());  // at least one kept, so a lent one shows
  const std::size_t kept = pool.Idle();
  auto up = c.start(util::Local2Remote(c.local, c.remote, {.idle = 10s, .closeWait = 10ms}));
  std::this_thread::sleep_for(100ms);
  // Buffers of tasks other tests left behind may still come back (raising
  // the count); one this relay holds lowers it.
  EXPECT_GE(pool.Idle(), kept) << "a buffer is held before any byte came";

  std::string request(100000, 'q');
  asio::write(c.app, asio::buffer(request));
  std::string got(request.size(), '\0');
  asio::read(c.server, asio::buffer(got));
  EXPECT_EQ(got, request);
  for (int i = 0; i < 200 && pool.Idle() < kept; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(pool.Idle(), kept) << "the buffer was not given back once quiet";

  c.app.shutdown(tcp::socket::shutdown_send);
  ASSERT_EQ(up.wait_for(5s), std::future_status::ready);
  up.get();
}

// The zero-copy pair: when the remote side ends, the download direction
// closes both sides and the pair is over; the upload direction, which then
// fails, has nothing left to wait for (a pending close wait would keep every
// finished connection's task and a timer alive for its length).
TEST(Relay, SplicePairEndsWhenTheRemoteEndsWithoutTheCloseWait) {
  Chain c;
  auto pair = c.start(util::RelayTcp(c.local, c.remote, {.idle = 10s, .closeWait = 3600s}));
  asio::write(c.app, asio::buffer(std::string("request")));
  std::string got(7, '\0');
  asio::read(c.server, asio::buffer(got));
  EXPECT_EQ(got, "request");
  asio::write(c.server, asio::buffer(std::string("reply")));
  c.server.close();
  EXPECT_EQ(readAll(c.app), "reply");
  ASSERT_EQ(pair.wait_for(10s), std::future_status::ready);
  pair.get();
}

// The connections view resets a connection from its own thread while the
// splice relay moves its bytes on the runtime's: the relay ends, the
// application sees the reset, the far end is closed, and the relay never
// touches a descriptor after the close (the sanitizer builds see the race
// if it did). Rounds, since the reset lands at a different point in each.
TEST(Relay, SplicePairResetFromAnotherThreadEndsIt) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Chain c;
    auto pair = c.start(util::RelayTcp(c.local, c.remote, {.idle = 30s, .closeWait = 10ms}));
    std::thread sender([&] {
      std::string chunk(65536, 's');
      boost::system::error_code ec;
      while (!ec) asio::write(c.server, asio::buffer(chunk), ec);
    });
    std::vector<char> buf(65536);
    std::size_t got = 0;
    while (got < (std::size_t{1} << 20)) got += c.app.read_some(asio::buffer(buf));
    std::this_thread::sleep_for(std::chrono::microseconds(137 * round));
    c.local->Reset();
    boost::system::error_code ec;
    while (!ec) c.app.read_some(asio::buffer(buf), ec);
    EXPECT_EQ(ec, asio::error::connection_reset);
    ASSERT_EQ(pair.wait_for(10s), std::future_status::ready);
    pair.get();
    sender.join();  // its writes fail once the relay closed the remote side
  }
}

// Pipes of at least 1 MiB held by this process, each counted once.
int largePipes() {
  std::set<std::string> seen;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec || !target.starts_with("pipe:")) continue;
    int fd = std::stoi(e.path().filename().string());
    if (::fcntl(fd, F_GETPIPE_SZ) >= (1 << 20)) seen.insert(target);
  }
  return static_cast<int>(seen.size());
}

// Pipes held by this process, each counted once.
int pipesHeld() {
  std::set<std::string> seen;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with("pipe:")) seen.insert(target);
  }
  return static_cast<int>(seen.size());
}

// Spliced pairs that exchanged a few bytes and went quiet hold no pipes: at
// most the few that ended relays keep cached for the next ones (16), not two
// for every held pair.
TEST(Relay, QuietSplicePairsGiveTheirPipesBack) {
  const int before = pipesHeld();
  constexpr int kPairs = 24;
  std::vector<std::unique_ptr<Chain>> chains;
  std::vector<std::future<void>> pairs;
  for (int i = 0; i < kPairs; ++i) {
    chains.push_back(std::make_unique<Chain>());
    auto& c = *chains.back();
    pairs.push_back(c.start(util::RelayTcp(c.local, c.remote, {.idle = 30s, .closeWait = 10ms})));
    asio::write(c.app, asio::buffer(std::string("ping")));
    std::string got(4, '\0');
    asio::read(c.server, asio::buffer(got));
    asio::write(c.server, asio::buffer(std::string("pong")));
    asio::read(c.app, asio::buffer(got));
    EXPECT_EQ(got, "pong");
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(pipesHeld() - before, 16) << "quiet pairs hold pipes";
  for (auto& c : chains) {
    c->app.close();
    c->server.close();
  }
  for (auto& p : pairs) ASSERT_EQ(p.wait_for(10s), std::future_status::ready);
}

// A bulk upload (the first read fills a default pipe) gets a large pipe, but
// only so many pairs at once hold one: pipe pages count against a per-user
// limit. Pairs that end give theirs back, so later transfers get them again.
TEST(Relay, BulkPairsGetLargePipesWithinABudgetThatComesBack) {
  struct Bulk {
    Chain c;
    std::future<void> pair;
    Bulk() {
      // Queue a megabyte at the local side before the relay starts, so its
      // first read takes a full 64 KiB.
      c.app.non_blocking(true);
      std::string chunk(65536, 'b');
      for (int i = 0; i < 16; ++i) {
        boost::system::error_code ec;
        c.app.write_some(asio::buffer(chunk), ec);
        if (ec) break;
      }
      std::this_thread::sleep_for(20ms);
      pair = c.start(util::RelayTcp(c.local, c.remote, {.idle = 30s, .closeWait = 10ms}));
    }
    void end() {
      c.app.close();
      c.server.close();
      ASSERT_EQ(pair.wait_for(10s), std::future_status::ready);
    }
  };
  const int before = largePipes();
  {
    std::vector<std::unique_ptr<Bulk>> many;
    for (int i = 0; i < 20; ++i) many.push_back(std::make_unique<Bulk>());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(largePipes() - before, 16);
    for (auto& b : many) b->end();
  }
  EXPECT_EQ(largePipes(), before);
  Bulk later;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(largePipes() - before, 1);
  later.end();
}

}  // namespace
