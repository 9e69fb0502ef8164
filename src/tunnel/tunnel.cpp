// The current server, the session query, the budget, and the process's tunnel.
#include "tunnel/tunnel.h"

#include "core/runtime.h"
#include "dialer/dialer.h"
#include "tls/methods.h"
#include "tunnel/session.h"
#include "tunnel/upgrade.h"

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
    }
    return "unknown tunnel error";
  }
};

// Host and port of a server list URL ("https://host:port/path"), and the host
// alone. A URL without a port gets its scheme's.
void splitUrl(const std::string& url, std::string& hostPort, std::string& host) {
  std::string_view rest = url;
  std::string_view scheme;
  if (auto at = rest.find("://"); at != std::string_view::npos) {
    scheme = rest.substr(0, at);
    rest.remove_prefix(at + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string h, p;
  if (dialer::SplitHostPort(rest, h, p) || p.empty()) {
    h = std::string(rest);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    p = scheme == "http" ? "80" : "443";
  }
  host = h;
  hostPort = core::JoinHostPort(h, p);
}

}  // namespace

const std::error_category& Category() {
  static const CategoryImpl instance;
  return instance;
}

bool TokenQueue::TryTake() {
  std::lock_guard lock(mu_);
  if (avail_ == 0) return false;
  --avail_;
  return true;
}

void TokenQueue::Put() {
  std::lock_guard lock(mu_);
  if (avail_ < cap_) ++avail_;
}

int TokenQueue::Available() {
  std::lock_guard lock(mu_);
  return avail_;
}

Registry::Registry(TunnelTimes t, Opener o)
    : times(t),
      opener(std::move(o)),
      ex(core::Runtime::Get().Executor()),
      pingNs_(std::chrono::nanoseconds(t.PingOther).count()) {
  // No budget until a server is current.
  tokens_.Store(std::make_shared<TokenQueue>(0));
  fast_.reserve(200);
  slow_.reserve(100);
}

void Registry::SetCurrent(const CdnInfo& e) {
  CdnInfo rec;
  rec.Id = e.Id;
  rec.Name = e.Name;
  std::string urlHost;
  splitUrl(e.Url, rec.Url, urlHost);
  rec.Host = e.Host.empty() ? urlHost : e.Host;
  rec.Cdn = e.Cdn;
  const auto ping = e.Cdn == "1"   ? times.PingKind1
                    : e.Cdn == "2" ? times.PingKind2
                                   : times.PingOther;
  // The new record first, so that openers from here on neither pick nor open
  // sessions of the old server.
  current_.Store(std::make_shared<const CdnInfo>(rec));
  pingNs_ = std::chrono::nanoseconds(ping).count();
  tokens_.Store(std::make_shared<TokenQueue>(kSessionBudget));
  for (auto& s : slowSessions()) s->Close();
  for (auto& s : fastSessions()) {
    if (s->sid != rec.Id) s->Close();
  }
}

void Registry::SetSessionQuery(std::string_view id, std::string_view token) {
  query_.Store(MakeSessionQuery(id, token));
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
  co_return co_await impl->getProxyConnWs3(std::move(dest), udp, std::move(local));
}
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

ProxyConnFn DefaultProxyConn() {
  return [](std::string dest, bool udp, core::ConnPtr local) {
    return Default().getProxyConnWs3(std::move(dest), udp, std::move(local));
  };
}

}  // namespace tunnel
