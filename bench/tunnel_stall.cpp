// One stream's download through a tunnel session, alone and beside a stream
// of the same session whose application never reads, over the reference
// tunnel server (plain, kind "8") on loopback. Run by tunnel_stall.sh, which
// starts the server with the two destinations mapped:
//   flood.bench:1   -> 127.0.0.1:FLOOD_PORT   sends as fast as it can
//   trickle.bench:1 -> 127.0.0.1:TRICKLE_PORT sends 64 KiB every 62.5 ms
// Cases per round, in turn: "alone"; "stalled" (a trickling stream nobody
// reads, which stays open for the whole run: its data waits in its queue);
// "flood" (a flooding stream nobody reads, which fills its queue and is
// reset). Every round is one JSON line; then the medians and the ratios
// against "alone".
//   tunnel_stall SERVER_ADDR FLOOD_PORT TRICKLE_PORT [ROUNDS [SECONDS]]
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "core/tcp_conn.h"
#include "dialer/dialer.h"
#include "tunnel/registry.h"
#include "tunnel/tunnel.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

template <typename T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(core::Runtime::Get().NewStrand(), std::move(task), asio::use_future).get();
}

// A destination: each connection waits for one byte, then sends, either as
// fast as it can or 64 KiB every 62.5 ms, until the connection fails.
void serveSource(unsigned short port, bool trickle) {
  std::thread([port, trickle] {
    asio::io_context io;
    tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), port});
    for (;;) {
      auto s = std::make_shared<tcp::socket>(io);
      acc.accept(*s);
      std::thread([s, trickle] {
        boost::system::error_code ec;
        char go;
        asio::read(*s, asio::buffer(&go, 1), ec);
        std::vector<char> block(65536, 'x');
        while (!ec) {
          asio::write(*s, asio::buffer(block), ec);
          if (trickle) std::this_thread::sleep_for(62500us);
        }
      }).detach();
    }
  }).detach();
}

// The application's end (`app`, blocking) and the client's (`local`).
struct AppLink {
  asio::io_context plain;
  tcp::socket app{plain};
  std::shared_ptr<core::TcpConn> local;
  explicit AppLink(bool smallBuffers) {
    tcp::acceptor acc(plain, {asio::ip::address_v4::loopback(), 0});
    app.open(tcp::v4());
    if (smallBuffers) app.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    app.connect(acc.local_endpoint());
    tcp::socket accepted(plain);
    acc.accept(accepted);
    if (smallBuffers) accepted.set_option(asio::socket_base::send_buffer_size(16 * 1024));
    tcp::socket inner(core::Runtime::Get().Io());
    inner.assign(tcp::v4(), accepted.release());
    local = core::TcpConn::Make(std::move(inner));
  }
};

tunnel::Opener plainOpener() {
  return [](std::string addr, std::string, std::string) -> asio::awaitable<tunnel::ConnResult> {
    auto [ec, c] = co_await dialer::DialTcpByAddr(core::Context::Background(), addr, 2s);
    co_return tunnel::ConnResult{ec, c};
  };
}

struct Result {
  double gbps = 0;
  bool sameSession = true;
  bool stalledReset = false;
};

// Opens the stalled stream (if any) and then the measured one on the same
// session; reads the measured one for `seconds`.
Result measure(const std::string& server, const char* stalledDest, double seconds) {
  tunnel::Tunnel tun(tunnel::TunnelTimes{}, plainOpener());
  tun.SetCurrent(tunnel::CdnInfo{"b", "bench", "http://" + server, "tunnel.bench", "8"});
  tun.SetSessionQuery("b", "t");
  Result r;
  std::unique_ptr<AppLink> stalled;
  core::ConnPtr stalledStream;
  if (stalledDest) {
    stalled = std::make_unique<AppLink>(true);
    auto [ec, s] = run(tun.getProxyConnWs3(stalledDest, false, stalled->local));
    if (ec) {
      std::fprintf(stderr, "tunnel_stall: open %s: %s\n", stalledDest, ec.message().c_str());
      std::exit(1);
    }
    stalledStream = s;
  }
  AppLink reader(false);
  auto [ec, s] = run(tun.getProxyConnWs3("flood.bench:1", false, reader.local));
  if (ec) {
    std::fprintf(stderr, "tunnel_stall: open flood.bench:1: %s\n", ec.message().c_str());
    std::exit(1);
  }
  if (stalledStream) {
    r.sameSession = static_cast<tunnel::localConn*>(stalledStream.get())->ws ==
                    static_cast<tunnel::localConn*>(s.get())->ws;
    run(stalledStream->Write(asio::buffer("g", 1)));
  }
  run(s->Write(asio::buffer("g", 1)));
  std::vector<char> buf(1 << 20);
  std::uint64_t bytes = 0;
  boost::system::error_code rec;
  const auto t0 = std::chrono::steady_clock::now();
  const auto until = t0 + std::chrono::duration<double>(seconds);
  while (!rec && std::chrono::steady_clock::now() < until) {
    bytes += reader.app.read_some(asio::buffer(buf), rec);
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.gbps = double(bytes) * 8 / took / 1e9;
  if (stalledStream)
    r.stalledReset = static_cast<tunnel::localConn*>(stalledStream.get())->closed();
  s->Close();
  if (stalledStream) stalledStream->Close();
  tun.CloseAll();
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: tunnel_stall SERVER_ADDR FLOOD_PORT TRICKLE_PORT [ROUNDS [SECONDS]]\n");
    return 2;
  }
  const std::string server = argv[1];
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  const double seconds = argc > 5 ? std::atof(argv[5]) : 3;
  serveSource(static_cast<unsigned short>(std::atoi(argv[2])), false);
  serveSource(static_cast<unsigned short>(std::atoi(argv[3])), true);
  std::this_thread::sleep_for(100ms);
  struct Case {
    const char* name;
    const char* stalled;
  };
  const Case cases[] = {
      {"alone", nullptr}, {"stalled", "trickle.bench:1"}, {"flood", "flood.bench:1"}};
  std::map<std::string, std::vector<double>> all;
  for (int round = 0; round < rounds; ++round) {
    // The cases in a different order each round: the machine's load drifts.
    for (int k = 0; k < 3; ++k) {
      const Case& c = cases[(k + round) % 3];
      Result r = measure(server, c.stalled, seconds);
      all[c.name].push_back(r.gbps);
      std::printf(
          "{\"round\":%d,\"case\":\"%s\",\"gbit_s\":%.3f,\"same_session\":%s,\"stalled_reset\":%s}"
          "\n",
          round, c.name, r.gbps, r.sameSession ? "true" : "false",
          c.stalled ? (r.stalledReset ? "true" : "false") : "null");
      std::fflush(stdout);
    }
  }
  const double alone = median(all["alone"]);
  std::printf("median Gbit/s: alone %.3f, stalled %.3f, flood %.3f\n", alone,
              median(all["stalled"]), median(all["flood"]));
  std::printf("ratio stalled/alone %.2f, flood/alone %.2f (target >= 0.9)\n",
              alone > 0 ? median(all["stalled"]) / alone : 0,
              alone > 0 ? median(all["flood"]) / alone : 0);
  std::fflush(stdout);
  std::_Exit(0);
}
