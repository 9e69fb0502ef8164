/*
 * Tests how the proxy Router decides a route, using a fake World whose dependencies record every
 * call as a line of trace text, plus real loopback peers for the first-bytes probe. The table
 * tests feed rows through runCases. For each row it builds a fresh World and Router, routes one
 * host, and compares three things: the upstream kind, the full call trace and the recorded reason.
 * Other tests cover the two timeout passes of getDirectConn, the UDP tunnel stream, the refusal of
 * local destinations for remote clients, and how probe bytes move between client, direct server
 * and tunnel. The UDP test changes World fields after the Router exists and expects them to take
 * effect, so the deps read World state when they are called.
 */
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>

#include "common/log_capture.h"
#include "fakes.h"
#include "proxy/route.h"

namespace {

using namespace fakes;
using Trace = std::vector<std::string>;

// Each entry ends in a newline, so an empty trace joins to an empty string and a failing
// comparison prints one call per line.
std::string joined(const Trace& t) {
  std::string s;
  for (const auto& x : t) s += x + "\n";
  return s;
}

// Collapses a route result to the three words the tables use: no upstream, a tunnel stream, or a
// direct connection.
std::string kindOf(const std::optional<proxy::Upstream>& up) {
  if (!up) return "none";
  return up->tunnel ? "tunnel" : "direct";
}

// One row of a decision table. The defaults describe port 443, a server present, Smart mode and no
// rules, DNS answers or special peer behaviour, so each row states only what it changes.
struct Case {
  const char* name;
  std::string host;
  std::string port = "443";
  bool server = true;
  rules::ProxyMode mode = rules::ProxyMode::Smart;
  // Maps a lower-cased name to its rule character. The rows use '0' to refuse, '1' for direct and
  // '2' for proxy.
  std::map<std::string, char> rules = {};
  // Maps a name to the addresses it resolves to, in answer order, each with its class byte.
  std::map<std::string, std::vector<std::pair<std::string, std::uint8_t>>> dns = {};
  // Maps an address string to how the fake peer behaves when dialled. Addresses that are not
  // listed connect.
  std::map<std::string, Peer> behaviour = {};
  // Expected kindOf word: "none", "tunnel" or "direct".
  std::string result = {};
  // Expected trace lines in the exact order the router makes the calls.
  Trace trace = {};
  // What the router records as its reason.
  std::string why = {};
  // The kill switch on; the tunnel known unreachable; the tunnel refuses.
  bool killSwitch = false;
  bool tunnelDown = false;
  bool tunnelRefuses = false;
};

// Runs every row in isolation. A World is never shared between rows, so learned routes or tunnel
// state cannot leak from one row into the next.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.server = c.server;
    w.mode = c.mode;
    w.rules = c.rules;
    w.dns = c.dns;
    w.behaviour = c.behaviour;
    w.tunnelDown = c.tunnelDown;
    w.tunnelRefuses = c.tunnelRefuses;
    // The Router is built only after all World fields are set, so its deps see this row's
    // configuration.
    proxy::Router router(w.Deps());
    ClientPair client(w.rt);
    // Starts as unknown, so a path that never records a reason fails the name comparison instead
    // of passing by accident.
    auto why = proxy::RouteReason::unknown;
    std::string rule;
    proxy::RouteOptions opt;
    // The router writes its reason and any matching rule through these pointers.
    opt.why = &why;
    opt.rule = &rule;
    opt.killSwitch = c.killSwitch;
    // Run drives the routing coroutine to completion on the World's runtime before the checks
    // below.
    auto up = w.Run(router.GetConnByHost(c.host, c.port, nullptr, client.conn, opt));
    EXPECT_EQ(kindOf(up), c.result);
    // Comparing the joined strings checks both which calls happen and their order.
    EXPECT_EQ(joined(w.trace), joined(c.trace));
    EXPECT_EQ(proxy::RouteReasonName(why), c.why);
    // A rule's decision names the rule, and so does the kill switch's
    // refusal of the tunnel a rule chose; nothing else names one.
    const std::string named(c.why);
    // rfind at position 0 is a prefix test: reasons that start with "rule-" must come with a rule
    // name.
    const bool byRule = named.rfind("rule-", 0) == 0;
    if (byRule) {
      EXPECT_FALSE(rule.empty());
    }
    if (!rule.empty()) {
      EXPECT_TRUE(byRule || named == "kill-switch") << rule;
    }
    // Closes the upstream connection so it does not stay open into the next row.
    if (up) up->conn->Close();
  }
}

