#include "dialer/dialer.h"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <cstring>
#include <vector>

#include "core/error.h"
#include "core/published.h"
#include "core/runtime.h"

namespace dialer {
namespace {

using Addr = std::optional<asio::ip::address>;

core::Published<Addr>& local4() {
  static core::Published<Addr> v;
  return v;
}
core::Published<Addr>& local6() {
  static core::Published<Addr> v;
  return v;
}

asio::ip::address unmap(const asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  }
  return ip;
}

std::error_code parsePort(std::string_view text, std::uint16_t& port) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v > 65535) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  port = static_cast<std::uint16_t>(v);
  return {};
}

class GaiCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "getaddrinfo"; }
  std::string message(int ev) const override { return gai_strerror(ev); }
};
const std::error_category& gaiCategory() {
  static const GaiCategory c;
  return c;
}

// getaddrinfo for all addresses of a host, in the resolver's order.
std::pair<std::error_code, std::vector<asio::ip::address>> resolve(const std::string& host) {
  std::vector<asio::ip::address> out;
  boost::system::error_code pec;
  auto literal = asio::ip::make_address(host, pec);
  if (!pec) {
    out.push_back(literal);
    return {{}, out};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return {std::error_code(errno, std::system_category()), out};
    return {std::error_code(rc, gaiCategory()), out};
  }
  for (auto* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b));
    } else if (ai->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      out.emplace_back(asio::ip::address_v6(b, sa->sin6_scope_id));
    }
  }
  ::freeaddrinfo(res);
  return {{}, out};
}

}  // namespace

Addr LocalIpv4() { return *local4().Load(); }
Addr LocalIpv6() { return *local6().Load(); }
void SetLocalIpv4(Addr ip) { local4().Store(std::move(ip)); }
void SetLocalIpv6(Addr ip) { local6().Store(std::move(ip)); }

std::string IpText(const asio::ip::address& ip) { return unmap(ip).to_string(); }

std::optional<asio::ip::address> BindAddressFor(const asio::ip::address& ip) {
  auto dst = unmap(ip);
  if (dst.is_loopback()) return std::nullopt;
  Addr local = dst.is_v4() ? LocalIpv4() : LocalIpv6();
  if (local && local->is_unspecified()) return std::nullopt;
  return local;
}

std::error_code SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  auto fail = [] { return std::error_code(core::Errc::bad_address); };
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail();
  std::string_view h;
  if (!addr.empty() && addr.front() == '[') {
    std::size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return fail();
    h = addr.substr(1, close - 1);
  } else {
    h = addr.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return fail();
  }
  if (h.find_first_of("[]") != std::string_view::npos) return fail();
  host.assign(h);
  port.assign(addr.substr(colon + 1));
  return {};
}

asio::awaitable<DialResult> DialTcpByIp(core::ContextPtr ctx, asio::ip::address ip,
                                        std::string_view portText,
                                        std::chrono::steady_clock::duration timeout) {
  if (auto ec = ctx->Err()) co_return DialResult{ec, nullptr};
  std::uint16_t port = 0;
  if (auto ec = parsePort(portText, port)) co_return DialResult{ec, nullptr};
  auto dst = unmap(ip);
  asio::ip::tcp::endpoint to(dst, port);

  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  boost::system::error_code bec;
  sock.open(to.protocol(), bec);
  if (bec) co_return DialResult{bec, nullptr};
  if (auto local = BindAddressFor(dst)) {
    sock.bind({*local, 0}, bec);
    if (bec) co_return DialResult{bec, nullptr};
  }
  sock.set_option(asio::socket_base::keep_alive(false), bec);

  auto conn = core::TcpConn::Make(std::move(sock));
  core::Deadline deadline = ctx->GetDeadline();
  if (timeout > timeout.zero()) {
    auto own = core::SteadyClock::now() + timeout;
    if (deadline == core::kNoDeadline || own < deadline) deadline = own;
  }
  conn->SetWriteDeadline(deadline);
  std::error_code ec;
  {
    auto reg = ctx->OnCancel([conn] { conn->Close(); });
    ec = co_await conn->Connect(to);
  }
  if (ec) {
    conn->Close();
    if (auto cerr = ctx->Err()) co_return DialResult{cerr, nullptr};
    co_return DialResult{ec, nullptr};
  }
  conn->SetWriteDeadline(core::kNoDeadline);
  conn->SetLingerZero();
  co_return DialResult{{}, conn};
}

asio::awaitable<DialResult> DialTcpByAddr(core::ContextPtr ctx, std::string_view addr,
                                          std::chrono::steady_clock::duration timeout) {
  std::string host, port;
  if (auto ec = SplitHostPort(addr, host, port)) co_return DialResult{ec, nullptr};
  auto lookup = [host] { return resolve(host); };
  auto [rerr, ips] = co_await core::RunBlocking(std::move(lookup));
  if (rerr) co_return DialResult{rerr, nullptr};
  if (ips.empty()) co_return DialResult{core::Errc::eof, nullptr};
  co_return co_await DialTcpByIps(ctx, std::move(ips), std::move(port), timeout);
}

asio::awaitable<DialResult> DialTcpByIps(core::ContextPtr ctx, std::vector<asio::ip::address> ips,
                                         std::string port,
                                         std::chrono::steady_clock::duration timeout) {
  std::error_code last = core::Errc::eof;
  for (const auto& ip : ips) {
    auto [ec, conn] = co_await DialTcpByIp(ctx, ip, port, timeout);
    if (!ec) co_return DialResult{{}, conn};
    last = ec;
    if (auto cerr = ctx->Err()) co_return DialResult{cerr, nullptr};
  }
  co_return DialResult{last, nullptr};
}

std::pair<std::error_code, asio::ip::udp::socket> GetPacketConnV4(const asio::any_io_executor& ex) {
  asio::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(asio::ip::udp::v4(), ec);
  if (ec) return {ec, std::move(sock)};
  asio::ip::address bind = asio::ip::address_v4::any();
  if (auto l = LocalIpv4(); l && l->is_v4()) bind = *l;
  sock.bind({bind, 0}, ec);
  return {ec, std::move(sock)};
}

}  // namespace dialer
