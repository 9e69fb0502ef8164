/*
 * Lets route selection use whichever tunnel is current without owning it: a pointer set by
 * UseTunnel, or the process's default tunnel while it is null. The other functions read the
 * current server, its reachability and open streams through that choice.
 */
#include "proxy/tunnel_link.h"

#include <atomic>

#include "tunnel/tunnel.h"

namespace proxy {
namespace {

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// tunnel as it was set up before it was stored.
std::atomic<tunnel::Tunnel*> gTunnel{nullptr};

tunnel::Tunnel& current() {
  auto* t = gTunnel.load(std::memory_order_acquire);
  return t ? *t : tunnel::Default();
}

}  // namespace

void UseTunnel(tunnel::Tunnel* t) { gTunnel.store(t, std::memory_order_release); }

bool HasCurrentServer() { return current().Current() != nullptr; }

std::string CurrentServerName() {
  auto s = current().Current();
  return s ? s->Name : std::string();
}

bool TunnelUnreachable() { return current().Unreachable(); }

boost::asio::awaitable<core::ConnPtr> OpenTunnelStream(std::string target, int kind,
                                                       core::ConnPtr client, bool failFast) {
  const auto wait = failFast ? tunnel::OpenWait::failFast : tunnel::OpenWait::patient;
  // Refusals are logged by the tunnel; route selection only needs to know.
  auto [ec, stream] =
      co_await current().getProxyConnWs3(std::move(target), kind == 1, std::move(client), wait);
  // Failures become null; the error code is dropped here.
  if (ec) co_return nullptr;
  co_return stream;
}

}  // namespace proxy
