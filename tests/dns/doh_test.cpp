/*
 * Tests DNS-over-HTTPS resolution. It maps each configured resolver entry to a TLS endpoint or an
 * HTTPS URL, and checks the size of the default resolver list. GetByHttps is driven with a
 * scripted per-entry query. That query answers after a fixed delay, or fails at once for unknown
 * entries, and counts calls. The test uses it to show that the earliest accepted answer wins, that
 * the accept function can rewrite and reject texts, and that with nothing accepted every entry is
 * queried and the result is empty.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/error.h"
#include "core/runtime.h"
#include "dns/doh.h"
#include "util/settings.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Doh, EntriesChooseTheirTransport) {
  struct Case {
    const char* entry;
    bool tls;
    const char* server;
  } cases[] = {
      {"185.228.168.10", false, "https://185.228.168.10/doh/family-filter/"},
      {"185.228.168.168", false, "https://185.228.168.168/doh/family-filter/"},
      {"185.228.168.169", true, "185.228.168.169:853"},
      {"185.228.169.9", true, "185.228.169.9:853"},
      {"77.88.8.1", true, "77.88.8.1:853"},
      {"9.9.9.9", false, "https://9.9.9.9/dns-query"},
      {"freedns.controld.com/p0", false, "https://freedns.controld.com/p0/dns-query"},
  };
  for (const auto& c : cases) {
    // A bare entry is either a TLS server on port 853 or an HTTPS URL. An entry with a path keeps
    // that path and gets /dns-query appended.
    auto t = doh::TransportFor(c.entry);
    EXPECT_EQ(t.Tls, c.tls) << c.entry;
    EXPECT_EQ(t.Server, c.server) << c.entry;
  }
  const auto& list = util::Settings{}.DohResolvers;
  // The query count check at the end uses this same size.
  EXPECT_EQ(list.size(), 47u);
  EXPECT_EQ(list[38], "freedns.controld.com/p0");
  EXPECT_EQ(list[39], "45.76.64.64");
}

// Answers after a delay per entry; counts the queries.
struct Scripted {
  // Maps an entry to its reply delay and the answer texts it returns.
  std::map<std::string, std::pair<std::chrono::milliseconds, std::vector<std::string>>> script;
  std::atomic<int> asked{0};
  doh::EntryQuery fn() {
    return [this](core::ContextPtr ctx, std::string entry, std::string,
                  std::uint16_t) -> asio::awaitable<dnsq::QueryResult> {
      // Atomic because queries may run on either runtime thread.
      ++asked;
      auto it = script.find(entry);
      // Unscripted entries fail at once without waiting.
      if (it == script.end())
        co_return dnsq::QueryResult{std::make_error_code(std::errc::connection_refused), {}};
      asio::steady_timer t(co_await asio::this_coro::executor, it->second.first);
      co_await t.async_wait(asio::use_awaitable);
      // A query whose context was cancelled while it slept reports canceled instead of its
      // scripted answers.
      if (ctx->Err()) co_return dnsq::QueryResult{core::Errc::canceled, {}};
      co_return dnsq::QueryResult{{}, it->second.second};
    };
  }
};

TEST(Doh, FirstAcceptedAnswerWins) {
  core::Runtime rt(2);
  auto ask = [&](Scripted& s, doh::Accept accept, std::vector<std::string> list) {
    return asio::co_spawn(rt.NewStrand(), doh::GetByHttps("name.example", 5, accept, list, s.fn()),
                          asio::use_future)
        .get();
  };
  Scripted s;
  s.script = {{"slow", {200ms, {"slow.target."}}},
              {"fast", {10ms, {"fast.target.", "second."}}},
              {"empty", {1ms, {}}}};
  // fast answers first with texts, empty returns none, and broken is refused, so the default
  // accept yields fast's first text.
  EXPECT_EQ(ask(s, {}, {"slow", "fast", "empty", "broken"}), "fast.target.");

  // The accept function sees only first texts; rejected ones are passed over.
  auto onlySlow = [](const std::string& a) { return std::pair{"got " + a, a == "slow.target."}; };
  // fast's answer is rejected, so the 200ms slow one wins, and the result is the text the accept
  // function returned, not the raw answer.
  EXPECT_EQ(ask(s, onlySlow, {"slow", "fast", "empty"}), "got slow.target.");

  auto none = [](const std::string&) { return std::pair{std::string("x"), false}; };
  std::vector<std::string> many(47, "fast");
  // A fresh Scripted keeps the query counter at zero for the count check.
  Scripted t;
  t.script = s.script;
  EXPECT_EQ(ask(t, none, many), "");
  // Rejecting everything means no query is skipped: each of the 47 entries is asked.
  EXPECT_EQ(t.asked.load(), 47);
}

}  // namespace