// The decisions of GetConnByHost, each with the calls it makes, in order.
TEST(Route, DecisionTable) {
  // Read together, the traces show the order of work: rule lookup, then resolution, then a dial or
  // a tunnel. The service host skips the rule lookup entirely. Classes 1 through 8 are dialled for
  // 1 s each. All-class-9 answers, and the mix of classes 3 and 9, go through getDirectConn at 5 s
  // to the first address. Learning appears only when a class 0 address is present: before the
  // tunnel in IP mode, and after it when the direct attempts fail.
  const std::vector<Case> cases = {
      {.name = "service host: edge, whatever mode and rule",
       .host = "api.voxtera.example",
       .mode = rules::ProxyMode::Global,
       .rules = {{"api.voxtera.example", '0'}},
       .result = "direct",
       .trace = {"edge 443 100"},
       .why = "service-domain"},
      {.name = "the service domain itself is an ordinary name",
       .host = "voxtera.example",
       .rules = {{"voxtera.example", '2'}},
       .result = "tunnel",
       .trace = {"rule voxtera.example", "tunnel voxtera.example:443"},
       .why = "rule-proxy"},
      {.name = "global mode: every name through the tunnel, told apart from a rule",
       .host = "any.example",
       .mode = rules::ProxyMode::Global,
       .rules = {{"any.example", '2'}},
       .result = "tunnel",
       .trace = {"rule any.example", "tunnel any.example:443"},
       .why = "global-mode"},
      {.name = "no server: system resolver, rules not consulted",
       .host = "blocked.example",
       .port = "80",
       .server = false,
       .rules = {{"blocked.example", '0'}},
       .result = "direct",
       .trace = {"system blocked.example:80 60s"},
       .why = "no-server"},
      {.name = "rule 0 refuses",
       .host = "ads.example",
       .rules = {{"ads.example", '0'}},
       .result = "none",
       .trace = {"rule ads.example"},
       .why = "rule-reject"},
      {.name = "rule 1 goes direct through getDirectConn",
       .host = "direct.example",
       .rules = {{"direct.example", '1'}},
       .dns = {{"direct.example", {{"203.0.113.1", 0}}}},
       .result = "direct",
       .trace = {"rule direct.example", "resolve direct.example", "dial 203.0.113.1 5s"},
       .why = "rule-direct"},
      {.name = "rule 2 opens a tunnel stream",
       .host = "proxy.example",
       .rules = {{"proxy.example", '2'}},
       .result = "tunnel",
       .trace = {"rule proxy.example", "tunnel proxy.example:443"},
       .why = "rule-proxy"},
      {.name = "global mode: every name through the tunnel, told apart from a rule",
       .host = "any.example",
       .mode = rules::ProxyMode::Global,
       .rules = {{"any.example", '2'}},
       .result = "tunnel",
       .trace = {"rule any.example", "tunnel any.example:443"},
       .why = "global-mode"},
      {.name = "names are matched in lower case",
       .host = "Sub.Example.ORG",
       .rules = {{"sub.example.org", '2'}},
       .result = "tunnel",
       .trace = {"rule sub.example.org", "tunnel sub.example.org:443"},
       .why = "rule-proxy"},
      {.name = "global mode: every name through the tunnel, told apart from a rule",
       .host = "any.example",
       .mode = rules::ProxyMode::Global,
       .rules = {{"any.example", '2'}},
       .result = "tunnel",
       .trace = {"rule any.example", "tunnel any.example:443"},
       .why = "global-mode"},
      {.name = "unresolvable: tunnel without learning",
       .host = "nowhere.example",
       .result = "tunnel",
       .trace = {"rule nowhere.example", "resolve nowhere.example", "tunnel nowhere.example:443"},
       .why = "no-address"},
      {.name = "all class 9: getDirectConn",
       .host = "cn.example",
       .dns = {{"cn.example", {{"198.51.100.1", 9}, {"198.51.100.2", 9}}}},
       .result = "direct",
       .trace = {"rule cn.example", "resolve cn.example", "dial 198.51.100.1 5s"},
       .why = "domestic"},
      {.name = "classes 3 and 9: getDirectConn",
       .host = "mixed.example",
       .dns = {{"mixed.example", {{"198.51.100.3", 3}, {"198.51.100.9", 9}}}},
       .result = "direct",
       .trace = {"rule mixed.example", "resolve mixed.example", "dial 198.51.100.3 5s"},
       .why = "domestic"},
      {.name = "classes 1..8: tried for 1 s, used without a probe",
       .host = "range.example",
       .dns = {{"range.example", {{"198.51.100.4", 4}}}},
       .result = "direct",
       .trace = {"rule range.example", "resolve range.example", "dial 198.51.100.4 1s"},
       .why = "direct-known"},
      {.name = "classes 1..8 all failing: tunnel, not learned; addresses in order",
       .host = "fail.example",
       .dns = {{"fail.example", {{"198.51.100.5", 5}, {"198.51.100.6", 6}}}},
       .behaviour = {{"198.51.100.5", Peer::timeout}, {"198.51.100.6", Peer::refused}},
       .result = "tunnel",
       .trace = {"rule fail.example", "resolve fail.example", "dial 198.51.100.5 1s",
                 "dial 198.51.100.6 1s", "tunnel fail.example:443"},
       .why = "direct-failed"},
      {.name = "IP mode, all foreign: learned and tunnelled without a direct attempt",
       .host = "foreign.example",
       .mode = rules::ProxyMode::Ip,
       .dns = {{"foreign.example", {{"203.0.113.7", 0}}}},
       .result = "tunnel",
       .trace = {"rule foreign.example", "resolve foreign.example", "learn 2foreign.example",
                 "tunnel foreign.example:443"},
       .why = "ip-mode"},
      {.name = "IP mode, foreign and domestic: the direct attempt, probe passes on a greeting",
       .host = "half.example",
       .mode = rules::ProxyMode::Ip,
       .dns = {{"half.example", {{"203.0.113.8", 0}, {"198.51.100.8", 9}}}},
       .result = "direct",
       .trace = {"rule half.example", "resolve half.example", "dial 203.0.113.8 1s"},
       .why = "direct-answered"},
      {.name = "foreign address fails, class 2 connects: direct, no probe",
       .host = "second.example",
       .dns = {{"second.example", {{"203.0.113.9", 0}, {"198.51.100.10", 2}}}},
       .behaviour = {{"203.0.113.9", Peer::unreachable}},
       .result = "direct",
       .trace = {"rule second.example", "resolve second.example", "dial 203.0.113.9 1s",
                 "dial 198.51.100.10 1s"},
       .why = "direct-known"},
      {.name = "all failing with a foreign address: tunnel and learned",
       .host = "gone.example",
       .dns = {{"gone.example", {{"203.0.113.10", 0}}}},
       .behaviour = {{"203.0.113.10", Peer::refused}},
       .result = "tunnel",
       .trace = {"rule gone.example", "resolve gone.example", "dial 203.0.113.10 1s",
                 "tunnel gone.example:443", "learn 2gone.example"},
       .why = "direct-failed"},
      {.name = "IPv6 literal: bracketed target",
       .host = "2001:db8::1",
       .rules = {{"2001:db8::1", '2'}},
       .result = "tunnel",
       .trace = {"rule 2001:db8::1", "tunnel [2001:db8::1]:443"},
       .why = "rule-proxy"},
  };
  // A mismatch is reported under the row's name through SCOPED_TRACE.
  runCases(cases);
}

