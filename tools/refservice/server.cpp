/*
 * Serves plain HTTP/1.1 and DNS over UDP with Asio coroutines. ServeHttp accepts connections and
 * spawns one detached session per connection on its own strand. Each session reads requests,
 * answers them through Api::Handle, and stops when the peer closes, goes quiet or asks not to keep
 * the connection alive. ServeDnsUdp answers each datagram with Zone::Answer, one at a time.
 */
#include "server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace refservice {
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// as_tuple makes each awaited operation yield its error code instead of throwing.
const auto kToken = asio::as_tuple(asio::use_awaitable);

// The 60-second timer is reset before each request, so an idle keep-alive connection is dropped
// after a minute. The buffer carries over bytes read past one request into the next read.
asio::awaitable<void> session(beast::tcp_stream stream, std::shared_ptr<const Api> api) {
  beast::flat_buffer buffer;
  for (;;) {
    stream.expires_after(std::chrono::seconds(60));
    Request req;
    auto [rec, rn] = co_await http::async_read(stream, buffer, req, kToken);
    if (rec) break;
    Response res = api->Handle(req);
    auto [wec, wn] = co_await http::async_write(stream, res, kToken);
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  // Only the sending half is shut down, which signals the end of replies to the peer; errors are
  // ignored because the stream is discarded anyway.
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<void> ServeHttp(asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Api> api) {
  for (;;) {
    // Each connection gets its own strand, so its operations never run concurrently with each
    // other.
    auto [ec, sock] =
        co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kToken);
    if (ec) {
      // operation_aborted means the acceptor was closed, which ends the loop. Other accept errors
      // are skipped and accepting goes on.
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    asio::co_spawn(sock.get_executor(), session(beast::tcp_stream(std::move(sock)), api),
                   asio::detached);
  }
}

asio::awaitable<void> ServeDnsUdp(asio::ip::udp::socket socket, std::shared_ptr<const Zone> zone) {
  // Sized for the largest UDP payload, and reused for every datagram.
  std::vector<std::uint8_t> buf(65535);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, kToken);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    auto reply = zone->Answer(buf.data(), n);
    // Queries that Answer rejects get no reply at all.
    if (reply.empty()) continue;
    // A failed send is not checked; the loop simply waits for the next datagram.
    co_await socket.async_send_to(asio::buffer(reply), from, kToken);
  }
}

}  // namespace refservice
