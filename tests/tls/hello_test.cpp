// The ClientHello each preset and custom specification really puts on the
// wire, read back by a listener and compared field by field with what the
// specification asks. Where the engine cannot follow the specification, the
// difference must be one of the engine limits listed in hello_spec.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/context.h"
#include "dialer/dialer.h"
#include "test_util.h"
#include "tls/client_hello.h"
#include "tls/error.h"
#include "tls/hello_spec.h"
#include "tls/methods.h"
#include "tls/tls_conn.h"

namespace {

using namespace tlsconn;
using namespace std::chrono_literals;
using tlstest::Listener;
using tlstest::run;

struct Captured {
  HandshakeResult result;
  std::vector<std::uint8_t> wire;
};

// One handshake with `spec` against a listener that keeps the ClientHello.
Captured capture(ClientHelloSpec spec, const std::string& name = "hello.example.test") {
  Listener l(Listener::Mode::capture);
  auto task = [&]() -> boost::asio::awaitable<HandshakeResult> {
    auto [ec, raw] = co_await dialer::DialTcpByAddr(core::Context::Background(), l.Addr(), 2s);
    if (ec) co_return HandshakeResult{ec, nullptr, {}};
    HandshakeConfig cfg{name, std::move(spec), ""};
    co_return co_await TlsConn::Handshake(
        core::Context::WithTimeout(core::Context::Background(), 5s), raw, cfg);
  };
  Captured c;
  c.result = run(task());
  c.wire = l.Bytes();
  return c;
}

// GREASE placeholders of the specification match any GREASE value.
bool sameWithGrease(const std::vector<std::uint16_t>& want, const std::vector<std::uint16_t>& got) {
  if (want.size() != got.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == kGrease ? !IsGrease(got[i]) : want[i] != got[i]) return false;
  }
  return true;
}

std::string hex(const std::vector<std::uint16_t>& v) {
  std::string s;
  char b[8];
  for (auto x : v) {
    std::snprintf(b, sizeof b, "%04x ", x);
    s += b;
  }
  return s;
}

// The specification as this engine can offer it: the documented limits
// applied, nothing else.
struct Expected {
  std::vector<std::uint16_t> ciphers, groups, extensions;
  std::uint16_t keyShare = 0;
};

Expected expected(const ClientHelloSpec& s) {
  Expected e;
  bool tls13 = false;
  for (auto c : s.CipherSuites) {
    if ((c >> 8) == 0x13) tls13 = true;
  }
  if (!s.CipherSuites.empty() && s.CipherSuites.front() == kGrease) e.ciphers.push_back(kGrease);
  if (tls13) e.ciphers.insert(e.ciphers.end(), {0x1301, 0x1302, 0x1303});
  for (auto c : s.CipherSuites) {
    if (c != kGrease && (c >> 8) != 0x13 && !CipherUnsupported(c)) e.ciphers.push_back(c);
  }
  for (auto g : s.SupportedGroups) {
    if (!GroupUnsupported(g)) e.groups.push_back(g);
  }
  for (auto g : e.groups) {
    if (g != kGrease) {
      e.keyShare = g;
      break;
    }
  }
  for (auto x : s.Extensions) {
    if (!ExtensionUnsupported(x) && x != ext::kPadding) e.extensions.push_back(x);
  }
  return e;
}