// The kill switch: a route that would use the tunnel is refused while no
// tunnel can be reached — without asking the tunnel when that is known, and
// never by going direct — while direct routes stay direct; without a server
// the rules decide instead of "everything direct".
TEST(Route, KillSwitchDecisionTable) {
  // With the kill switch on, tunnel calls carry the "fail-fast" suffix, and a tunnel known down is
  // never called at all. A stream the tunnel refuses still records the rule's reason but yields no
  // upstream. Without a server, the rules and the router's own resolver run instead of the system
  // resolver.
  const std::vector<Case> cases = {
      {.name = "tunnel known down: a proxy rule is refused at once",
       .host = "proxy.example",
       .rules = {{"proxy.example", '2'}},
       .result = "none",
       .trace = {"rule proxy.example"},
       .why = "kill-switch",
       .killSwitch = true,
       .tunnelDown = true},
      {.name = "global mode, tunnel known down: refused",
       .host = "any.example",
       .mode = rules::ProxyMode::Global,
       .rules = {{"any.example", '2'}},
       .result = "none",
       .trace = {"rule any.example"},
       .why = "kill-switch",
       .killSwitch = true,
       .tunnelDown = true},
      {.name = "tunnel not known down: asked, without waiting for a session",
       .host = "proxy.example",
       .rules = {{"proxy.example", '2'}},
       .result = "tunnel",
       .trace = {"rule proxy.example", "tunnel proxy.example:443 fail-fast"},
       .why = "rule-proxy",
       .killSwitch = true},
      {.name = "the tunnel gives no stream: refused, no direct fallback",
       .host = "proxy.example",
       .rules = {{"proxy.example", '2'}},
       .result = "none",
       .trace = {"rule proxy.example", "tunnel proxy.example:443 fail-fast"},
       .why = "rule-proxy",
       .killSwitch = true,
       .tunnelRefuses = true},
      {.name = "no server: the rules decide, a proxy rule is refused, not sent direct",
       .host = "blocked.example",
       .port = "80",
       .server = false,
       .rules = {{"blocked.example", '2'}},
       .result = "none",
       .trace = {"rule blocked.example"},
       .why = "kill-switch",
       .killSwitch = true},
      {.name = "no server: a direct rule stays direct, by our resolver",
       .host = "direct.example",
       .server = false,
       .rules = {{"direct.example", '1'}},
       .dns = {{"direct.example", {{"203.0.113.1", 0}}}},
       .result = "direct",
       .trace = {"rule direct.example", "resolve direct.example", "dial 203.0.113.1 5s"},
       .why = "rule-direct",
       .killSwitch = true},
      {.name = "no server: an unresolvable name is refused",
       .host = "nowhere.example",
       .server = false,
       .result = "none",
       .trace = {"rule nowhere.example", "resolve nowhere.example"},
       .why = "kill-switch",
       .killSwitch = true},
      {.name = "tunnel down: domestic addresses stay direct",
       .host = "cn.example",
       .dns = {{"cn.example", {{"198.51.100.1", 9}}}},
       .result = "direct",
       .trace = {"rule cn.example", "resolve cn.example", "dial 198.51.100.1 5s"},
       .why = "domestic",
       .killSwitch = true,
       .tunnelDown = true},
      {.name = "tunnel down: a direct attempt that answers stays direct",
       .host = "abroad.example",
       .dns = {{"abroad.example", {{"203.0.113.8", 0}}}},
       .result = "direct",
       .trace = {"rule abroad.example", "resolve abroad.example", "dial 203.0.113.8 1s"},
       .why = "direct-answered",
       .killSwitch = true,
       .tunnelDown = true},
      {.name = "tunnel down: a failed direct attempt is refused, not learned",
       .host = "gone.example",
       .dns = {{"gone.example", {{"203.0.113.10", 0}}}},
       .behaviour = {{"203.0.113.10", Peer::refused}},
       .result = "none",
       .trace = {"rule gone.example", "resolve gone.example", "dial 203.0.113.10 1s"},
       .why = "kill-switch",
       .killSwitch = true,
       .tunnelDown = true},
      {.name = "tunnel down: the refuse rule keeps its own reason",
       .host = "ads.example",
       .rules = {{"ads.example", '0'}},
       .result = "none",
       .trace = {"rule ads.example"},
       .why = "rule-reject",
       .killSwitch = true,
       .tunnelDown = true},
      {.name = "switch off, tunnel down: the tunnel is still asked, patiently",
       .host = "proxy.example",
       .rules = {{"proxy.example", '2'}},
       .result = "tunnel",
       .trace = {"rule proxy.example", "tunnel proxy.example:443"},
       .why = "rule-proxy",
       .tunnelDown = true},
      {.name = "switch off, no server: direct by the system resolver as before",
       .host = "blocked.example",
       .port = "80",
       .server = false,
       .rules = {{"blocked.example", '2'}},
       .result = "direct",
       .trace = {"system blocked.example:80 60s"},
       .why = "no-server",
       .tunnelDown = true},
  };
  // The same row runner serves both tables, so the kill-switch rows are checked for trace, reason
  // and rule naming exactly like the plain rows.
  runCases(cases);
}

