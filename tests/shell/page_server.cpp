/*
 * Runs a loopback HTTP and websocket server on its own thread for the shell tests. One io_context
 * drives coroutines that accept connections, answer "/" with the given HTML and any other path
 * with 404, and turn a "/ws" upgrade into a Session held in a set. SendScript posts to that
 * thread, which hands the text to every Session; each Session queues its writes so that only one
 * is in flight. TestPageClient is the other end: a blocking websocket on "/ws" whose reader thread
 * stores each message under a mutex for WaitFor and Received.
 */
#include "page_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Completion token that yields the error code as a tuple value instead of throwing, so each
// failure is an explicit branch.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// One connected page. Everything runs on the server's single I/O thread;
// writes are queued so that at most one is in flight.
struct Session : std::enable_shared_from_this<Session> {
  explicit Session(beast::tcp_stream s) : ws(std::move(s)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::deque<std::string> queue;
  bool writing = false;

  // Starts a writer coroutine only when none is running; a writer that is already running picks
  // the new text up from the queue.
  void Send(std::string text) {
    queue.push_back(std::move(text));
    if (writing) return;
    writing = true;
    asio::co_spawn(ws.get_executor(), writer(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> writer(std::shared_ptr<Session> self) {
    while (!self->queue.empty()) {
      self->ws.text(true);
      // The front string stays in the queue, and so stays alive, until its write completes.
      auto [ec, n] = co_await self->ws.async_write(asio::buffer(self->queue.front()), kTuple);
      (void)n;
      // On error the rest of the queue stays unsent; writing is reset so that a later Send starts
      // a new writer.
      if (ec) break;
      self->queue.pop_front();
    }
    self->writing = false;
  }
};

}  // namespace

struct TestPageServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::string html;
  std::set<std::shared_ptr<Session>> sessions;  // I/O thread only
  // Atomic because Pages and SendScript read it from other threads.
  std::atomic<int> pages{0};
  std::thread thread;

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(stream, buffer, req, kTuple);
      (void)n;
      if (ec) co_return;
      // Only an upgrade to exactly "/ws" becomes a page session; other upgrades are answered as
      // plain requests.
      if (websocket::is_upgrade(req) && req.target() == "/ws") {
        auto session = std::make_shared<Session>(std::move(stream));
        auto [aec] = co_await session->ws.async_accept(req, kTuple);
        if (aec) co_return;
        // The set holds the session for as long as its read loop runs, and the coroutine's own
        // shared_ptr also keeps it alive.
        sessions.insert(session);
        ++pages;
        beast::flat_buffer in;
        for (;;) {
          auto [rec, rn] = co_await session->ws.async_read(in, kTuple);
          (void)rn;
          if (rec) break;
          // Incoming messages are thrown away; reading only detects when the page goes away.
          in.consume(in.size());
        }
        --pages;
        sessions.erase(session);
        co_return;
      }
      http::response<http::string_body> res;
      res.version(req.version());
      res.keep_alive(req.keep_alive());
      if (req.target() == "/") {
        res.result(http::status::ok);
        res.set(http::field::content_type, "text/html; charset=utf-8");
        res.body() = html;
      } else {
        res.result(http::status::not_found);
        res.set(http::field::content_type, "text/plain");
        res.body() = "not found";
      }
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
      (void)wn;
      // Keeps the connection open for the next request only when the client asked for keep-alive.
      if (wec || !req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

TestPageServer::TestPageServer(std::string html) : impl_(std::make_unique<Impl>()) {
  impl_->html = std::move(html);
  // Port 0 lets the system pick a free port, which Port reads back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // accept is spawned before the thread starts, so run has work and does not return at once.
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TestPageServer::~TestPageServer() {
  // Stops the loop before joining; coroutines still pending are not resumed.
  impl_->io.stop();
  impl_->thread.join();
}

unsigned short TestPageServer::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TestPageServer::Url() const {
  return "http://127.0.0.1:" + std::to_string(Port()) + "/";
}

int TestPageServer::Pages() const { return impl_->pages.load(); }

bool TestPageServer::SendScript(std::string_view script) {
  if (impl_->pages.load() == 0) return false;
  // The set is used only on the I/O thread, so the send is posted there, and the text is copied
  // because the view of the script may not outlive this call.
  asio::post(impl_->io, [impl = impl_.get(), text = std::string(script)] {
    for (const auto& s : impl->sessions) s->Send(text);
  });
  return true;
}

struct TestPageClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  std::thread reader;
};

TestPageClient::TestPageClient(unsigned short port) : impl_(std::make_unique<Impl>()) {
  auto& ws = impl_->ws;
  // Connect and handshake block; the server counts the page only once its accept completes, which
  // is why the tests wait for Pages to reach 1.
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  impl_->reader = std::thread([impl = impl_.get()] {
    for (;;) {
      beast::flat_buffer buf;
      beast::error_code ec;
      // Blocks on the reader thread until a message or an error arrives; the destructor's shutdown
      // makes the read fail, which ends the thread.
      impl->ws.read(buf, ec);
      if (ec) return;
      std::lock_guard lock(impl->mu);
      impl->got.push_back(beast::buffers_to_string(buf.data()));
      impl->cv.notify_all();
    }
  });
}

TestPageClient::~TestPageClient() {
  beast::error_code ec;
  // Shutting the socket down, with errors ignored, unblocks the reader so that join can return.
  impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  impl_->reader.join();
}

std::vector<std::string> TestPageClient::WaitFor(std::size_t count) {
  std::unique_lock lock(impl_->mu);
  // After the 30 second limit it returns whatever has arrived, even if that is fewer than count;
  // callers check the size.
  impl_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return impl_->got.size() >= count; });
  return impl_->got;
}

std::vector<std::string> TestPageClient::Received() {
  std::lock_guard lock(impl_->mu);
  return impl_->got;
}