void compare(const ClientHelloSpec& spec, const Captured& c, const std::string& name) {
  SCOPED_TRACE(spec.Name);
  ASSERT_FALSE(c.wire.empty()) << "nothing reached the listener";
  // What the engine reports as sent is what the listener got.
  EXPECT_EQ(c.result.clientHello, c.wire);
  auto parsed = ParseClientHello(c.wire);
  ASSERT_EQ(parsed.Status, ParseStatus::ok);
  const auto& h = parsed.Hello;
  auto e = expected(spec);

  EXPECT_EQ(h.LegacyVersion, 0x0303);
  EXPECT_EQ(h.SessionIdLength, 32u);
  EXPECT_TRUE(sameWithGrease(e.ciphers, h.CipherSuites))
      << "cipher suites: " << hex(h.CipherSuites);
  EXPECT_EQ(h.CompressionMethods, spec.CompressionMethods);

  // Extensions: the same set; the same order unless shuffled or fixed by the
  // engine (Firefox's order, see kEngineLimits); padding only where allowed.
  std::vector<std::uint16_t> got;
  for (auto t : h.ExtensionTypes()) {
    if (t == ext::kPadding) {
      // The engine pads a ClientHello of 256 to 511 bytes to 512, asked or
      // not (see kEngineLimits).
      EXPECT_EQ(c.wire.size(), 5u + 512u) << "padding outside the engine's rule";
      continue;
    }
    got.push_back(IsGrease(t) ? kGrease : t);
  }
  auto sortedWant = e.extensions, sortedGot = got;
  std::sort(sortedWant.begin(), sortedWant.end());
  std::sort(sortedGot.begin(), sortedGot.end());
  EXPECT_EQ(sortedWant, sortedGot) << "extensions: " << hex(h.ExtensionTypes());
  bool engineOrder = spec.Extensions.front() != kGrease;  // Firefox-like: no GREASE at all
  if (!spec.ShuffleExtensions && !engineOrder) {
    EXPECT_EQ(e.extensions, got) << "extension order: " << hex(h.ExtensionTypes());
  }
  if (spec.Extensions.front() == kGrease) {
    EXPECT_EQ(got.front(), kGrease);
    EXPECT_EQ(got.back(), kGrease);
  }

  EXPECT_EQ(h.ServerName, std::optional<std::string>(name));
  EXPECT_TRUE(sameWithGrease(e.groups, h.SupportedGroups)) << "groups: " << hex(h.SupportedGroups);
  std::vector<std::uint16_t> shares;
  for (const auto& k : h.KeyShares) shares.push_back(k.Group);
  std::vector<std::uint16_t> wantShares;
  if (spec.KeyShares.front() == kGrease) wantShares.push_back(kGrease);
  wantShares.push_back(e.keyShare);
  EXPECT_TRUE(sameWithGrease(wantShares, shares)) << "key shares: " << hex(shares);
  for (const auto& k : h.KeyShares) EXPECT_EQ(k.Length, IsGrease(k.Group) ? 1u : 32u);
  EXPECT_EQ(h.PointFormats, spec.PointFormats);
  EXPECT_EQ(h.Alpn, spec.Alpn);
  EXPECT_EQ(h.ApplicationSettings, spec.ApplicationSettings);
  EXPECT_EQ(h.SignatureAlgorithms, spec.SignatureAlgorithms);
  EXPECT_TRUE(sameWithGrease(spec.SupportedVersions, h.SupportedVersions))
      << "versions: " << hex(h.SupportedVersions);
  EXPECT_EQ(h.PskModes, spec.PskModes);
  EXPECT_EQ(h.CertCompression, spec.CertCompression);
  if (!spec.EchSuites.empty()) {
    ASSERT_TRUE(h.EchSuite.has_value());
    EXPECT_NE(std::find(spec.EchSuites.begin(), spec.EchSuites.end(), *h.EchSuite),
              spec.EchSuites.end());
    EXPECT_GT(h.EchPayloadLength, 0u);
  }
  auto status = h.Find(ext::kStatusRequest);
  if (status != nullptr) {
    EXPECT_EQ(status->Data, (std::vector<std::uint8_t>{1, 0, 0, 0, 0}));
  }
  auto reneg = h.Find(ext::kRenegotiationInfo);
  if (reneg != nullptr) {
    EXPECT_EQ(reneg->Data, std::vector<std::uint8_t>{0});
  }
}