// Each failed direct attempt is logged as the host, "try direct:", the error message and then the
// address's class with no separator. The first address's line must come before the second's.
TEST(Route, FailedDirectAttemptsAreLoggedWithTheirClass) {
  // Created before the router runs, so all of its output is captured.
  LogCapture log;
  World w;
  w.dns = {{"fail.example", {{"198.51.100.5", 5}, {"198.51.100.6", 6}}}};
  w.behaviour = {{"198.51.100.5", Peer::timeout}, {"198.51.100.6", Peer::refused}};
  proxy::Router router(w.Deps());
  ClientPair client(w.rt);
  // Default options: no kill switch and no out-pointers for the reason or the rule.
  w.Run(router.GetConnByHost("fail.example", "443", nullptr, client.conn, {}));
  auto text = log.Text();
  auto first = text.find("fail.example try direct:i/o timeout5\n");
  // The refused text comes from the platform's error message, so the expectation does not depend
  // on its exact wording.
  auto second = text.find("fail.example try direct:" +
                          std::make_error_code(std::errc::connection_refused).message() + "6\n");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
}

// A HostIps record passed in by the caller replaces resolution: the trace has a rule lookup and a
// 5 s dial but no resolve line.
TEST(Route, AddressRecordFromTheCallerIsUsedWithoutLookup) {
  World w;
  proxy::Router router(w.Deps());
  ClientPair client(w.rt);
  auto rec = std::make_shared<resolver::HostIps>();
  // A single class 9 address with Min and Max both 9 takes the all-domestic path and its 5 s dial.
  rec->Set({.Ips = {{asio::ip::make_address("198.51.100.20"), 9}}, .Min = 9, .Max = 9});
  auto up = w.Run(router.GetConnByHost("198.51.100.20", "80", rec, client.conn, {}));
  EXPECT_EQ(kindOf(up), "direct");
  EXPECT_EQ(joined(w.trace), joined({"rule 198.51.100.20", "dial 198.51.100.20 5s"}));
}

