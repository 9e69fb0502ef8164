// The HTTP proxy's head parser alone, in rounds: a 60 KB request head fed a
// byte at a time against the same head at once, and against parsing the
// whole head received so far on every byte (what the listener did before
// the parser kept its place). CPU time of this thread; every round printed
// as one JSON line, then the medians.
//   http_head_parse [ROUNDS]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "proxy/request.h"

namespace {

double cpuSeconds(const std::function<void()>& work) {
  timespec a{}, b{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  work();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  return double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9;
}

std::string sixtyKbHead() {
  std::string h = "GET http://example.org/ HTTP/1.1\r\nHost: example.org\r\n";
  for (int i = 0; h.size() < 60 * 1024 - 1100; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "X-Fill-%04d: ", i);
    h += name + std::string(1000, 'a') + "\r\n";
  }
  return h + "\r\n";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string head = sixtyKbHead();
  bool ok = true;
  auto expectOk = [&ok](const proxy::HttpProxyRequest& r) {
    ok = ok && r.status == proxy::ParseStatus::ok;
  };
  std::vector<double> bytewiseRatio, rescanRatio;
  for (int round = 1; round <= rounds; ++round) {
    constexpr int kOnce = 200;
    double once = cpuSeconds([&] {
                    for (int i = 0; i < kOnce; ++i) {
                      proxy::HttpHeadParser p;
                      expectOk(p.Put(head));
                    }
                  }) /
                  kOnce;
    double bytewise = cpuSeconds([&] {
      proxy::HttpHeadParser p;
      proxy::HttpProxyRequest r;
      for (char c : head) r = p.Put(std::string_view(&c, 1));
      expectOk(r);
    });
    double rescan = cpuSeconds([&] {
      std::string received;
      proxy::HttpProxyRequest r;
      for (char c : head) {
        received += c;
        r = proxy::ParseHttpProxyRequest(received);
      }
      expectOk(r);
    });
    bytewiseRatio.push_back(bytewise / once);
    rescanRatio.push_back(rescan / bytewise);
    std::printf(
        "{\"round\":%d,\"head_bytes\":%zu,\"at_once_us\":%.1f,\"bytewise_us\":%.1f,"
        "\"rescan_ms\":%.1f,\"bytewise_over_at_once\":%.2f,\"rescan_over_bytewise\":%.0f}\n",
        round, head.size(), once * 1e6, bytewise * 1e6, rescan * 1e3, bytewise / once,
        rescan / bytewise);
    std::fflush(stdout);
  }
  std::printf("{\"median_bytewise_over_at_once\":%.2f,\"median_rescan_over_bytewise\":%.0f}\n",
              median(bytewiseRatio), median(rescanRatio));
  if (!ok) {
    std::printf("{\"error\":\"a head did not parse\"}\n");
    return 1;
  }
  return 0;
}
