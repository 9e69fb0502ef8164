/*
 * Starts lwIP's thread at most once per process and records that it has, maps lwIP's err_t values
 * to text and to std::error_code, and converts addresses between lwIP's ip_addr_t and IpAddr.
 * EnsureLwip has to run before any other lwIP call. LwipStarted lets callers such as the counters
 * skip lwIP entirely when it was never started.
 */
#include "capture/lwip_core.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/error.h"
#include "core/runtime.h"

namespace tun2socks {

namespace {
// Set only inside the call_once, after tcpip_init has returned, so it reads true only once the
// start has been made.
std::atomic<bool> gStarted{false};
}  // namespace

void EnsureLwip() {
  static std::once_flag once;
  // lwIP's thread runs the callback first: it starts as the runtime's
  // threads do.
  std::call_once(once, [] {
    tcpip_init([](void*) { core::Runtime::RunThreadStartHook(); }, nullptr);
    gStarted.store(true);
  });
}

bool LwipStarted() { return gStarted.load(); }

const char* LwipErrText(err_t e) {
  switch (e) {
    case ERR_OK: return "no error";
    case ERR_MEM: return "out of memory";
    case ERR_BUF: return "no buffer space";
    case ERR_TIMEOUT: return "timeout";
    case ERR_RTE: return "routing problem";
    case ERR_INPROGRESS: return "operation in progress";
    case ERR_VAL: return "illegal value";
    case ERR_WOULDBLOCK: return "operation would block";
    case ERR_USE: return "address in use";
    case ERR_ALREADY: return "already connecting";
    case ERR_ISCONN: return "already connected";
    case ERR_CONN: return "not connected";
    case ERR_IF: return "low-level netif error";
    case ERR_ABRT: return "connection aborted";
    case ERR_RST: return "connection reset";
    case ERR_CLSD: return "connection closed";
    case ERR_ARG: return "illegal argument";
  }
  return "unknown error";
}

// Only resets, aborts, closed connections and the two buffer shortages get codes of their own;
// every other value becomes io_error.
std::error_code LwipErrorCode(err_t e) {
  switch (e) {
    case ERR_RST: return std::make_error_code(std::errc::connection_reset);
    case ERR_ABRT: return std::make_error_code(std::errc::connection_aborted);
    case ERR_CLSD: return core::Errc::closed;
    case ERR_MEM:
    case ERR_BUF: return std::make_error_code(std::errc::no_buffer_space);
    default: return std::make_error_code(std::errc::io_error);
  }
}

IpAddr FromLwip(const ip_addr_t& a) {
  IpAddr out;
  // The IPv6 branch copies all 16 bytes of lwIP's four words in the order they are stored.
  if (IP_IS_V6_VAL(a)) {
    out.version = 6;
    std::memcpy(out.b.data(), ip_2_ip6(&a)->addr, 16);
  } else {
    std::memcpy(out.b.data(), &ip_2_ip4(&a)->addr, 4);
  }
  return out;
}

ip_addr_t ToLwip(const IpAddr& a) {
  ip_addr_t out;
  if (a.version == 6) {
    // Copying into words keeps the bytes in their stored order, which is the order lwIP keeps IPv6
    // words in, so no byte swapping is needed.
    u32_t w[4];
    std::memcpy(w, a.b.data(), 16);
    IP_ADDR6(&out, w[0], w[1], w[2], w[3]);
  } else {
    IP_ADDR4(&out, a.b[0], a.b[1], a.b[2], a.b[3]);
  }
  return out;
}

}  // namespace tun2socks