// When the tunnel refuses streams, both fallbacks to it give nothing. gone.example fails its
// direct attempt, and x.example has no DNS entry, so it is unresolvable and goes straight to the
// tunnel.
TEST(Route, RefusedTunnelStreamGivesNothing) {
  World w;
  w.tunnelRefuses = true;
  w.dns = {{"gone.example", {{"203.0.113.10", 0}}}};
  w.behaviour = {{"203.0.113.10", Peer::refused}};
  proxy::Router router(w.Deps());
  ClientPair client(w.rt);
  EXPECT_EQ(kindOf(w.Run(router.GetConnByHost("gone.example", "443", nullptr, client.conn, {}))),
            "none");
  // The same Router serves the second call, so the earlier refusal must not change how an
  // unrelated name is handled.
  EXPECT_EQ(kindOf(w.Run(router.GetConnByHost("x.example", "443", nullptr, client.conn, {}))),
            "none");
}

// getDirectConn: 5 s over every address, then 20 s over the timed-out ones;
// errors other than time-outs are logged (unreachable networks are not), and
// an error in the second pass earns one more 5 s attempt.
TEST(Route, DirectConnTwoPasses) {
  LogCapture log;
  World w;
  // Four class 9 addresses, each with a different failure, exercise every branch of the two
  // passes.
  w.dns = {{"cn.example",
            {{"198.51.100.1", 9}, {"198.51.100.2", 9}, {"198.51.100.3", 9}, {"198.51.100.4", 9}}}};
  w.behaviour = {{"198.51.100.1", Peer::timeout},
                 {"198.51.100.2", Peer::unreachable},
                 {"198.51.100.3", Peer::refused},
                 {"198.51.100.4", Peer::timeout}};
  proxy::Router router(w.Deps());
  auto up =
      w.Run(router.getDirectConn(core::Context::Background(), "cn.example", nullptr, "443", {}));
  EXPECT_FALSE(up);
  // The first pass dials all four addresses at 5 s in answer order. The second pass redials only
  // the two that timed out (.1 and .4) at 20 s, while the unreachable and refused ones are
  // dropped.
  EXPECT_EQ(joined(w.trace),
            joined({"resolve cn.example", "dial 198.51.100.1 5s", "dial 198.51.100.2 5s",
                    "dial 198.51.100.3 5s", "dial 198.51.100.4 5s", "dial 198.51.100.1 20s",
                    "dial 198.51.100.4 20s"}));
  auto refused = std::make_error_code(std::errc::connection_refused).message();
  auto text = log.Text();
  // The refused error from the first pass is logged; the prefix's leading digit differs from the
  // second-pass log line checked further down.
  EXPECT_NE(text.find("1cc:9 getDirectConn:cn.example " + refused), std::string::npos) << text;
  // Absence anywhere in the log shows that the unreachable-network error is never logged.
  EXPECT_EQ(text.find("unreachable"), std::string::npos) << text;

  World w2;
  w2.dns = {{"cn.example", {{"198.51.100.1", 9}}}};
  w2.behaviour = {{"198.51.100.1", Peer::timeout}};
  // A second pass that fails with another error is retried once with 5 s.
  auto deps = w2.Deps();
  int calls = 0;
  auto inner = deps.dialByIp;
  // calls is captured by reference so the count survives across dials, and inner is captured by
  // value so the wrapper keeps the real dialer. The real dial still runs and is still traced; only
  // its result is replaced.
  deps.dialByIp = [&calls, inner](
                      core::ContextPtr ctx, asio::ip::address ip, std::string port,
                      proxy::RouteDeps::Duration t) -> asio::awaitable<dialer::DialResult> {
    auto r = co_await inner(ctx, ip, port, t);
    // The second call is the 20 s pass. Turning its time-out into a refusal makes the router try a
    // third time at 5 s.
    if (++calls == 2) r.first = std::make_error_code(std::errc::connection_refused);
    co_return r;
  };
  proxy::Router router2(deps);
  // Captures only router2's output, so the "2cc:9" line below cannot come from the first router.
  LogCapture log2;
  auto up2 =
      w2.Run(router2.getDirectConn(core::Context::Background(), "cn.example", nullptr, "443", {}));
  EXPECT_FALSE(up2);
  EXPECT_EQ(joined(w2.trace), joined({"resolve cn.example", "dial 198.51.100.1 5s",
                                      "dial 198.51.100.1 20s", "dial 198.51.100.1 5s"}));
  // This prefix marks the error from the second pass, as opposed to the first-pass line checked
  // earlier.
  EXPECT_NE(log2.Text().find("2cc:9 getDirectConn:cn.example " + refused), std::string::npos);
}

