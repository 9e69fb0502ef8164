// Fakes and helpers shared by the account and update tests.
#pragma once

#include <zlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "tls/http.h"

namespace accounttest {

namespace asio = boost::asio;

// Drives a coroutine to completion from the test thread: it is spawned on a fresh strand of the
// shared runtime and the caller blocks on the future, so an exception thrown inside comes back out
// of get().
template <typename T>
T run(asio::awaitable<T> aw) {
  return asio::co_spawn(core::Runtime::Get().NewStrand(), std::move(aw), asio::use_future).get();
}

// Raw DEFLATE (wrapper = false) or zlib (wrapper = true) of a text.
inline std::string deflateText(const std::string& in, bool zlibWrapper = false) {
  z_stream zs{};
  // Level 9 and memory level 8; window bits 15 ask zlib for its header and checksum, while -15
  // asks for a bare DEFLATE stream with neither.
  deflateInit2(&zs, 9, Z_DEFLATED, zlibWrapper ? 15 : -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is the most this input can grow to, so the single Z_FINISH call below finishes
  // the stream in one pass and total_out is its whole length.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A transport that answers from a function and records the requests.
class FakeTransport final : public tlsconn::HttpTransport {
 public:
  using Handler =
      std::function<std::pair<std::error_code, tlsconn::HttpResponse>(const tlsconn::HttpRequest&)>;
  explicit FakeTransport(Handler h) : handler_(std::move(h)) {}

  asio::awaitable<std::pair<std::error_code, tlsconn::HttpResponse>> RoundTrip(
      core::ContextPtr, tlsconn::HttpRequest req) override {
    // Raises maxInFlight_ to the current count; a failed compare_exchange_weak reloads `seen`, so
    // the loop ends once the stored peak is at least `now`.
    int now = ++inFlight_;
    int seen = maxInFlight_.load();
    while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
    }
    // Yield through a timer so that concurrent requests overlap.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(delayMs));
    co_await t.async_wait(asio::use_awaitable);
    {
      std::lock_guard lock(mu_);
      // Requests are recorded after the delay, so their order is the order in which the waits
      // ended, not the order of arrival.
      requests_.push_back(req);
    }
    auto r = handler_(req);
    --inFlight_;
    co_return r;
  }
  std::size_t OpenConns() const override { return 0; }
  std::size_t IdleConns() const override { return 0; }
  void CloseIdleConnections() override {}

  std::vector<tlsconn::HttpRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int MaxInFlight() const { return maxInFlight_; }
  int delayMs = 1;

 private:
  Handler handler_;
  std::mutex mu_;
  std::vector<tlsconn::HttpRequest> requests_;
  std::atomic<int> inFlight_{0}, maxInFlight_{0};
};

inline std::pair<std::error_code, tlsconn::HttpResponse> answer(int status, std::string body) {
  tlsconn::HttpResponse r;
  r.StatusCode = status;
  r.Body = std::move(body);
  return {{}, std::move(r)};
}

}  // namespace accounttest
