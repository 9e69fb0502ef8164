/*
 * Turns the platform's callback boxes into awaitable tasks. Each public function wraps its
 * platform call in a `show` lambda, and waitForBox suspends the calling coroutine until that
 * lambda's callback fires. The answer is then posted back to the coroutine's own executor, so the
 * task resumes there whatever thread the platform answers on.
 */
#include "app/dialogs.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>

#include "platform/platform.h"

namespace app {
namespace asio = boost::asio;

namespace {

using Answer = std::function<void(bool)>;

// Starts a box with `show` and resumes the task on its own executor with the
// answer.
asio::awaitable<bool> waitForBox(std::function<void(Answer)> show) {
  auto ex = co_await asio::this_coro::executor;
  auto initiate = [ex, show = std::move(show)](auto handler) {
    // The completion handler may be move-only, while the callback handed to `show` sits in a
    // copyable std::function; sharing the handler lets every copy of that callback reach the one
    // handler.
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    // Posting instead of calling the handler directly keeps the resumed task off the platform's
    // thread.
    show([ex, h](bool yes) { asio::post(ex, [h, yes]() mutable { std::move (*h)(yes); }); });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      initiate, asio::use_awaitable);
}

}  // namespace

asio::awaitable<bool> AskUser(std::string title, std::string message) {
  auto show = [title, message](Answer done) {
    platform::AskYesNoAsync(title, message, std::move(done));
  };
  co_return co_await waitForBox(std::move(show));
}

asio::awaitable<void> AlertUser(std::string message) {
  auto show = [message](Answer done) {
    // The error box reports no choice, so true is passed only to resume the task; the value is
    // dropped.
    platform::AlertErrorAsync(message, [done = std::move(done)] { done(true); });
  };
  co_await waitForBox(std::move(show));
}

asio::awaitable<void> InformUser(std::string title, std::string message) {
  auto show = [title, message](Answer done) {
    platform::ShowInfoAsync(title, message, [done = std::move(done)] { done(true); });
  };
  co_await waitForBox(std::move(show));
}

}  // namespace app
