// The TLS engine against openssl s_server on loopback: handshakes per second
// and bulk download throughput, next to a plain blocking BoringSSL client and
// `openssl s_time` in the same run. All clients talk to the same server, so
// the ratios compare the clients, not the server.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/runtime.h"
#include "dialer/dialer.h"
#include "tls/methods.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Size of the file served at /big: startServer writes it as 32 chunks of 1 MiB, and the bulk
// benchmarks call any session that reads fewer bytes than this a short download.
constexpr std::size_t kBulkBytes = 32 * 1024 * 1024;
// Passed to make-ca as the server name, and sent by both clients when they connect; the plain
// client also sets it as the host the certificate must match.
constexpr const char* kName = "bench.sandbox.test";

std::string gDir;
int gPort = 0;
pid_t gServer = -1;
// Each benchmark stores its rate here and main reads it; main uses operator[], so a benchmark that
// did not run shows as 0, and every ratio is guarded on a nonzero divisor.
std::map<std::string, double> gRates;  // benchmark name -> units per second

template <typename T>
T run(asio::awaitable<T> task) {
  // Spawns the coroutine on a fresh strand and blocks the calling thread on the future until it
  // finishes; get() rethrows any exception the coroutine throws.
  return asio::co_spawn(core::Runtime::Get().NewStrand(), std::move(task), asio::use_future).get();
}

int freePort() {
  // Binds loopback port 0 so the kernel picks a free port, reads the chosen number back with
  // getsockname, then closes the socket so s_server can bind it.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Returns a connected descriptor that the caller must close, or -1 if nothing is listening yet.
int connectLoopback() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(gPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

bool startServer() {
  // The process id in the directory name keeps parallel runs from sharing certificates and files.
  gDir = (std::filesystem::temp_directory_path() / ("vx-tls-bench-" + std::to_string(::getpid())))
             .string();
  std::filesystem::create_directories(gDir);
  std::string cmd = std::string(VX_SOURCE_DIR) + "/tests/sandbox/make-ca " + gDir + "/ca server " +
                    kName + " >/dev/null 2>&1";
  // make-ca's output is discarded, so the only sign of failure is its nonzero exit status.
  if (std::system(cmd.c_str()) != 0) return false;
  {
    std::ofstream big(gDir + "/big", std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (std::size_t i = 0; i < kBulkBytes / chunk.size(); ++i) big << chunk;
  }
  gPort = freePort();
  gServer = ::fork();
  if (gServer == 0) {
    // The child changes into gDir, so the relative certificate paths resolve there and -WWW serves
    // files such as /big from it.
    if (::chdir(gDir.c_str()) != 0) _exit(1);
    std::string accept = "127.0.0.1:" + std::to_string(gPort);
    std::freopen("/dev/null", "w", stdout);
    ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", "ca/server.pem",
             "-key", "ca/server.key", "-WWW", "-quiet", "-naccept", "1000000",
             static_cast<char*>(nullptr));
    // Reached only when execlp fails.
    _exit(127);
  }
  // Polls up to 100 times, 50 ms apart (about 5 s), until a plain TCP connect succeeds; each probe
  // uses one of the server's accepts.
  for (int i = 0; i < 100; ++i) {
    int s = connectLoopback();
    if (s >= 0) {
      ::close(s);
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void stopServer() {
  // gServer stays -1 if the server was never forked, so stopServer is also safe to call after a
  // failed start.
  if (gServer > 0) {
    ::kill(gServer, SIGTERM);
    ::waitpid(gServer, nullptr, 0);
  }
  std::filesystem::remove_all(gDir);
}

tlsconn::Methods engine() {
  tlsconn::MethodsConfig cfg;
  cfg.CaFile = gDir + "/ca/ca.pem";
  return tlsconn::Methods(cfg);
}

// Returns 0 when the dial or the handshake fails, 1 for a handshake-only session, and in bulk mode
// every byte read, response header included, so a full download slightly exceeds kBulkBytes.
asio::awaitable<std::size_t> engineSession(tlsconn::Methods m, bool bulk) {
  auto [ec, raw] = co_await dialer::DialTcpByAddr(core::Context::Background(),
                                                  "127.0.0.1:" + std::to_string(gPort), 2s);
  if (ec) co_return 0;
  auto res = co_await m.HandshakeWith(core::Context::Background(), raw, kName, {true, 1, true});
  if (res.ec) co_return 0;
  std::size_t total = 1;
  if (bulk) {
    std::string req = "GET /big HTTP/1.0\r\n\r\n";
    co_await res.conn->Write(asio::buffer(req));
    std::vector<char> buf(64 * 1024);
    total = 0;
    for (;;) {
      auto r = co_await res.conn->Read(asio::buffer(buf));
      // Any read error ends the download, including the server closing the connection after the
      // HTTP/1.0 reply.
      if (r.ec) break;
      total += r.n;
    }
  }
  res.conn->Close();
  co_return total;
}

// A minimal blocking BoringSSL client with the same verification.
std::size_t plainSession(SSL_CTX* ctx, bool bulk) {
  int s = connectLoopback();
  if (s < 0) return 0;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, s);
  SSL_set_tlsext_host_name(ssl, kName);
  SSL_set1_host(ssl, kName);
  std::size_t total = 0;
  // SSL_connect returns 1 only on a completed, verified handshake; otherwise total stays 0 and the
  // session counts as failed.
  if (SSL_connect(ssl) == 1) {
    total = 1;
    if (bulk) {
      const char req[] = "GET /big HTTP/1.0\r\n\r\n";
      // sizeof req - 1 leaves out the terminating NUL.
      SSL_write(ssl, req, sizeof req - 1);
      std::vector<char> buf(64 * 1024);
      total = 0;
      for (;;) {
        int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
      }
    }
  }
  // Empties the thread's error queue, so errors from one session do not linger into the next.
  ERR_clear_error();
  SSL_free(ssl);
  ::close(s);
  return total;
}

// The caller owns the context and must free it; only the test CA is trusted and the peer must
// verify.
SSL_CTX* plainCtx() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  SSL_CTX_load_verify_locations(ctx, (gDir + "/ca/ca.pem").c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

void BM_HandshakeEngine(benchmark::State& state) {
  auto m = engine();
  std::size_t ok = 0;
  // The library calls this function several times while it picks an iteration count; each call
  // overwrites gRates, so the entry left is from the final, longest run.
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) ok += run(engineSession(m, false));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // One failed session makes ok fall short of the iteration count, e.g. 499 successes for 500
  // iterations.
  if (ok != static_cast<std::size_t>(state.iterations())) state.SkipWithError("handshake failed");
  // kIsRate divides the count by elapsed time, giving handshakes per second.
  state.counters["handshakes"] =
      benchmark::Counter(static_cast<double>(ok), benchmark::Counter::kIsRate);
  gRates["handshake_engine"] = static_cast<double>(ok) / secs;
}

void BM_HandshakePlainBoringSSL(benchmark::State& state) {
  SSL_CTX* ctx = plainCtx();
  std::size_t ok = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) ok += plainSession(ctx, false);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  SSL_CTX_free(ctx);
  if (ok != static_cast<std::size_t>(state.iterations())) state.SkipWithError("handshake failed");
  state.counters["handshakes"] =
      benchmark::Counter(static_cast<double>(ok), benchmark::Counter::kIsRate);
  gRates["handshake_plain"] = static_cast<double>(ok) / secs;
}

void BM_BulkEngine(benchmark::State& state) {
  auto m = engine();
  std::size_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) bytes += run(engineSession(m, true));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // Every iteration must bring at least kBulkBytes: three iterations need 3 × 33554432 = 100663296
  // bytes.
  if (bytes < kBulkBytes * static_cast<std::size_t>(state.iterations()))
    state.SkipWithError("short download");
  gRates["bulk_engine"] = static_cast<double>(bytes) / secs;
}

void BM_BulkPlainBoringSSL(benchmark::State& state) {
  SSL_CTX* ctx = plainCtx();
  std::size_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) bytes += plainSession(ctx, true);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  SSL_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  if (bytes < kBulkBytes * static_cast<std::size_t>(state.iterations()))
    state.SkipWithError("short download");
  gRates["bulk_plain"] = static_cast<double>(bytes) / secs;
}

// MinTime grows the iteration count until a run takes at least 2 s; real time is used because the
// thread mostly waits on the socket and the server process rather than burning CPU.
BENCHMARK(BM_HandshakeEngine)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_HandshakePlainBoringSSL)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BulkEngine)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BulkPlainBoringSSL)->MinTime(2.0)->UseRealTime();

