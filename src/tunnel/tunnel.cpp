// The tunnel's error texts, the default opener, and the process's tunnel.
#include "tunnel/tunnel.h"

#include "core/runtime.h"
#include "tls/methods.h"
#include "tunnel/registry.h"
#include "tunnel/upgrade_head.h"

namespace tunnel {

namespace {

class CategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tunnel"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::no_server: return "no current server";
      case Errc::refused: return "refused by the server";
      case Errc::gave_up: return "no tunnel session available";
      case Errc::bad_upgrade: return "bad upgrade answer";
      case Errc::too_long: return "datagram too long for one frame";
      case Errc::unreachable: return "tunnel unreachable";
    }
    return "unknown tunnel error";
  }
};

}  // namespace

const std::error_category& Category() {
  static const CategoryImpl instance;
  return instance;
}

Opener DefaultOpener() {
  return [](std::string addr, std::string kind,
            std::string serverName) -> asio::awaitable<ConnResult> {
    auto [ec, conn] =
        co_await tlsconn::getTlsConn(std::move(addr), std::move(kind), std::move(serverName), false,
                                     core::Context::Background());
    co_return ConnResult{ec, conn};
  };
}

Tunnel::Tunnel(TunnelTimes times, Opener opener)
    : impl_(std::make_shared<Registry>(times, std::move(opener))) {}

Tunnel::~Tunnel() { impl_->closeAll(); }

void Tunnel::SetCurrent(const CdnInfo& e) { impl_->SetCurrent(e); }
std::shared_ptr<const CdnInfo> Tunnel::Current() const { return impl_->Current(); }
void Tunnel::SetSessionQuery(std::string_view id, std::string_view token) {
  impl_->SetSessionQuery(id, token);
}
std::string Tunnel::SessionQuery() const { return impl_->SessionQuery(); }
asio::awaitable<ConnResult> Tunnel::getProxyConnWs3(std::string dest, bool udp,
                                                    core::ConnPtr local) {
  auto impl = impl_;
  co_return co_await impl->getProxyConnWs3(std::move(dest), udp, std::move(local),
                                           OpenWait::patient);
}
asio::awaitable<ConnResult> Tunnel::getProxyConnWs3(std::string dest, bool udp, core::ConnPtr local,
                                                    OpenWait wait) {
  auto impl = impl_;
  co_return co_await impl->getProxyConnWs3(std::move(dest), udp, std::move(local), wait);
}
bool Tunnel::Unreachable() const { return impl_->unreachable(); }
std::size_t Tunnel::FastSessions() const { return impl_->fastCount(); }
std::size_t Tunnel::SlowSessions() const { return impl_->slowCount(); }
std::size_t Tunnel::OpenStreams() const { return impl_->openStreams(); }
void Tunnel::CloseAll() { impl_->closeAll(); }
std::size_t Tunnel::CloseSessionsNotFrom(const std::vector<asio::ip::address>& sources) {
  return impl_->closeNotFrom(sources);
}
const TunnelTimes& Tunnel::Times() const { return impl_->times; }

Tunnel& Default() {
  // Never destroyed: sessions' tasks may outlive static destruction.
  static Tunnel* t = new Tunnel();
  return *t;
}

void SetCurrent(const CdnInfo& e) { Default().SetCurrent(e); }
std::shared_ptr<const CdnInfo> Current() { return Default().Current(); }
void SetSessionQuery(std::string_view id, std::string_view token) {
  Default().SetSessionQuery(id, token);
}
std::string SessionQuery() { return Default().SessionQuery(); }
asio::awaitable<ConnResult> getProxyConnWs3(std::string dest, bool udp, core::ConnPtr local) {
  return Default().getProxyConnWs3(std::move(dest), udp, std::move(local));
}

}  // namespace tunnel
