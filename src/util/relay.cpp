#include "util/relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/bytes_pool.h"

namespace util {
namespace asio = boost::asio;

namespace {

// Copies from `from` to `to` until either side fails. Bytes that arrive with
// an error are still forwarded.
asio::awaitable<void> copy(core::Conn& from, core::Conn& to, const RelayTimes& times) {
  auto buf = RelayPool().Borrow();
  for (;;) {
    from.SetReadDeadline(core::SteadyClock::now() + times.idle);
    auto [rerr, n] = co_await from.Read(asio::buffer(buf.data(), buf.size()));
    if (n > 0) {
      auto [werr, w] = co_await to.Write(asio::buffer(buf.data(), n));
      if (werr) break;
    }
    if (rerr) break;
  }
}

}  // namespace

asio::awaitable<void> Local2Remote(core::ConnPtr local, core::ConnPtr remote, RelayTimes times) {
  co_await copy(*local, *remote, times);
  remote->Close();
  asio::steady_timer wait(co_await asio::this_coro::executor, times.closeWait);
  co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  local->Close();
}

asio::awaitable<void> Remote2Local(core::ConnPtr local, core::ConnPtr remote, RelayTimes times) {
  co_await copy(*remote, *local, times);
  remote->Close();
  local->Close();
}

}  // namespace util