// GetUdpProxyConn opens a tunnel stream only with a server. The kill-switch flag adds fail-fast,
// and a tunnel known down with the switch on makes no call at all. The final trace holds exactly
// the two calls that were made.
TEST(Route, UdpStreamOnlyWithAServer) {
  World w;
  proxy::Router router(w.Deps());
  ClientPair client(w.rt);
  auto up = w.Run(router.GetUdpProxyConn("8.8.8.8:53", client.conn, false));
  ASSERT_TRUE(up);
  // The kill switch asks without waiting, and not at all while the tunnel is
  // known unreachable.
  EXPECT_TRUE(w.Run(router.GetUdpProxyConn("8.8.8.8:53", client.conn, true)));
  // Changed after the Router exists; the next call still sees it.
  w.tunnelDown = true;
  EXPECT_EQ(w.Run(router.GetUdpProxyConn("8.8.8.8:53", client.conn, true)), nullptr);
  // Without a server the call returns nothing and leaves no trace, even with the switch off.
  w.server = false;
  EXPECT_EQ(w.Run(router.GetUdpProxyConn("8.8.8.8:53", client.conn, false)), nullptr);
  EXPECT_EQ(joined(w.trace), joined({"tunnel 8.8.8.8:53 udp", "tunnel 8.8.8.8:53 udp fail-fast"}));
}

// Clients from other machines never reach this machine's loopback,
// unspecified or own addresses (the fake's own: 192.168.1.5, 2001:db8::5),
// however the destination is named: nothing local is dialled, and a name
// with a remote address besides a local one reaches the remote one.
TEST(Route, RemoteClientsDoNotReachLocalAddresses) {
  // Like Case, but only the dialled addresses are checked, in order.
  struct LocalCase {
    const char* host;
    bool server;
    std::map<std::string, char> rules;
    std::map<std::string, std::vector<std::pair<std::string, std::uint8_t>>> dns;
    const char* result;
    // Addresses dialled, in order.
    Trace dialled = {};
  };
  // Each row names the destination differently: a literal, a mapped IPv4 address, a name that
  // resolves locally, a direct rule, a class 0 answer, or a mix of local and remote addresses.
  // Every local address is refused whichever path handles it, and mixed answers fall through to
  // the remote address.
  const std::vector<LocalCase> cases = {
      {"127.0.0.1", true, {}, {{"127.0.0.1", {{"127.0.0.1", 15}}}}, "none"},
      {"::1", true, {}, {{"::1", {{"::1", 15}}}}, "none"},
      {"0.0.0.0", true, {}, {{"0.0.0.0", {{"0.0.0.0", 15}}}}, "none"},
      {"::ffff:127.0.0.1", true, {}, {{"::ffff:127.0.0.1", {{"::ffff:127.0.0.1", 15}}}}, "none"},
      {"192.168.1.5", true, {}, {}, "none"},
      {"2001:db8::5", false, {}, {}, "none"},
      {"localhost.example", true, {}, {{"localhost.example", {{"127.0.0.1", 15}}}}, "none"},
      {"own.example", true, {}, {{"own.example", {{"192.168.1.5", 15}}}}, "none"},
      {"direct.example",
       true,
       {{"direct.example", '1'}},
       {{"direct.example", {{"127.0.0.2", 15}}}},
       "none"},
      // Refused when resolved, not handed to the tunnel.
      {"foreign-but-local.example",
       true,
       {},
       {{"foreign-but-local.example", {{"127.0.0.3", 0}}}},
       "none"},
      {"mixed.example",
       true,
       {},
       {{"mixed.example", {{"192.168.1.5", 15}, {"192.168.1.30", 15}}}},
       "direct",
       {"dial 192.168.1.30 5s"}},
      // No server: the system resolver's answer is checked before the dial.
      {"sys-loopback.example", false, {}, {{"sys-loopback.example", {{"127.0.0.1", 0}}}}, "none"},
      {"sys-own.example", false, {}, {{"sys-own.example", {{"2001:db8::5", 0}}}}, "none"},
      {"sys-mixed.example",
       false,
       {},
       {{"sys-mixed.example", {{"::1", 0}, {"192.168.1.30", 0}}}},
       "direct",
       {"dial 192.168.1.30 60s"}},
  };
  // Each row gets a fresh log capture, so the refusal check sees only that row's output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    LogCapture log;
    World w;
    w.server = c.server;
    w.rules = c.rules;
    w.dns = c.dns;
    proxy::Router router(w.Deps());
    ClientPair client(w.rt);
    // allowLocal false marks the client as remote. The peer string is what the refusal log names,
    // and own is left empty.
    proxy::RouteOptions remote{.allowLocal = false, .peer = "192.168.1.20:5000", .own = {}};
    auto up = w.Run(router.GetConnByHost(c.host, "80", nullptr, client.conn, remote));
    EXPECT_EQ(kindOf(up), c.result);
    Trace dialled;
    // Keeps only dials by our resolver and by the system resolver, because those are the calls
    // that would reach an address.
    for (const auto& t : w.trace) {
      if (t.rfind("dial ", 0) == 0 || t.rfind("system ", 0) == 0) dialled.push_back(t);
    }
    EXPECT_EQ(joined(dialled), joined(c.dialled));
    // Every refused row must log "proxy refused:" followed by the client's peer and an arrow.
    if (std::string(c.result) == "none") {
      EXPECT_NE(log.Text().find("proxy refused:192.168.1.20:5000 -> "), std::string::npos)
          << log.Text();
    }
  }
  // The same names from this machine are served.
  World w;
  // With default RouteOptions the same names, and the machine's own address, route direct. One
  // Router serves all three hosts in turn.
  w.dns = {{"localhost.example", {{"127.0.0.1", 15}}},
           {"own.example", {{"192.168.1.5", 15}}},
           {"192.168.1.5", {{"192.168.1.5", 15}}}};
  proxy::Router router(w.Deps());
  ClientPair client(w.rt);
  for (const char* host : {"localhost.example", "own.example", "192.168.1.5"}) {
    EXPECT_EQ(kindOf(w.Run(router.GetConnByHost(host, "80", nullptr, client.conn, {}))), "direct")
        << host;
  }
}

