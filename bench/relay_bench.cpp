// Throughput of the relay pair between two loopback TCP connections, against
// a plain kernel copy of the same path (read/write loop and splice) in the
// same run.
//
//   producer ──A→B── [copier] ──C→D── consumer
//
// The copier is Local2Remote/Remote2Local over TcpConn, or the baseline.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "core/runtime.h"
#include "core/tcp_conn.h"
#include "util/relay.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t kChunk = 1 << 20;

struct Link {
  tcp::socket outer;  // producer or consumer end (blocking)
  tcp::socket inner;  // the copier's end
};

Link makeLink(asio::io_context& outerIo, asio::io_context& innerIo) {
  tcp::acceptor acc(outerIo, {asio::ip::address_v4::loopback(), 0});
  tcp::socket outer(outerIo);
  outer.connect(acc.local_endpoint());
  tcp::socket accepted(outerIo);
  acc.accept(accepted);
  tcp::socket inner(innerIo);
  inner.assign(tcp::v4(), accepted.release());
  return {std::move(outer), std::move(inner)};
}

// Pushes bytes in at A and takes them out at D; reports bytes per second.
void pump(benchmark::State& state, tcp::socket& a, tcp::socket& d) {
  std::vector<char> out(kChunk, 'x'), in(kChunk);
  for (auto _ : state) {
    std::thread reader([&] { asio::read(d, asio::buffer(in)); });
    asio::write(a, asio::buffer(out));
    reader.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
}

// Ends the relay the way its peers would, by closing the outer ends, so
// that it finishes before its counters and the runtime go.
void endRelay(Link& src, Link& dst) {
  boost::system::error_code ignored;
  src.outer.close(ignored);
  dst.outer.close(ignored);
}

// Argument 1: the relay counts its bytes (the connections view's counters),
// 0: it counts nothing. Run with --benchmark_repetitions to compare the two
// in alternating rounds.
void BM_RelayPair(benchmark::State& state) {
  core::Runtime rt(2);
  asio::io_context plain;
  auto src = makeLink(plain, rt.Io());
  auto dst = makeLink(plain, rt.Io());
  auto local = core::TcpConn::Make(std::move(src.inner));
  auto remote = core::TcpConn::Make(std::move(dst.inner));
  util::RelayCounters counters;
  util::RelayTimes times{.idle = std::chrono::seconds(3600),
                         .closeWait = std::chrono::milliseconds(1),
                         .counters = state.range(0) ? &counters : nullptr};
  auto up =
      asio::co_spawn(rt.NewStrand(), util::Local2Remote(local, remote, times), asio::use_future);
  auto down =
      asio::co_spawn(rt.NewStrand(), util::Remote2Local(local, remote, times), asio::use_future);
  pump(state, src.outer, dst.outer);
  endRelay(src, dst);
  up.wait();
  down.wait();
}
BENCHMARK(BM_RelayPair)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The splice relay (a proxy port connection to a direct upstream), counted
// or not, as above.
void BM_RelayTcp(benchmark::State& state) {
  core::Runtime rt(2);
  asio::io_context plain;
  auto src = makeLink(plain, rt.Io());
  auto dst = makeLink(plain, rt.Io());
  auto local = core::TcpConn::Make(std::move(src.inner));
  auto remote = core::TcpConn::Make(std::move(dst.inner));
  util::RelayCounters counters;
  util::RelayTimes times{.idle = std::chrono::seconds(3600),
                         .closeWait = std::chrono::milliseconds(1),
                         .counters = state.range(0) ? &counters : nullptr};
  auto relay =
      asio::co_spawn(rt.NewStrand(), util::RelayTcp(local, remote, times), asio::use_future);
  pump(state, src.outer, dst.outer);
  endRelay(src, dst);
  relay.wait();
}
BENCHMARK(BM_RelayTcp)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KernelReadWrite(benchmark::State& state) {
  asio::io_context plain;
  auto src = makeLink(plain, plain);
  auto dst = makeLink(plain, plain);
  int in = src.inner.native_handle(), out = dst.inner.native_handle();
  std::thread copier([in, out] {
    std::vector<char> buf(65500);
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
        if (w <= 0) return;
        off += w;
      }
    }
  });
  pump(state, src.outer, dst.outer);
  ::shutdown(in, SHUT_RDWR);
  copier.join();
}
BENCHMARK(BM_KernelReadWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KernelSplice(benchmark::State& state) {
  asio::io_context plain;
  auto src = makeLink(plain, plain);
  auto dst = makeLink(plain, plain);
  int in = src.inner.native_handle(), out = dst.inner.native_handle();
  std::thread copier([in, out] {
    int p[2];
    if (::pipe(p) != 0) return;
    for (;;) {
      ssize_t n = ::splice(in, nullptr, p[1], nullptr, 65536, SPLICE_F_MOVE);
      if (n <= 0) break;
      while (n > 0) {
        ssize_t w =
            ::splice(p[0], nullptr, out, nullptr, static_cast<std::size_t>(n), SPLICE_F_MOVE);
        if (w <= 0) return;
        n -= w;
      }
    }
    ::close(p[0]);
    ::close(p[1]);
  });
  pump(state, src.outer, dst.outer);
  ::shutdown(in, SHUT_RDWR);
  copier.join();
}
BENCHMARK(BM_KernelSplice)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
