#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/tun.h"

namespace {

// Run by resolved-dns-test.sh, which starts the bus and the stand-in.
std::string bus() {
  const char* v = std::getenv("VX_TEST_BUS");
  return v ? v : "";
}

std::string calls() {
  std::ifstream in(std::getenv("VX_TEST_CALLS"));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ResolvedDns, NobodyServesTheName) {
  if (bus().empty()) GTEST_SKIP() << "run by resolved-dns-test.sh";
  auto ec = platform::SetInterfaceDnsOn(bus(), 7, "8.8.8.8");
  EXPECT_EQ(ec, std::errc::io_error) << ec.message();
  EXPECT_FALSE(platform::IsPermissionError(ec));
}

TEST(ResolvedDns, SetLinkDnsFromThisProcess) {
  if (bus().empty()) GTEST_SKIP() << "run by resolved-dns-test.sh";
  EXPECT_FALSE(platform::SetInterfaceDnsOn(bus(), 7, "8.8.8.8"));
  EXPECT_FALSE(platform::SetInterfaceDnsOn(bus(), 12, "2001:db8::53"));
  // Each link gets its server and the routing domain "~.", so that resolved
  // sends every name there; the revert hands the link back.
  EXPECT_FALSE(platform::RevertInterfaceDnsOn(bus(), 7));
  const std::string set =
      "7 2 8.8.8.8\n7 domains ~.\n12 10 2001:db8::53\n12 domains ~.\n7 revert\n";
  EXPECT_EQ(calls(), set);

  // A refusal is the missing privilege, and tells the user so, for the
  // server and for the domain alike.
  for (int refused : {99, 98}) {
    auto ec = platform::SetInterfaceDnsOn(bus(), refused, "8.8.8.8");
    EXPECT_TRUE(platform::IsPermissionError(ec)) << refused << ": " << ec.message();
  }
  EXPECT_TRUE(platform::IsPermissionError(platform::RevertInterfaceDnsOn(bus(), 99)));

  struct Case {
    const char* server;
    int ifindex;
  } bad[] = {{"", 7}, {"8.8.8", 7}, {"dns.example", 7}, {"8.8.8.8", 0}, {"8.8.8.8", -1}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(platform::SetInterfaceDnsOn(bus(), c.ifindex, c.server), std::errc::invalid_argument);
  }
  EXPECT_EQ(platform::RevertInterfaceDnsOn(bus(), 0), std::errc::invalid_argument);
  EXPECT_EQ(calls(), set + "98 2 8.8.8.8\n");
}

}  // namespace
