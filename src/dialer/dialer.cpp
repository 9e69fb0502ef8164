/*
 * Makes the client's own outgoing TCP connections and name lookups. A dial first splits
 * "host:port", then resolves a name, either through a replaceable lookup or through getaddrinfo on
 * a small pool of its own. It then tries each address with DialTcpByIp: a socket is opened, bound
 * to the configured local source address, set up and connected under a deadline. The local source
 * addresses and the replacement lookup are process-wide values that setters publish and dials
 * read.
 */
#include "dialer/dialer.h"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/address.h"
#include "core/channel.h"

#include "core/error.h"
#include "core/published.h"
#include "core/runtime.h"

namespace dialer {
namespace {

using Addr = std::optional<asio::ip::address>;

core::Published<Addr>& local4() {
  // Never destroyed: tasks may still use it while static destructors run.
  static auto* v = new core::Published<Addr>();
  return *v;
}
core::Published<Addr>& local6() {
  // Never destroyed: tasks may still use it while static destructors run.
  static auto* v = new core::Published<Addr>();
  return *v;
}

// Accepts only plain decimal digits up to 65535: "8080" gives 8080, while "", "80x", "-1" and
// "70000" give invalid_argument and leave `port` as it was.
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
  // The code is an EAI_* value from getaddrinfo, so gai_strerror gives its text.
  std::string message(int ev) const override { return gai_strerror(ev); }
};
const std::error_category& gaiCategory() {
  static const GaiCategory c;
  return c;
}

using Lookup = LookupResult;

// getaddrinfo for all addresses of a host, in the resolver's order.
Lookup resolve(const std::string& host) {
  std::vector<asio::ip::address> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno, so it is reported as a system error instead.
    if (rc == EAI_SYSTEM) return {std::error_code(errno, std::system_category()), out};
    return {std::error_code(rc, gaiCategory()), out};
  }
  // Only IPv4 and IPv6 entries are kept, and IPv6 keeps its scope id. A successful lookup can
  // still return an empty list, which DialTcpByAddr reports as eof.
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

// Name lookups run on threads of their own: a slow system resolver then
// delays only the dials that need a name, never the blocking pool that
// everything else (file reads, the resolver's other work) shares.
struct LookupPool {
  static constexpr unsigned kThreads = 4;
  // Its threads start as the runtime's do (a signal stack for crash
  // reports); the first lookup waits the moment they take to start.
  LookupPool() { core::Runtime::RunThreadStartHookOn(pool, kThreads); }
  // The pool is created on the first call to lookupPool and lives for the whole process.
  asio::thread_pool pool{kThreads};
};

asio::thread_pool& lookupPool() {
  static LookupPool p;
  return p.pool;
}

// Shared by the pool task, the cancel callback, the timer and the waiting coroutine, so a lookup
// that ends after the waiter gave up still has somewhere to write. `done` holds one signal, so the
// first of result, cancel or timeout wakes the waiter.
struct PendingLookup {
  explicit PendingLookup(const asio::any_io_executor& ex) : done(ex, 1) {}
  std::mutex mu;
  std::optional<Lookup> result;
  core::Signal done;
};

// The system resolver's answer for `host`, waited for at most until `limit`,
// the context's deadline or its cancellation. A lookup given up on finishes
// on its thread and is dropped.
core::Published<NameLookup>& nameLookup() {
  // Never destroyed: tasks may still use it while static destructors run.
  static auto* v = new core::Published<NameLookup>();
  return *v;
}

asio::awaitable<Lookup> lookupBounded(core::ContextPtr ctx, std::string host,
                                      core::Deadline limit) {
  // An already finished context never starts a lookup.
  if (auto ec = ctx->Err()) co_return Lookup{ec, {}};
  if (auto own = nameLookup().Load(); own && *own) {
    // Errors from the replacement lookup are turned into the caller's cancellation or deadline
    // error first, then into timeout if only `limit` expired. Any other error and every success
    // pass through unchanged.
    auto bounded = limit == core::kNoDeadline ? ctx : core::Context::WithDeadline(ctx, limit);
    auto r = co_await (*own)(bounded, std::move(host));
    if (r.first) {
      if (auto ec = ctx->Err()) co_return Lookup{ec, {}};
      if (bounded->Err()) co_return Lookup{core::Errc::timeout, {}};
    }
    co_return r;
  }
  auto ex = co_await asio::this_coro::executor;
  auto p = std::make_shared<PendingLookup>(ex);
  // `host` is copied into the task, because the coroutine may return before the task runs.
  asio::post(lookupPool(), [p, host] {
    auto r = resolve(host);
    {
      std::lock_guard lock(p->mu);
      p->result = std::move(r);
    }
    p->done.try_send(boost::system::error_code{});
  });
  auto reg = ctx->OnCancel([p] { p->done.try_send(boost::system::error_code{}); });
  asio::steady_timer timer(ex);
  if (limit != core::kNoDeadline) {
    timer.expires_at(limit);
    timer.async_wait([p](boost::system::error_code ec) {
      // A cancelled timer reports an error and sends nothing. Only real expiry wakes the waiter.
      if (!ec) p->done.try_send(boost::system::error_code{});
    });
  }
  co_await p->done.async_receive(asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  {
    std::lock_guard lock(p->mu);
    // A result that is already stored wins, even if cancellation or the limit also fired.
    if (p->result) co_return std::move(*p->result);
  }
  if (auto ec = ctx->Err()) co_return Lookup{ec, {}};
  // No result means the wake came from the context or from `limit`, and the context's own error
  // takes precedence.
  co_return Lookup{core::Errc::timeout, {}};
}

}  // namespace

void SetNameLookup(NameLookup lookup) { nameLookup().Store(std::move(lookup)); }

asio::awaitable<LookupResult> LookupHost(core::ContextPtr ctx, std::string host,
                                         core::Deadline limit) {
  // A literal IP, including one with a link-local zone, stands for itself without any lookup.
  if (auto literal = core::ParseIp(host, core::Zone::linkLocal)) {
    co_return LookupResult{{}, {*literal}};
  }
  co_return co_await lookupBounded(std::move(ctx), std::move(host), limit);
}

Addr LocalIpv4() { return *local4().Load(); }
Addr LocalIpv6() { return *local6().Load(); }
void SetLocalIpv4(Addr ip) { local4().Store(std::move(ip)); }
void SetLocalIpv6(Addr ip) { local6().Store(std::move(ip)); }

std::string IpText(const asio::ip::address& ip) { return core::Unmapped(ip).to_string(); }

std::optional<asio::ip::address> BindAddressFor(const asio::ip::address& ip) {
  auto dst = core::Unmapped(ip);
  if (dst.is_loopback()) return std::nullopt;
  Addr local = dst.is_v4() ? LocalIpv4() : LocalIpv6();
  if (local && local->is_unspecified()) return std::nullopt;
  return local;
}

std::error_code SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  auto fail = [] { return std::error_code(core::Errc::bad_address); };
  // The port follows the last colon. "[::1]:443" gives host "::1" and port "443", while an
  // unbracketed "::1:443" fails. The port is not checked here: "h:" gives an empty port, which
  // parsePort rejects later.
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
  // Stray brackets such as "a]b:80" are rejected.
  if (h.find_first_of("[]") != std::string_view::npos) return fail();
  host.assign(h);
  port.assign(addr.substr(colon + 1));
  return {};
}

