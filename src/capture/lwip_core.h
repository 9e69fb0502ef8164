// What every part of the lwIP stack shares: lwIP's headers, its core lock,
// its one-time start, its error values as text and as error codes, and the
// conversion of its addresses.
#pragma once

// lwipopts.h declares the core-lock functions outside lwIP's own C guards.
extern "C" {
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/timeouts.h>
#include <lwip/udp.h>
}

#include <system_error>

#include "capture/packet.h"
#include "core/conn.h"

namespace tun2socks {

// Holds lwIP's core lock: every lwIP call is made under it, and lwIP's own
// thread (timers) and callbacks run under it.
struct CoreLock {
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

// Starts lwIP's thread once per process.
void EnsureLwip();
// Whether EnsureLwip has run.
bool LwipStarted();

const char* LwipErrText(err_t e);
std::error_code LwipErrorCode(err_t e);

IpAddr FromLwip(const ip_addr_t& a);
ip_addr_t ToLwip(const IpAddr& a);

inline core::Endpoint ToEndpoint(const AddrPort& a) { return {a.ip.ToAsio(), a.port}; }

}  // namespace tun2socks
