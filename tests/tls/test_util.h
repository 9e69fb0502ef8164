// Helpers of the TLS tests: running tasks, and a loopback listener that
// keeps what a client sent first.
#pragma once

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "tls/client_hello.h"

namespace tlstest {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

template <typename T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(core::Runtime::Get().NewStrand(), std::move(task), asio::use_future).get();
}

// Accepts one connection at a time on 127.0.0.1. In capture mode it reads
// until a whole ClientHello arrived, keeps it and closes; in silent mode it
// reads and never answers until the client goes away.
class Listener {
 public:
  enum class Mode { capture, silent };
  explicit Listener(Mode mode)
      : mode_(mode), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~Listener() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string Port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  std::string Addr() const { return "127.0.0.1:" + Port(); }
  int Accepted() const { return accepted_; }
  // Bytes of the latest connection, once it ended.
  std::vector<std::uint8_t> Bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  void loop() {
    while (!stop_) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) break;
      ++accepted_;
      std::vector<std::uint8_t> got;
      std::uint8_t buf[4096];
      for (;;) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        got.insert(got.end(), buf, buf + n);
        if (mode_ == Mode::capture &&
            tlsconn::ParseClientHello(got).Status != tlsconn::ParseStatus::need_more) {
          break;
        }
      }
      {
        std::lock_guard lock(mu_);
        bytes_ = got;
      }
      s.close(ec);
    }
  }

  Mode mode_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace tlstest