std::error_code PrepareSocket(asio::ip::tcp::socket& sock, const asio::ip::address& dst) {
  boost::system::error_code bec;
  if (auto local = BindAddressFor(dst)) {
    // Port 0 lets the system choose the source port. The bind must come before Connect.
    sock.bind({*local, 0}, bec);
    if (bec) return bec;
  }
  // Said, not assumed: whatever made the socket, a dialled connection sends
  // no keep-alive probes.
  sock.set_option(asio::socket_base::keep_alive(false), bec);
  if (bec) return bec;
  // Small writes leave at once: a tunnel stream's open and first data frames
  // (and a relay's short answers) would otherwise wait for the peer's
  // delayed acknowledgement of the frame before, 40 ms on Linux.
  sock.set_option(asio::ip::tcp::no_delay(true), bec);
  return bec;
}

asio::awaitable<DialResult> DialTcpByIp(core::ContextPtr ctx, asio::ip::address ip,
                                        std::string_view portText,
                                        std::chrono::steady_clock::duration timeout) {
  if (auto ec = ctx->Err()) co_return DialResult{ec, nullptr};
  std::uint16_t port = 0;
  if (auto ec = parsePort(portText, port)) co_return DialResult{ec, nullptr};
  // A v4-mapped address is dialled over a plain IPv4 socket.
  auto dst = core::Unmapped(ip);
  asio::ip::tcp::endpoint to(dst, port);

  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  boost::system::error_code bec;
  sock.open(to.protocol(), bec);
  if (bec) co_return DialResult{bec, nullptr};
  if (auto prep = PrepareSocket(sock, dst)) co_return DialResult{prep, nullptr};

  auto conn = core::TcpConn::MakeForConnect(std::move(sock));
  // The earlier of the context deadline and now plus timeout is used. For example, with a context
  // deadline 5 s away and a 2 s timeout, the connect is bounded at 2 s.
  core::Deadline deadline = ctx->GetDeadline();
  if (timeout > timeout.zero()) {
    auto own = core::SteadyClock::now() + timeout;
    if (deadline == core::kNoDeadline || own < deadline) deadline = own;
  }
  // Connect is bounded by the write deadline.
  conn->SetWriteDeadline(deadline);
  std::error_code ec;
  {
    // Cancelling closes the connection, which aborts a Connect in progress. The registration's
    // scope ends before `ec` is inspected.
    auto reg = ctx->OnCancel([conn] { conn->Close(); });
    ec = co_await conn->Connect(to);
  }
  if (ec) {
    conn->Close();
    // After a cancellation the context's error is reported instead of the aborted connect's error.
    if (auto cerr = ctx->Err()) co_return DialResult{cerr, nullptr};
    co_return DialResult{ec, nullptr};
  }
  // The deadline only guarded the connect, so later writes are not bounded by it. Linger zero
  // makes every later close a reset.
  conn->SetWriteDeadline(core::kNoDeadline);
  conn->SetLingerZero();
  co_return DialResult{{}, conn};
}