// `openssl s_time -new` for 3 seconds: new connections per real second.
double sTime() {
  std::string cmd =
      "openssl s_time -connect 127.0.0.1:" + std::to_string(gPort) + " -new -time 3 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  // A failed popen yields 0, which main treats as no s_time result and skips the ratio.
  if (p == nullptr) return 0;
  char line[512];
  double rate = 0;
  while (std::fgets(line, sizeof line, p)) {
    // "1234 connections in 3 real seconds, ..."
    long conns = 0, secs = 0;
    // Only lines of this form count, and the last one wins; secs > 0 prevents a division by zero.
    // For example, 1234 connections in 3 seconds gives 411.3 per second.
    if (std::sscanf(line, "%ld connections in %ld real seconds", &conns, &secs) == 2 && secs > 0) {
      rate = static_cast<double>(conns) / static_cast<double>(secs);
    }
  }
  ::pclose(p);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  // Removes the library's own flags from argv before anything else runs.
  benchmark::Initialize(&argc, argv);
  if (!startServer()) {
    std::fprintf(stderr, "tls_bench: cannot start openssl s_server\n");
    stopServer();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  // Runs after the benchmarks, against the same server, so the server must still be up here.
  double stime = sTime();
  std::printf("\nhandshakes/s: engine %.0f, plain BoringSSL %.0f, openssl s_time %.0f\n",
              gRates["handshake_engine"], gRates["handshake_plain"], stime);
  if (gRates["handshake_plain"] > 0) {
    std::printf("ratio engine/plain handshakes: %.2f\n",
                gRates["handshake_engine"] / gRates["handshake_plain"]);
  }
  if (stime > 0)
    std::printf("ratio engine/s_time handshakes: %.2f\n", gRates["handshake_engine"] / stime);
  // Dividing by 1 << 20 turns bytes per second into MiB per second.
  std::printf("bulk MiB/s: engine %.0f, plain BoringSSL %.0f\n", gRates["bulk_engine"] / (1 << 20),
              gRates["bulk_plain"] / (1 << 20));
  if (gRates["bulk_plain"] > 0) {
    std::printf("ratio engine/plain bulk: %.2f\n", gRates["bulk_engine"] / gRates["bulk_plain"]);
  }
  stopServer();
  benchmark::Shutdown();
  return 0;
}
