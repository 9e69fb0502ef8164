// vxdiag dns and resolve: their JSON lines, against a real server.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/test_dir.h"
#include "dns_peer.h"
#include "util/json_file.h"

namespace {

// Adds 2>/dev/null so only stdout is compared, and returns the exit code taken from pclose's
// status.
std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return {WEXITSTATUS(status), out};
}

TEST(VxdiagDns, QueryAndResolveLines) {
  UnboundPeer peer;
  ASSERT_TRUE(peer.ok());
  // VX_BINARY_DIR is set at build time and points at the built vxdiag.
  std::string vxdiag = std::string(VX_BINARY_DIR) + "/vxdiag";
  auto [rc, out] = run(vxdiag + " dns --via udp --server " + peer.server() + " a.test A");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "{\"answers\":[\"1.2.3.4\",\"1.2.3.5\"]}\n");

  std::tie(rc, out) = run(vxdiag + " dns --via carrier-pigeon --server x a.test A");
  EXPECT_EQ(rc, 1);
  // An unknown --via value exits with 1 and prints a JSON error line.
  EXPECT_EQ(out, "{\"ok\":false,\"error\":\"unknown transport: carrier-pigeon\"}\n");

  TestDir dir;
  // resolve prints the server list first, then one line per name. With a new data directory the
  // peer's addresses come out as class 0, and the private literal as class 15.
  std::tie(rc, out) = run(vxdiag + " resolve --data-dir " + dir.path() + " --server 2" +
                          peer.server() + " a.test 192.168.1.1");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "{\"dns_servers\":[\"2" + peer.server() + "\"]}\n" +
                     "{\"name\":\"a.test\",\"ips\":[{\"ip\":\"1.2.3.4\",\"class\":0},{\"ip\":\"1.2."
                     "3.5\",\"class\":0}],"
                     "\"min\":0,\"max\":0}\n"
                     "{\"name\":\"192.168.1.1\",\"ips\":[{\"ip\":\"192.168.1.1\",\"class\":15}],"
                     "\"min\":15,\"max\":15}\n");
}

}  // namespace