asio::awaitable<DialResult> DialTcpByAddr(core::ContextPtr ctx, std::string_view addr,
                                          std::chrono::steady_clock::duration timeout) {
  std::string host, port;
  if (auto ec = SplitHostPort(addr, host, port)) co_return DialResult{ec, nullptr};
  // Literals need no resolver.
  std::vector<asio::ip::address> ips;
  if (auto literal = core::ParseIp(host, core::Zone::linkLocal)) {
    ips.push_back(*literal);
  } else {
    core::Deadline limit = core::kNoDeadline;
    // `limit` comes only from `timeout`; the context deadline still bounds the lookup through
    // `ctx`. Each address then gets the full timeout again, so the total can reach the lookup time
    // plus one timeout per address.
    if (timeout > timeout.zero()) limit = core::SteadyClock::now() + timeout;
    auto [rerr, found] = co_await lookupBounded(ctx, host, limit);
    if (rerr) co_return DialResult{rerr, nullptr};
    ips = std::move(found);
  }
  if (ips.empty()) co_return DialResult{core::Errc::eof, nullptr};
  co_return co_await DialTcpByIps(ctx, std::move(ips), std::move(port), timeout);
}

asio::awaitable<DialResult> DialTcpByIps(core::ContextPtr ctx, std::vector<asio::ip::address> ips,
                                         std::string port,
                                         std::chrono::steady_clock::duration timeout) {
  // An empty list returns eof.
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
  // The socket is returned even on failure, together with the error.
  if (ec) return {ec, std::move(sock)};
  asio::ip::address bind = asio::ip::address_v4::any();
  // An IPv6 address set as local is ignored here, and the socket binds to any address on a system
  // port.
  if (auto l = LocalIpv4(); l && l->is_v4()) bind = *l;
  sock.bind({bind, 0}, ec);
  return {ec, std::move(sock)};
}

}  // namespace dialer
