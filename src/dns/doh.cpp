/*
 * Asks one DNS question of several resolver entries at once and returns the first answer the
 * caller accepts. TransportFor maps each entry to DNS over TLS or DNS over HTTPS. Each entry is
 * queried by its own spawned task, which prints a diagnostic line and posts its answers, or an
 * empty list on failure, to a shared channel. The collector reads one result per entry, then
 * cancels the shared context as soon as it has a result, so the other queries can stop.
 */
#include "dns/doh.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iostream>
#include <sstream>

#include "core/channel.h"
#include "core/runtime.h"
#include "util/settings.h"

namespace doh {
namespace asio = boost::asio;

EntryTransport TransportFor(const std::string& entry) {
  if (entry.rfind("185.228.16", 0) == 0) {
    if (entry == "185.228.168.169" || entry == "185.228.169.9") return {true, entry + ":853"};
    return {false, "https://" + entry + "/doh/family-filter/"};
  }
  if (entry.rfind("77.88.8.", 0) == 0) return {true, entry + ":853"};
  return {false, "https://" + entry + "/dns-query"};
}

EntryQuery DefaultEntryQuery() {
  // The lambda captures nothing, and its parameters are taken by value, so they live in the
  // coroutine frame.
  return [](core::ContextPtr ctx, std::string entry, std::string name,
            std::uint16_t type) -> asio::awaitable<dnsq::QueryResult> {
    auto t = TransportFor(entry);
    if (t.Tls) co_return co_await dnsq::QueryByTls(ctx, t.Server, name, type);
    co_return co_await dnsq::QueryByHttps(ctx, t.Server, name, type);
  };
}

namespace {

using Results = core::Channel<std::vector<std::string>>;

asio::awaitable<void> askOne(core::ContextPtr ctx, std::string entry, std::string name,
                             std::uint16_t type, EntryQuery query, std::shared_ptr<Results> out) {
  auto r = co_await query(ctx, entry, name, type);
  // A diagnostic line on standard output, not in the run log.
  std::ostringstream line;
  line << "doh " << entry << " [";
  for (std::size_t i = 0; i < r.answers.size(); ++i) line << (i ? " " : "") << r.answers[i];
  line << "] " << (r.ec ? r.ec.message() : "") << "\n";
  std::cout << line.str() << std::flush;
  // A failure sends an empty list, so every finished task still counts as one result.
  out->try_send(boost::system::error_code{},
                r.ec ? std::vector<std::string>{} : std::move(r.answers));
}

}  // namespace

asio::awaitable<std::string> GetByHttps(std::string name, std::uint16_t type, Accept accept,
                                        std::vector<std::string> resolvers, EntryQuery query) {
  if (resolvers.empty()) co_return std::string();
  auto ex = co_await asio::this_coro::executor;
  // A fresh context is derived from Background, not from the caller. Its cancellation only stops
  // the queries started here.
  auto ctx = core::Context::WithCancel(core::Context::Background());
  // Room for every result: tasks that finish after the answer still deliver.
  auto results = std::make_shared<Results>(ex, resolvers.size());
  for (const auto& entry : resolvers)
    core::Spawn(ex, askOne(ctx, entry, name, type, query, results));
  for (std::size_t i = 0; i < resolvers.size(); ++i) {
    auto [ec, texts] = co_await results->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // Failed or empty answers are skipped. Only the first text of each answer is offered to
    // `accept`, and a refused one moves on to the next result.
    if (texts.empty()) continue;
    if (!accept) {
      ctx->Cancel();
      co_return texts.front();
    }
    auto [result, ok] = accept(texts.front());
    if (ok) {
      ctx->Cancel();
      co_return result;
    }
  }
  co_return std::string();
}

asio::awaitable<std::string> GetByHttps(std::string name, std::uint16_t type, Accept accept) {
  // The resolver list is copied from the settings in force at call time.
  auto resolvers = util::CurrentSettings()->DohResolvers;
  co_return co_await GetByHttps(std::move(name), type, std::move(accept), std::move(resolvers));
}

}  // namespace doh
