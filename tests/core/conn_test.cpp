#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "core/error.h"
#include "core/runtime.h"
#include "core/tcp_conn.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// A connected pair of TcpConn on loopback, run by a small runtime.
struct Pair {
  core::Runtime rt{2};
  std::shared_ptr<core::TcpConn> a, b;

  Pair() {
    tcp::acceptor acc(rt.Io(), {asio::ip::address_v4::loopback(), 0});
    tcp::socket s1(rt.Io()), s2(rt.Io());
    s1.connect(acc.local_endpoint());
    acc.accept(s2);
    a = core::TcpConn::Make(std::move(s1));
    b = core::TcpConn::Make(std::move(s2));
  }

  template <typename T>
  T run(asio::awaitable<T> aw) {
    return asio::co_spawn(rt.NewStrand(), std::move(aw), asio::use_future).get();
  }
  template <typename T>
  std::future<T> start(asio::awaitable<T> aw) {
    return asio::co_spawn(rt.NewStrand(), std::move(aw), asio::use_future);
  }
};

asio::awaitable<core::IoResult> readSome(core::ConnPtr c, std::string* out) {
  char buf[256];
  auto r = co_await c->Read(asio::buffer(buf));
  if (out) out->assign(buf, r.n);
  co_return r;
}

asio::awaitable<core::IoResult> writeText(core::ConnPtr c, std::string text) {
  co_return co_await c->Write(asio::buffer(text));
}

TEST(TcpConn, ExpiredReadDeadlineFailsBlockedReadThenMovingItLetsReadsContinue) {
  Pair p;
  auto pending = p.start(readSome(p.a, nullptr));
  ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout) << "read must block";
  p.a->SetReadDeadline(core::SteadyClock::now() + 50ms);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << "deadline must end the read";
  auto r = pending.get();
  EXPECT_EQ(r.ec, core::Errc::timeout);
  EXPECT_TRUE(core::IsTimeout(r.ec));
  EXPECT_EQ(r.ec.message(), "i/o timeout");

  // Still expired: later reads fail at once.
  EXPECT_EQ(p.run(readSome(p.a, nullptr)).ec, core::Errc::timeout);

  // Moved: reads work again, and the timed-out read lost no data.
  p.a->SetReadDeadline(core::kNoDeadline);
  ASSERT_FALSE(p.run(writeText(p.b, "hello")).ec);
  std::string got;
  auto r2 = p.run(readSome(p.a, &got));
  EXPECT_FALSE(r2.ec);
  EXPECT_EQ(got, "hello");
}

TEST(TcpConn, DeadlineMovedLaterWhileBlockedKeepsTheReadAlive) {
  Pair p;
  std::string got;
  p.a->SetReadDeadline(core::SteadyClock::now() + 100ms);
  auto pending = p.start(readSome(p.a, &got));
  p.a->SetReadDeadline(core::SteadyClock::now() + 10s);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(pending.wait_for(0s), std::future_status::timeout) << "the old deadline must not fire";
  ASSERT_FALSE(p.run(writeText(p.b, "late")).ec);
  auto r = pending.get();
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(got, "late");
}

TEST(TcpConn, ReadDeadlineDoesNotDisturbAPendingWrite) {
  Pair p;
  // Fill the socket buffers so the write blocks, then let a read time out.
  std::string big(8 << 20, 'x');
  auto writer = p.start(writeText(p.a, big));
  std::this_thread::sleep_for(100ms);
  auto reader = p.start(readSome(p.a, nullptr));
  p.a->SetReadDeadline(core::SteadyClock::now() + 20ms);
  EXPECT_EQ(reader.get().ec, core::Errc::timeout);
  // Drain the other side: the write completes whole.
  auto drain = [](core::ConnPtr c, std::size_t want) -> asio::awaitable<std::size_t> {
    std::vector<char> buf(1 << 16);
    std::size_t total = 0;
    while (total < want) {
      auto r = co_await c->Read(asio::buffer(buf));
      if (r.ec) break;
      total += r.n;
    }
    co_return total;
  };
  EXPECT_EQ(p.run(drain(p.b, big.size())), big.size());
  auto w = writer.get();
  EXPECT_FALSE(w.ec);
  EXPECT_EQ(w.n, big.size());
}

TEST(TcpConn, WriteDeadlineFailsABlockedWrite) {
  Pair p;
  std::string big(32 << 20, 'x');
  p.a->SetWriteDeadline(core::SteadyClock::now() + 100ms);
  auto w = p.run(writeText(p.a, big));
  EXPECT_EQ(w.ec, core::Errc::timeout);
  EXPECT_LT(w.n, big.size());
}