// ---- the first-bytes probe, with real loopback peers ----

struct Probe {
  // Declared first so it is constructed before router, whose initializer calls w.Deps().
  World w;
  proxy::Router router;
  ClientPair client;
  // The comma expression sets the peer behaviour and the DNS answer before w.Deps() is called.
  // probe.example resolves to one class 0 address, which forces the probe path.
  explicit Probe(Peer peer, proxy::RouteTimes times = {})
      : router((w.behaviour = {{"203.0.113.50", peer}},
                w.dns = {{"probe.example", {{"203.0.113.50", 0}}}}, w.Deps()),
               times),
        client(w.rt) {}
  std::optional<proxy::Upstream> Route() {
    return w.Run(router.GetConnByHost("probe.example", "443", nullptr, client.conn, {}));
  }
  // Counts the learn entries for probe.example, which show whether a failed probe taught the
  // route.
  int learnedCount() {
    int n = 0;
    for (const auto& t : w.trace) n += t == "learn 2probe.example";
    return n;
  }
};

// Short peek and first-bytes windows keep the probe tests fast. The 150 ms sleep in a later test
// spans three of these 50 ms peeks.
proxy::RouteTimes quick() {
  proxy::RouteTimes t;
  t.clientPeek = std::chrono::milliseconds(50);
  t.firstBytes = std::chrono::milliseconds(300);
  return t;
}

TEST(Probe, GreetingServerStaysDirect) {
  Probe p(Peer::greet, quick());
  auto up = p.Route();
  ASSERT_EQ(kindOf(up), "direct");
  // The probe delivered the first two bytes; the rest follows on the connection.
  char got[2];
  // Reads exactly the two bytes the probe took from the server and handed on to the client end.
  asio::read(p.client.app, asio::buffer(got));
  EXPECT_EQ(std::string(got, 2), "22");
  EXPECT_EQ(p.learnedCount(), 0);
  up->conn->Close();
}