TEST(ClientHello, EveryPresetAndSpecificationIsOfferedAsSpecified) {
  for (std::size_t row = 0; row < kPresets.size(); ++row) {
    auto spec = PresetSpec(row);
    compare(spec, capture(spec), "hello.example.test");
  }
  for (auto build : kCustomSpecs) {
    auto spec = build();
    compare(spec, capture(spec), "hello.example.test");
  }
}

TEST(ClientHello, AnAddressIsVerifiedButNotSentAsServerName) {
  auto c = capture(ChromeLikeSpec(), "127.0.0.1");
  auto parsed = ParseClientHello(c.wire);
  ASSERT_EQ(parsed.Status, ParseStatus::ok);
  EXPECT_FALSE(parsed.Hello.ServerName.has_value());
  EXPECT_EQ(parsed.Hello.Find(ext::kServerName), nullptr);
}

TEST(ClientHello, ChromeLikeOrderChangesPerHandshakeWithGreaseAtBothEnds) {
  std::set<std::vector<std::uint16_t>> orders;
  for (int i = 0; i < 4; ++i) {
    auto c = capture(ChromeLikeSpec());
    auto parsed = ParseClientHello(c.wire);
    ASSERT_EQ(parsed.Status, ParseStatus::ok);
    auto types = parsed.Hello.ExtensionTypes();
    if (!types.empty() && types.back() == ext::kPadding) types.pop_back();
    ASSERT_GE(types.size(), 3u);
    EXPECT_TRUE(IsGrease(types.front()));
    EXPECT_TRUE(IsGrease(types.back()));
    types.front() = types.back() = kGrease;
    orders.insert(types);
  }
  // 15 movable extensions: four equal orders in a row would be a fault.
  EXPECT_GT(orders.size(), 1u);
}

TEST(ClientHello, BuildersReturnNewValues) {
  auto a = ChromeLikeSpec();
  a.Alpn.push_back("h2");
  EXPECT_EQ(ChromeLikeSpec().Alpn, std::vector<std::string>{"http/1.1"});
}

TEST(ClientHello, SpecificationsTheEngineCannotApplyFail) {
  struct Case {
    const char* what;
    void (*edit)(ClientHelloSpec&);
  } cases[] = {
      {"unknown cipher suite", [](ClientHelloSpec& s) { s.CipherSuites.push_back(0x00ff); }},
      {"unknown extension", [](ClientHelloSpec& s) { s.Extensions.push_back(0x1234); }},
      {"unknown group", [](ClientHelloSpec& s) { s.SupportedGroups = {0x0042}; }},
      {"compression",
       [](ClientHelloSpec& s) {
         s.CompressionMethods = {1, 0};
       }},
      {"unknown certificate compression", [](ClientHelloSpec& s) { s.CertCompression = {3}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto spec = ChromeLikeSpec();
    c.edit(spec);
    auto r = capture(spec);
    EXPECT_EQ(r.result.ec, make_error_code(Errc::bad_spec)) << r.result.ec.message();
    EXPECT_TRUE(r.result.clientHello.empty());
  }
}

TEST(ClientHelloParser, MalformedAndShortInput) {
  auto good = capture(PresetSpec(4)).wire;
  ASSERT_EQ(ParseClientHello(good).Status, ParseStatus::ok);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    ParseStatus want;
  };
  std::vector<Case> cases = {
      {"empty", {}, ParseStatus::need_more},
      {"record header only", {good.begin(), good.begin() + 5}, ParseStatus::need_more},
      {"cut in the middle", {good.begin(), good.begin() + good.size() / 2}, ParseStatus::need_more},
      {"application data record", {23, 3, 3, 0, 1, 0}, ParseStatus::malformed},
      {"not a ClientHello", {22, 3, 1, 0, 4, 2, 0, 0, 0}, ParseStatus::malformed},
  };
  auto bad = good;
  bad[5 + 4 + 2 + 32 + 1 + 32 + 1] ^= 0x40;  // cipher list length
  cases.push_back({"inner length wrong", bad, ParseStatus::malformed});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ParseClientHello(c.bytes).Status, c.want);
  }
}

}  // namespace
