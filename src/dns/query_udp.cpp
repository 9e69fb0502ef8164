/*
 * Sends one DNS question over UDP to a server given as a literal "ip:port", from an IPv4 socket.
 * The reply with the same identifier is parsed; a single absolute timer bounds the wait.
 * QueryByUdp runs each exchange on its own strand. LookupByUdp builds on it: for each server it
 * asks A and then AAAA, returns the first server that answers both, and otherwise moves on to the
 * next server.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "core/error.h"
#include "dialer/dialer.h"
#include "dns/message.h"
#include "dns/query.h"

namespace dnsq {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The earlier of the context's deadline and now + timeout.
core::Deadline queryDeadline(const core::ContextPtr& ctx, const QueryTimes& t) {
  core::Deadline d = core::SteadyClock::now() + t.QueryTimeout;
  core::Deadline cd = ctx->GetDeadline();
  return (cd != core::kNoDeadline && cd < d) ? cd : d;
}

asio::awaitable<QueryResult> udpExchange(core::ContextPtr ctx, std::string server, std::string name,
                                         std::uint16_t type, QueryTimes times) {
  std::string host, port;
  if (auto ec = dialer::SplitHostPort(server, host, port)) co_return QueryResult{ec, {}};
  boost::system::error_code bec;
  auto ip = asio::ip::make_address(host, bec);
  unsigned portNum = 0;
  try {
    portNum = static_cast<unsigned>(std::stoul(port));
  } catch (...) {
    // An unparsable port becomes an out-of-range number, so the check below rejects it. For
    // example, "abc" fails, while "99999" is also rejected as above 65535.
    portNum = 70000;
  }
  // make_address accepts only IP literals, so a host name is rejected as bad_address.
  if (bec || portNum > 65535) co_return QueryResult{core::Errc::bad_address, {}};
  asio::ip::udp::endpoint to(ip, static_cast<std::uint16_t>(portNum));

  std::uint16_t id = RandomId();
  std::vector<std::uint8_t> question;
  if (auto ec = BuildQuestion(name, type, id, question)) co_return QueryResult{ec, {}};

  auto ex = co_await asio::this_coro::executor;
  auto [sec, sock] = dialer::GetPacketConnV4(ex);
  if (sec) co_return QueryResult{sec, {}};
  // The timer expires at one absolute time. Skipping stray replies does not extend the total wait.
  auto timer = std::make_shared<asio::steady_timer>(ex, queryDeadline(ctx, times));
  auto reg = ctx->OnCancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });

  // Connected, so that an unreachable or refusing server is reported at once
  // and datagrams from anyone else never arrive.
  boost::system::error_code cec;
  sock.connect(to, cec);
  if (cec) co_return QueryResult{cec, {}};
  const auto token = asio::as_tuple(asio::use_awaitable);
  auto [wec, wn] = co_await sock.async_send(asio::buffer(question), token);
  if (wec) co_return QueryResult{wec, {}};

  std::vector<std::uint8_t> reply(65535);
  for (;;) {
    auto result =
        co_await (sock.async_receive(asio::buffer(reply), token) || timer->async_wait(token));
    // The timer ended first. That means either a cancellation, which cancels the timer and reports
    // the context's error, or the deadline, which reports timeout.
    if (result.index() == 1) {
      if (auto cerr = ctx->Err()) co_return QueryResult{cerr, {}};
      co_return QueryResult{core::Errc::timeout, {}};
    }
    auto [rec, n] = std::get<0>(result);
    if (rec) co_return QueryResult{rec, {}};
    // A reply to an older question is not the answer.
    if (MessageId(reply.data(), n) != id) continue;
    QueryResult r;
    r.ec = AnswerTexts(reply.data(), n, type, r.answers);
    co_return r;
  }
}

}  // namespace

asio::awaitable<QueryResult> QueryByUdp(core::ContextPtr ctx, std::string server, std::string name,
                                        std::uint16_t type, QueryTimes times) {
  // Its own strand: the receive and the deadline race on one socket.
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(
      asio::make_strand(ex), udpExchange(ctx, std::move(server), std::move(name), type, times),
      asio::use_awaitable);
}

asio::awaitable<std::pair<std::error_code, std::vector<asio::ip::address>>> LookupByUdp(
    core::ContextPtr ctx, std::vector<std::string> servers, std::string name, QueryTimes times) {
  // With an empty server list, eof is returned.
  std::error_code last = core::Errc::eof;
  for (const auto& server : servers) {
    std::vector<asio::ip::address> ips;
    bool answered = true;
    // A and AAAA must both succeed on the same server. A failure on AAAA drops the A addresses
    // already collected and moves on to the next server.
    for (std::uint16_t type : {kTypeA, kTypeAAAA}) {
      auto r = co_await QueryByUdp(ctx, server, name, type, times);
      if (r.ec) {
        last = r.ec;
        answered = false;
        break;
      }
      for (const auto& text : r.answers) {
        boost::system::error_code ec;
        auto ip = asio::ip::make_address(text, ec);
        // Texts that do not parse as an address are skipped.
        if (!ec) ips.push_back(ip);
      }
    }
    // The response code is not examined, so a reply for a name that does not exist yields an empty
    // list and still counts as answered.
    if (answered) co_return std::pair{std::error_code{}, std::move(ips)};
    // A cancelled context stops the search instead of trying the remaining servers.
    if (auto cerr = ctx->Err()) co_return std::pair{cerr, std::vector<asio::ip::address>{}};
  }
  co_return std::pair{last, std::vector<asio::ip::address>{}};
}

}  // namespace dnsq
