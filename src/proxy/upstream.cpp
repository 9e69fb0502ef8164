#include "proxy/upstream.h"

namespace proxy {

boost::asio::awaitable<void> Relay(core::ConnPtr client, Upstream up, util::RelayTimes times) {
  if (up.tunnel) {
    co_await util::Local2Remote(std::move(client), std::move(up.conn), times);
    co_return;
  }
  co_await util::Relay(std::move(client), std::move(up.conn), times);
}

}  // namespace proxy
