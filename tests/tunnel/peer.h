// The tunnel tests' peer: a loopback server whose connections each run a
// script with blocking socket calls, a frame reader of its own (not the
// client's codec), a local connection that keeps what the session writes,
// and a raw connection that records the size of every write.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/runtime.h"
#include "core/tcp_conn.h"
#include "dialer/dialer.h"
#include "tunnel/tunnel.h"

namespace tunneltest {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

template <typename T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(core::Runtime::Get().NewStrand(), std::move(task), asio::use_future).get();
}

struct Frame {
  int cmd = -1;
  int id = -1;
  std::string payload;  // unmasked
};

inline bool readExact(tcp::socket& s, void* p, std::size_t n) {
  boost::system::error_code ec;
  asio::read(s, asio::buffer(p, n), ec);
  return !ec;
}

inline void writeAll(tcp::socket& s, const std::string& bytes) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(bytes), ec);
}

// Everything up to and including the blank line; empty on failure.
inline std::string readHead(tcp::socket& s) {
  std::string head;
  char c;
  while (head.size() < 100000) {
    if (!readExact(s, &c, 1)) return {};
    head.push_back(c);
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
  }
  return {};
}

inline bool readFrame(tcp::socket& s, Frame& f) {
  unsigned char h[4];
  if (!readExact(s, h, 4)) return false;
  f.cmd = h[0];
  f.id = h[1];
  std::size_t len = std::size_t(h[2]) << 8 | h[3];
  f.payload.assign(len, '\0');
  if (len && !readExact(s, f.payload.data(), len)) return false;
  if (f.id != 100) {
    for (std::size_t i = 0; i < len && i < 1024; ++i) f.payload[i] ^= static_cast<char>(h[3]);
  }
  return true;
}

// Reads frames for `d`, handing each that is not padding to `fn`.
template <typename Fn>
void framesFor(tcp::socket& s, std::chrono::milliseconds d, Fn fn) {
  auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    Frame f;
    if (!readFrame(s, f)) return;
    if (f.id != 100) fn(f);
  }
}

// The next frame that is not padding.
inline bool readFrameSkipPad(tcp::socket& s, Frame& f) {
  do {
    if (!readFrame(s, f)) return false;
  } while (f.id == 100);
  return true;
}

inline std::string frameBytes(int cmd, int id, const std::string& payload) {
  std::string out;
  out.push_back(static_cast<char>(cmd));
  out.push_back(static_cast<char>(id));
  out.push_back(static_cast<char>(payload.size() >> 8));
  out.push_back(static_cast<char>(payload.size() & 0xFF));
  std::string p = payload;
  for (std::size_t i = 0; i < p.size() && i < 1024; ++i)
    p[i] ^= static_cast<char>(payload.size() & 0xFF);
  return out + p;
}

inline const std::string k101 =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

// Upgrade, then answer opens (refusing destinations that start with
// "refuse"), echo data, answer pings; until the client goes away.
inline void echoScript(tcp::socket& s) {
  if (readHead(s).empty()) return;
  writeAll(s, k101);
  Frame f;
  while (readFrame(s, f)) {
    if (f.id == 100) continue;
    if (f.cmd == 1 || f.cmd == 6) {
      writeAll(s, frameBytes(1, f.id, f.payload.rfind("refuse", 0) == 0 ? "no such host" : ""));
    } else if (f.cmd == 2) {
      writeAll(s, frameBytes(2, f.id, f.payload));
    } else if (f.cmd == 5) {
      writeAll(s, frameBytes(5, 0, ""));
    }
  }
}

class Peer {
 public:
  using Script = std::function<void(tcp::socket&)>;
  // On `port` of 127.0.0.1; 0 for any free one.
  explicit Peer(Script script, unsigned short port = 0)
      : script_(std::move(script)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~Peer() { Stop(); }
  // Ends every connection and the listener.
  void Stop() {
    if (stopped_.exchange(true)) return;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  std::string Addr() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int Accepted() const { return accepted_; }
  int Finished() const { return finished_; }
  // Waits until n scripts have ended.
  bool WaitFinished(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return finished_ >= n; });
  }

 private:
  void loop() {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*s, ec);
      if (ec || stopped_) break;
      ++accepted_;
      std::lock_guard lock(mu_);
      sockets_.push_back(s);
      threads_.emplace_back([this, s] {
        script_(*s);
        boost::system::error_code e;
        s->shutdown(tcp::socket::shutdown_both, e);
        std::lock_guard l(mu_);
        ++finished_;
        cv_.notify_all();
      });
    }
  }

  Script script_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int finished_ = 0;
  std::list<std::shared_ptr<tcp::socket>> sockets_;
  std::list<std::thread> threads_;
};

