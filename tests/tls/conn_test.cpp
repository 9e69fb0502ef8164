// TlsConn's data path against an in-process BoringSSL echo server on
// loopback: what is written arrives whole and in order in both directions,
// whatever the sizes, and one write leaves as one write of the connection
// underneath, all its records together.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <thread>

#include "common/test_dir.h"
#include "dialer/dialer.h"
#include "test_util.h"
#include "tls/tls_conn.h"

namespace {

using namespace tlsconn;
using namespace std::chrono_literals;
using tlstest::run;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Serves one connection: TLS, then every byte read is written back at once.
class EchoServer {
 public:
  EchoServer(const std::string& cert, const std::string& key)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    // Wakes an accept that never got its client.
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::string Addr() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  void serve() {
    tcp::socket s(io_);
    boost::system::error_code ec;
    acceptor_.accept(s, ec);
    if (ec) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, s.native_handle());
    if (SSL_accept(ssl) == 1) {
      std::vector<std::uint8_t> buf(100000);
      for (;;) {
        int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0 || SSL_write(ssl, buf.data(), n) != n) break;
      }
    }
    SSL_free(ssl);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
};

// The connection under TLS, recording the size of every write.
class Recording final : public core::Conn {
 public:
  explicit Recording(core::ConnPtr c) : c_(std::move(c)) {}
  asio::awaitable<core::IoResult> Read(asio::mutable_buffer b) override { return c_->Read(b); }
  asio::awaitable<core::IoResult> Write(asio::const_buffer b) override {
    {
      std::lock_guard lock(mu);
      writes.push_back(b.size());
    }
    return c_->Write(b);
  }
  void Close() override { c_->Close(); }
  core::Endpoint LocalAddr() const override { return c_->LocalAddr(); }
  core::Endpoint RemoteAddr() const override { return c_->RemoteAddr(); }
  void SetReadDeadline(core::Deadline t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(core::Deadline t) override { c_->SetWriteDeadline(t); }

  std::mutex mu;
  std::vector<std::size_t> writes;

 private:
  core::ConnPtr c_;
};

std::uint8_t byteAt(std::size_t i) { return static_cast<std::uint8_t>((i * 7) ^ (i >> 11)); }

TEST(TlsConn, WritesLeaveWholeAndEchoesArriveIntact) {
  TestDir dir;
  ASSERT_EQ(std::system((std::string(VX_SOURCE_DIR) + "/tests/sandbox/make-ca '" + dir.path() +
                         "' echo echo.test 127.0.0.1 >/dev/null 2>&1")
                            .c_str()),
            0);
  EchoServer server(dir.file("echo.pem"), dir.file("echo.key"));
  std::shared_ptr<Recording> rec;
  auto task = [&]() -> asio::awaitable<void> {
    auto [ec, raw] = co_await dialer::DialTcpByAddr(core::Context::Background(), server.Addr(), 2s);
    EXPECT_FALSE(ec);
    if (ec) co_return;
    rec = std::make_shared<Recording>(raw);
    HandshakeConfig cfg{"echo.test", ChromeLikeSpec(), dir.file("ca.pem")};
    auto hs = co_await TlsConn::Handshake(
        core::Context::WithTimeout(core::Context::Background(), 5s), rec, cfg);
    EXPECT_FALSE(hs.ec) << hs.ec.message();
    if (hs.ec) co_return;
    auto& tls = *hs.conn;
    // Sizes around record and frame bounds; a tunnel frame is 65,539 bytes.
    const std::size_t sizes[] = {1, 16384, 16385, 65539, 300000, 3, 65536, 600000};
    std::size_t at = 0;
    std::vector<std::uint8_t> out, in(200000);
    for (std::size_t size : sizes) {
      out.resize(size);
      for (std::size_t i = 0; i < size; ++i) out[i] = byteAt(at + i);
      std::size_t before;
      {
        std::lock_guard lock(rec->mu);
        before = rec->writes.size();
      }
      auto w = co_await tls.Write(asio::buffer(out));
      EXPECT_FALSE(w.ec) << size;
      EXPECT_EQ(w.n, size);
      {
        std::lock_guard lock(rec->mu);
        // Up to 256 KiB of plaintext per write underneath, its records
        // together.
        EXPECT_EQ(rec->writes.size() - before, (size + 256 * 1024 - 1) / (256 * 1024)) << size;
      }
      for (std::size_t got = 0; got < size;) {
        tls.SetReadDeadline(core::SteadyClock::now() + 5s);
        auto r = co_await tls.Read(asio::buffer(in));
        EXPECT_FALSE(r.ec) << size << ": " << r.ec.message();
        if (r.ec) co_return;
        for (std::size_t i = 0; i < r.n; ++i) {
          if (in[i] != byteAt(at + got + i)) {
            ADD_FAILURE() << "byte " << got + i << " of the echo differs";
            co_return;
          }
        }
        got += r.n;
      }
      at += size;
    }
    tls.Close();
  };
  run(task());
}

}  // namespace