TEST(TcpConn, CloseEndsABlockedReadAndIsIdempotent) {
  Pair p;
  auto pending = p.start(readSome(p.a, nullptr));
  ASSERT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  std::thread closer([&] { p.a->Close(); });
  closer.join();
  p.a->Close();
  auto r = pending.get();
  EXPECT_TRUE(core::IsClosed(r.ec)) << r.ec.message();
  EXPECT_TRUE(core::IsClosed(p.run(writeText(p.a, "x")).ec));
  // The addresses stay known after close.
  EXPECT_EQ(p.a->RemoteAddr().ip.to_string(), "127.0.0.1");
}

TEST(TcpConn, PeerCloseIsEof) {
  Pair p;
  p.b->Close();
  auto r = p.run(readSome(p.a, nullptr));
  EXPECT_TRUE(core::IsEof(r.ec)) << r.ec.message();
  EXPECT_EQ(r.ec.message(), "EOF");
}

asio::awaitable<std::error_code> waitReadable(core::ConnPtr c) {
  co_return co_await c->WaitReadable();
}

// WaitReadable blocks while the peer is quiet and returns without an error
// for every state a Read would not wait in (bytes, the end, a reset), with
// the bytes still there for the Read; it fails with the read deadline's or
// the close's error.
TEST(TcpConn, WaitReadableWaitsForWhatAReadWouldNotWaitFor) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> act;
    std::error_code want;
  };
  const Case cases[] = {
      {"bytes", [](Pair& p) { ASSERT_FALSE(p.run(writeText(p.b, "hi")).ec); }, {}},
      {"peer's end", [](Pair& p) { p.b->Close(); }, {}},
      {"peer's reset", [](Pair& p) { p.b->Reset(); }, {}},
      {"read deadline", [](Pair& p) { p.a->SetReadDeadline(core::SteadyClock::now() + 20ms); },
       core::Errc::timeout},
      {"close", [](Pair& p) { p.a->Close(); }, core::Errc::closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    auto pending = p.start(waitReadable(p.a));
    ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout) << "must wait while quiet";
    c.act(p);
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pending.get(), c.want);
    if (c.want) continue;
    // The Read that follows returns at once, with the bytes or the end.
    p.a->SetReadDeadline(core::SteadyClock::now() + 2s);
    std::string got;
    auto r = p.run(readSome(p.a, &got));
    EXPECT_FALSE(core::IsTimeout(r.ec)) << "the read waited";
    if (std::string(c.name) == "bytes") {
      EXPECT_EQ(got, "hi");
    }
  }
  // Bytes already there: no wait at all, nothing consumed.
  Pair p;
  ASSERT_FALSE(p.run(writeText(p.b, "x")).ec);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(p.run(waitReadable(p.a)));
  EXPECT_FALSE(p.run(waitReadable(p.a)));
  std::string got;
  EXPECT_FALSE(p.run(readSome(p.a, &got)).ec);
  EXPECT_EQ(got, "x");
}

// Connects that end in the call itself (a refused local port) must not hold
// the loop: a task started after a dialling one runs long before it ends.
TEST(TcpConn, ConnectsThatEndAtOnceLetTheLoopsOtherTasksRun) {
  core::Runtime rt(1, 1);
  tcp::endpoint closed;
  {
    tcp::acceptor acc(rt.Io(), {asio::ip::address_v4::loopback(), 0});
    closed = acc.local_endpoint();
  }
  constexpr int kDials = 2000;
  std::atomic<int> dialled{0}, refused{0}, seenByOther{-1};
  auto dialer = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kDials; ++i) {
      tcp::socket sock(co_await asio::this_coro::executor);
      sock.open(tcp::v4());
      auto conn = core::TcpConn::MakeForConnect(std::move(sock));
      if (co_await conn->Connect(closed)) ++refused;
      conn->Close();
      ++dialled;
    }
  };
  auto other = [&]() -> asio::awaitable<void> {
    seenByOther = dialled.load();
    co_return;
  };
  auto loop = rt.Io().get_executor();
  auto done = asio::co_spawn(loop, dialer(), asio::use_future);
  asio::co_spawn(loop, other(), asio::detached);
  done.get();
  EXPECT_EQ(refused.load(), kDials);
  EXPECT_GE(seenByOther.load(), 0);
  EXPECT_LT(seenByOther.load(), kDials / 2);
}

TEST(Endpoint, TextForms) {
  struct Case {
    const char* ip;
    std::uint16_t port;
    const char* text;
  } cases[] = {
      {"1.2.3.4", 80, "1.2.3.4:80"},
      {"2001:db8::1", 443, "[2001:db8::1]:443"},
      {"::ffff:1.2.3.4", 443, "1.2.3.4:443"},
      {"::1", 1080, "[::1]:1080"},
  };
  for (const auto& c : cases) {
    core::Endpoint ep{asio::ip::make_address(c.ip), c.port};
    EXPECT_EQ(ep.String(), c.text) << c.ip;
  }
}

}  // namespace
