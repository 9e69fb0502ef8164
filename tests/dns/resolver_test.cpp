/*
 * Tests the resolver against a local unbound peer, with its UDP transport wrapped to count queries
 * and its clock read from a fixture field. The fixture sends log output to a file in a temporary
 * directory so tests can search the log text, and it empties the IPv4 domestic table before each
 * test. Tests move time by adding seconds to now_ instead of sleeping. run spawns a coroutine on a
 * new strand and blocks on its future. The UDP query count is how the tests tell a cached answer
 * from a network lookup.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "common/test_dir.h"
#include "core/error.h"
#include "core/runtime.h"
#include "dns/resolver.h"
#include "dns_peer.h"
#include "rules/china.h"
#include "util/json_file.h"
#include "util/log.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::make_address;

// Counts queries per transport code, passing them to the real transports.
struct Counting {
  // Atomic because the wrapping lambda runs on runtime threads while the test thread reads it;
  // tests reset it by assigning 0.
  std::atomic<int> udp{0};
  // Only udp is replaced, so queries over the other default transports are not counted. The lambda
  // captures this, so the Counting must outlive every resolver built from these transports.
  resolver::Transports transports() {
    auto t = resolver::Transports::Default();
    // The original udp function is copied out before t.udp is reassigned; capturing t.udp itself
    // would make the wrapper call itself.
    auto real = t.udp;
    t.udp = [this, real](core::ContextPtr ctx, std::string server, std::string name,
                         std::uint16_t type) {
      ++udp;
      return real(std::move(ctx), std::move(server), std::move(name), type);
    };
    return t;
  }
};

class Resolve : public ::testing::Test {
 protected:
  void SetUp() override {
    // O_TRUNC gives each test an empty log, so a search in log() only finds lines written by that
    // test.
    logFd_ = ::open(dir_.file("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    util::SetLogFd(logFd_);
    // With no rows installed, addresses get class 0 unless a test installs its own rows.
    rules::InstallChinaTable4({});
  }
  void TearDown() override {
    // Logging goes back to fd 1 before the file is closed, so a late log write never reaches a
    // closed descriptor.
    util::SetLogFd(1);
    ::close(logFd_);
  }
  // Rereads the whole file on each call, so it holds everything logged up to that point.
  std::string log() {
    std::string s;
    util::ReadFile(dir_.file("log"), s);
    return s;
  }
  template <typename T>
  T run(asio::awaitable<T> aw) {
    // get() blocks the test thread until the coroutine finishes and rethrows anything it threw.
    return asio::co_spawn(rt_.NewStrand(), std::move(aw), asio::use_future).get();
  }
  std::unique_ptr<resolver::Resolver> make(resolver::Times times = {}) {
    // The timeout is forced to 500ms whatever the caller passes, so tests against dead servers end
    // quickly.
    times.query.QueryTimeout = 500ms;
    return std::make_unique<resolver::Resolver>(
        rt_.Executor(), counting_.transports(), times,
        [this] { return std::chrono::system_clock::time_point(now_.load()); });
  }
  // A null record gives an empty vector, so a failed lookup compares equal to an empty list.
  std::vector<std::string> texts(const resolver::HostIpsPtr& h) {
    std::vector<std::string> out;
    if (h) {
      for (const auto& ip : h->Get()->Ips) out.push_back(ip.ip.to_string());
    }
    return out;
  }

  TestDir dir_;
  int logFd_ = -1;
  core::Runtime rt_{2};
  Counting counting_;
  // The clock starts at 1'700'000'000 seconds, and tests compare T with this second count after a
  // lookup.
  std::atomic<std::chrono::system_clock::duration> now_{std::chrono::seconds(1'700'000'000)};
};

TEST_F(Resolve, LiteralsAreClassedAndNotCached) {
  rules::InstallChinaTable4({{make_address("1.0.1.0").to_v4().to_uint(),
                              make_address("1.0.3.255").to_v4().to_uint(), 0}});
  auto r = make();
  auto h = run(r->GetIpByHost("1.0.1.5"));
  ASSERT_TRUE(h);
  ASSERT_EQ(h->Get()->Ips.size(), 1u);
  EXPECT_EQ(h->Get()->Ips[0].C, 9);
  EXPECT_EQ(h->Get()->Min, 9);
  EXPECT_EQ(h->T.load(), 0);
  EXPECT_EQ(r->Cached("1.0.1.5"), nullptr);
  EXPECT_EQ(counting_.udp.load(), 0);
}

TEST_F(Resolve, HostsFileLines) {
  // The text mixes CRLF and LF endings, tabs, a trailing "#", an address with no names, a line
  // with no valid address, and a name repeated on a later line.
  std::string text =
      "\xEF\xBB\xBF# comment\r\n"
      "127.0.0.1 localhost\r\n"
      "  10.0.0.7\tone.lan  two.lan # trailing\r\n"
      "10.0.0.8\r\n"
      "notanip three.lan\r\n"
      "2001:db8::5 six.lan\n"
      "10.0.0.9 one.lan";
  // WriteFileAtomic is falsy on success.
  ASSERT_FALSE(util::WriteFileAtomic(dir_.file("hosts"), text));
  auto r = make();
  r->initEnv(dir_.file("hosts"));
  auto map = r->HostsMap();
  std::vector<std::string> names;
  for (const auto& [n, rec] : *map) names.push_back(n);
  // The expected list is in ascending order. "#" and "trailing" appear, so only a line that starts
  // with '#' is skipped and a trailing '#' is read as one more name.
  EXPECT_EQ(names, (std::vector<std::string>{"#", "localhost", "one.lan", "six.lan", "trailing",
                                             "two.lan"}));
  // Pointer equality: every name on one line points to the same record object.
  EXPECT_EQ(map->at("two.lan"), map->at("trailing")) << "names of a line share a record";
  EXPECT_EQ(map->at("two.lan")->T.load(), -1);
  EXPECT_EQ(texts(map->at("one.lan")), std::vector<std::string>{"10.0.0.9"}) << "a later line wins";
  // The loopback address gets class 15.
  EXPECT_EQ(map->at("localhost")->Get()->Ips[0].C, 15);
  EXPECT_NE(log().find("localhost add:two.lan=>10.0.0.7"), std::string::npos) << log();
  EXPECT_NE(log().find("load DNS from:" + dir_.file("hosts")), std::string::npos);

  // The hosts file answers before any DNS server; no query is made.
  auto h = run(r->GetIpByHost("six.lan"));
  EXPECT_EQ(texts(h), std::vector<std::string>{"2001:db8::5"});
  EXPECT_EQ(counting_.udp.load(), 0);

  // "1.2.3" is no valid address and a missing file yields nothing. Each load replaces the map, so
  // the earlier entries do not survive.
  ASSERT_FALSE(util::WriteFileAtomic(dir_.file("tiny"), "1.2.3"));
  r->initEnv(dir_.file("tiny"));
  EXPECT_TRUE(r->HostsMap()->empty());
  r->initEnv(dir_.file("missing"));
  EXPECT_TRUE(r->HostsMap()->empty());
}

TEST_F(Resolve, LookupsThroughARealServerAreCached) {
  UnboundPeer peer;
  ASSERT_TRUE(peer.ok());
  auto r = make();
  r->SetDnsServers({"2" + peer.server()});
  auto h = run(r->GetIpByHost("a.test"));
  // Min stays 0 because the fixture installs no table rows.
  EXPECT_EQ(texts(h), (std::vector<std::string>{"1.2.3.4", "1.2.3.5"}));
  EXPECT_EQ(h->Get()->Min, 0);
  EXPECT_EQ(h->T.load(), 1'700'000'000);
  int queries = counting_.udp.load();
  // The second lookup returns the same pointer and sends no query.
  EXPECT_EQ(run(r->GetIpByHost("a.test")), h) << "the cached record";
  EXPECT_EQ(counting_.udp.load(), queries);

  // No A record: the AAAA answer is used.
  EXPECT_EQ(texts(run(r->GetIpByHost("six.test"))), std::vector<std::string>{"2001:db8::1"});
}

TEST_F(Resolve, FailedNamesAreAskedAgainAfter30Seconds) {
  UnboundPeer peer;
  ASSERT_TRUE(peer.ok());
  auto r = make();
  r->SetDnsServers({"2" + peer.server()});
  EXPECT_EQ(run(r->GetIpByHost("missing.test")), nullptr);
  EXPECT_NE(log().find("missing.test DNS FAIL"), std::string::npos);
  int asked = counting_.udp.load();
  // The first lookup sends two queries: A, then AAAA.
  EXPECT_EQ(asked, 2) << "A, then AAAA";
  // At +29 s the failure is still remembered, so no query is sent.
  now_ = now_.load() + std::chrono::seconds(29);
  EXPECT_EQ(run(r->GetIpByHost("missing.test")), nullptr);
  EXPECT_EQ(counting_.udp.load(), asked);
  // At +31 s in total the 30-second window has passed, and both queries are sent again.
  now_ = now_.load() + std::chrono::seconds(2);
  EXPECT_EQ(run(r->GetIpByHost("missing.test")), nullptr);
  EXPECT_EQ(counting_.udp.load(), asked + 2);
}

TEST_F(Resolve, DomesticNamesAreRefreshedInTheBackground) {
  UnboundPeer peer;
  ASSERT_TRUE(peer.ok());
  rules::InstallChinaTable4({{make_address("1.2.3.0").to_v4().to_uint(),
                              make_address("1.2.3.255").to_v4().to_uint(), 3}});
  auto r = make();
  r->SetDnsServers({"2" + peer.server()});
  // The refresh task runs on its own strand until StopRefresh. Its future is kept so the test can
  // wait for it to end.
  auto refresh = asio::co_spawn(rt_.NewStrand(), r->updateDnsSync(), asio::use_future);
  auto h = run(r->GetIpByHost("a.test"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Get()->Min, 3);
  int asked = counting_.udp.load();

  // Used again within the same second: offered, but not re-resolved.
  run(r->GetIpByHost("a.test"));
  // Gives the refresh task time to act; the count must not rise while the clock has not moved.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(counting_.udp.load(), asked);

  // Two seconds later: re-resolved by the refresh task, T moves on.
  now_ = now_.load() + std::chrono::seconds(2);
  run(r->GetIpByHost("a.test"));
  // Polls up to 100 × 20ms = 2s for the refresh to set T to the new second.
  for (int i = 0; i < 100 && h->T.load() != 1'700'000'002; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h->T.load(), 1'700'000'002);
  EXPECT_GT(counting_.udp.load(), asked);

  // The task ends before the resolver it uses.
  r->StopRefresh();
  // The task must end within 10s, before r is destroyed at the end of the test.
  EXPECT_EQ(refresh.wait_for(10s), std::future_status::ready);
}

TEST_F(Resolve, ServerEntriesAndFailures) {
  resolver::Times times;
  // With three attempts, the silent server below is asked three times, 500ms each.
  times.attempts = 3;
  auto r = make(times);
  auto bad = run(r->getDnsResultFromServer(core::Context::Background(), "7whatever", "a.test", 1));
  // An entry that starts with '7' gives eof here.
  EXPECT_EQ(bad.ec, core::Errc::eof);

  // A server that refuses at once: logged, asked once.
  asio::io_context io;
  // Binding port 0 takes a free port; closing the socket leaves nobody listening on it, so a query
  // to it is refused at once.
  asio::ip::udp::socket probe(io, {make_address("127.0.0.1"), 0});
  std::string closed = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();
  r->SetDnsServers({"2" + closed});
  EXPECT_FALSE(run(r->getDnsResultFromDnsServer("a.test", 1)));
  // A refusal ends the lookup after one query; it is not retried.
  EXPECT_EQ(counting_.udp.load(), 1);
  EXPECT_NE(log().find("a.test getDnsResultFromServer:2" + closed + " "), std::string::npos)
      << log();

  // A silent server times out and is asked again, up to the attempt limit.
  asio::ip::udp::socket silent(io, {make_address("127.0.0.1"), 0});
  r->SetDnsServers({"2127.0.0.1:" + std::to_string(silent.local_endpoint().port())});
  // Reset so the count below covers only the silent server.
  counting_.udp = 0;
  EXPECT_FALSE(run(r->getDnsResultFromDnsServer("a.test", 1)));
  EXPECT_EQ(counting_.udp.load(), 3);
}

TEST_F(Resolve, InitDnsKeepsTheGroupsThatAnswer) {
  UnboundPeer peer;
  ASSERT_TRUE(peer.ok());
  asio::io_context io;
  asio::ip::udp::socket probe(io, {make_address("127.0.0.1"), 0});
  std::string closed = "2127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();
  auto r = make();
  // The first list pairs a refused server with the peer; the second has only failing entries. Only
  // the peer's answer to the probe name keeps a server.
  run(r->initDns({closed, "2" + peer.server()}, {closed, "7bad"}, "a.test"));
  EXPECT_EQ(r->DnsServers(), std::vector<std::string>{"2" + peer.server()});
  EXPECT_NE(log().find("DNSSERVER:2" + peer.server() + "\n"), std::string::npos) << log();
  EXPECT_NE(log().find("DNS:2" + peer.server() + " "), std::string::npos) << log();

  // When nothing answers, the server list is left empty instead of keeping the earlier result.
  run(r->initDns({closed}, {"7bad"}, "a.test"));
  EXPECT_TRUE(r->DnsServers().empty());
}

}  // namespace