TEST(Probe, SilentServerGoesToTunnelWithTheClientsBytes) {
  LogCapture log;
  Probe p(Peer::silent, quick());
  // Bytes written and given 20 ms to arrive before routing, so the probe can read them from the
  // client.
  asio::write(p.client.app, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
  std::this_thread::sleep_for(20ms);
  auto up = p.Route();
  ASSERT_EQ(kindOf(up), "tunnel");
  // The silent server timed out on first bytes, so the client's bytes are replayed into the
  // tunnel, and the route is learned once.
  EXPECT_EQ(p.w.lastTunnel->Written(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(p.learnedCount(), 1);
  EXPECT_NE(log.Text().find("probe.example read first:i/o timeout"), std::string::npos)
      << log.Text();
}

TEST(Probe, OneByteReachesTheClientExactly) {
  Probe p(Peer::oneByte, quick());
  asio::write(p.client.app, asio::buffer(std::string("hi")));
  std::this_thread::sleep_for(20ms);
  auto up = p.Route();
  ASSERT_EQ(kindOf(up), "direct");
  // Non-blocking after a 50 ms wait, so read_some returns what has arrived instead of waiting for
  // more. That proves exactly one byte reached the client, with nothing extra.
  p.client.app.non_blocking(true);
  std::this_thread::sleep_for(50ms);
  char got[8];
  boost::system::error_code ec;
  auto n = p.client.app.read_some(asio::buffer(got), ec);
  EXPECT_EQ(std::string(got, n), "X");
  // The server received the client's bytes intact, even though the probe read them first.
  EXPECT_EQ(p.w.peers.Received(Peer::oneByte), "hi");
  up->conn->Close();
}

// A client that speaks only after the peek still reaches a server that waits
// for it, which then answers within the second: the route stays direct and
// nothing is learned.
TEST(Probe, ClientSlowerThanThePeekStillReachesTheServer) {
  Probe p(Peer::oneByte, quick());
  // Writes only after three peeks have passed, so the probe must still forward late client bytes
  // to the waiting server.
  std::thread late([&] {
    std::this_thread::sleep_for(150ms);  // three peeks
    asio::write(p.client.app, asio::buffer(std::string("late")));
  });
  auto up = p.Route();
  // Joined before the checks so the late write has finished in every outcome.
  late.join();
  ASSERT_EQ(kindOf(up), "direct");
  char got[1];
  asio::read(p.client.app, asio::buffer(got));
  EXPECT_EQ(got[0], 'X');
  EXPECT_EQ(p.w.peers.Received(Peer::oneByte), "late");
  EXPECT_EQ(p.learnedCount(), 0);
  up->conn->Close();
}

TEST(Probe, ResetAfterTheClientsBytesGoesToTunnel) {
  // The server resets after it has received the client's bytes. The probe treats that like a
  // failure: the tunnel receives the same bytes and the route is learned.
  Probe p(Peer::resetAfterBytes, quick());
  asio::write(p.client.app, asio::buffer(std::string("hello")));
  std::this_thread::sleep_for(20ms);
  auto up = p.Route();
  ASSERT_EQ(kindOf(up), "tunnel");
  EXPECT_EQ(p.w.lastTunnel->Written(), "hello");
  EXPECT_EQ(p.learnedCount(), 1);
}

// The probe reads at most one relay buffer of what the client sent; the rest
// stays in the connection for the relay.
TEST(Probe, ClientReadIsBoundedToOneBuffer) {
  Probe p(Peer::silent, quick());
  // Filled with a repeating a to z pattern, so a wrong offset or reordering shows up in the
  // substring comparisons.
  std::string sent(200000, 'a');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  // Written on its own thread, because a write this large can block until the router side reads.
  std::thread writer([&] { asio::write(p.client.app, asio::buffer(sent)); });
  std::this_thread::sleep_for(50ms);
  auto up = p.Route();
  ASSERT_EQ(kindOf(up), "tunnel");
  auto early = p.w.lastTunnel->Written();
  // Only one buffer of 65500 bytes is taken into the tunnel. The remainder must still be unread on
  // the client connection.
  EXPECT_EQ(early.size(), 65500u);
  EXPECT_EQ(early, sent.substr(0, 65500));
  std::string rest(sent.size() - early.size(), '\0');
  // Reads the rest from the router-side connection until it is full or an error occurs, checking
  // that no bytes were lost or reordered.
  auto w = p.w.Run([&]() -> asio::awaitable<std::size_t> {
    std::size_t got = 0;
    while (got < rest.size()) {
      auto r = co_await p.client.conn->Read(asio::buffer(rest.data() + got, rest.size() - got));
      got += r.n;
      if (r.ec) break;
    }
    co_return got;
  }());
  writer.join();
  EXPECT_EQ(w, rest.size());
  EXPECT_EQ(rest, sent.substr(65500));
}

}  // namespace
