/*
 * Adapts the retrying web request to the domestic-list fetcher: one GET per call, returning the
 * error, its message and the body.
 */
#include "service/china_fetch.h"

#include "service/web.h"

namespace service {

rules::ChinaFetcher ChinaFetch() {
  return [](std::string url) -> asio::awaitable<rules::FetchResult> {
    auto req = std::make_shared<HttpRequest>();
    req->Method = "GET";
    req->Url = std::move(url);
    auto [ec, body] = co_await TryGetClientUrl(req, 5, std::chrono::seconds(10));
    co_return rules::FetchResult{ec, ec ? ec.message() : std::string(), std::move(body)};
  };
}

}  // namespace service