// Records the size of every write, passing everything to the connection
// underneath.
class RecordingConn final : public core::Conn {
 public:
  explicit RecordingConn(core::ConnPtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<core::IoResult> Read(asio::mutable_buffer b) override { return inner_->Read(b); }
  asio::awaitable<core::IoResult> Write(asio::const_buffer b) override {
    {
      std::lock_guard lock(mu_);
      sizes_.push_back(b.size());
    }
    return inner_->Write(b);
  }
  void Close() override { inner_->Close(); }
  core::Endpoint LocalAddr() const override { return inner_->LocalAddr(); }
  core::Endpoint RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(core::Deadline t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(core::Deadline t) override { inner_->SetWriteDeadline(t); }
  std::vector<std::size_t> Sizes() {
    std::lock_guard lock(mu_);
    return sizes_;
  }
  void ClearSizes() {
    std::lock_guard lock(mu_);
    sizes_.clear();
  }

 private:
  core::ConnPtr inner_;
  std::mutex mu_;
  std::vector<std::size_t> sizes_;
};

// Plain TCP to the address, as for kind "8"; `last` receives the connection
// wrapped for recording when given.
inline tunnel::Opener tcpOpener(std::shared_ptr<std::shared_ptr<RecordingConn>> last = nullptr) {
  return [last](std::string addr, std::string, std::string) -> asio::awaitable<tunnel::ConnResult> {
    auto [ec, c] = co_await dialer::DialTcpByAddr(core::Context::Background(), addr, 2s);
    if (ec) co_return tunnel::ConnResult{ec, nullptr};
    if (last) {
      auto r = std::make_shared<RecordingConn>(c);
      *last = r;
      co_return tunnel::ConnResult{{}, r};
    }
    co_return tunnel::ConnResult{{}, c};
  };
}

// The caller's side of a stream: keeps what the session writes into it.
class SinkConn final : public core::Conn {
 public:
  asio::awaitable<core::IoResult> Read(asio::mutable_buffer) override {
    co_return core::IoResult{core::Errc::closed, 0};
  }
  asio::awaitable<core::IoResult> Write(asio::const_buffer b) override {
    std::lock_guard lock(mu_);
    if (closed_) co_return core::IoResult{core::Errc::closed, 0};
    data_.append(static_cast<const char*>(b.data()), b.size());
    cv_.notify_all();
    co_return core::IoResult{{}, b.size()};
  }
  void Close() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      ++closes_;
      hook = onClose;
      cv_.notify_all();
    }
    if (hook) hook();
  }
  core::Endpoint LocalAddr() const override { return {}; }
  core::Endpoint RemoteAddr() const override { return {}; }
  void SetReadDeadline(core::Deadline) override {}
  void SetWriteDeadline(core::Deadline) override {}

  std::string Data() {
    std::lock_guard lock(mu_);
    return data_;
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool WaitData(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return data_.size() >= n; });
  }
  bool WaitClosed(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return closed_; });
  }
  std::function<void()> onClose;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  bool closed_ = false;
  int closes_ = 0;
};

// A TCP connection on loopback: `app` is the application's end (blocking,
// read by the test or not at all), the returned TcpConn the client's. Both
// buffers are small, so an application that does not read is felt at once.
struct AppLink {
  asio::io_context plain;
  tcp::socket app{plain};
  std::shared_ptr<core::TcpConn> local;

  AppLink() {
    tcp::acceptor acc(plain, {asio::ip::address_v4::loopback(), 0});
    app.open(tcp::v4());
    app.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    app.connect(acc.local_endpoint());
    tcp::socket accepted(plain);
    acc.accept(accepted);
    accepted.set_option(asio::socket_base::send_buffer_size(16 * 1024));
    tcp::socket inner(core::Runtime::Get().Io());
    inner.assign(tcp::v4(), accepted.release());
    local = core::TcpConn::Make(std::move(inner));
  }
};

// Limits short enough for tests, long enough for a loaded machine.
inline tunnel::TunnelTimes testTimes() {
  tunnel::TunnelTimes t;
  t.UpgradeRead = 2s;
  t.OpenWait = 3s;
  t.SlotWait = 5s;
  return t;
}

// Upgrade, then answer opens and never a ping: a server gone silent.
inline void neverPongScript(tcp::socket& s) {
  if (readHead(s).empty()) return;
  writeAll(s, k101);
  Frame f;
  while (readFrameSkipPad(s, f)) {
    if (f.cmd == 1) writeAll(s, frameBytes(1, f.id, ""));
  }
}

inline tunnel::CdnInfo serverAt(const std::string& addr, std::string id = "s1") {
  return tunnel::CdnInfo{id, "test", "http://" + addr, "tunnel.test", "8"};
}

// Polls `cond` until true or the limit passes.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

}  // namespace tunneltest
