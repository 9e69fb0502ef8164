// Certificate compression: a BoringSSL server on loopback that compresses its
// certificate with the algorithm a preset offers (brotli for Chrome and Edge,
// zlib for Safari); the handshake succeeds only if the client decompresses it.
#include <gtest/gtest.h>
#include <openssl/bytestring.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <brotli/encode.h>
#include <cstdlib>
#include <filesystem>

#include "dialer/dialer.h"
#include "test_util.h"
#include "tls/methods.h"

namespace {

using namespace tlsconn;
using namespace std::chrono_literals;
using tlstest::run;

std::atomic<int> gCompressed[3];

int compressBrotli(SSL*, CBB* out, const uint8_t* in, size_t len) {
  ++gCompressed[TLSEXT_cert_compression_brotli];
  size_t outLen = BrotliEncoderMaxCompressedSize(len);
  uint8_t* buf = nullptr;
  if (!CBB_reserve(out, &buf, outLen)) return 0;
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             len, in, &outLen, buf)) {
    return 0;
  }
  return CBB_did_write(out, outLen);
}

int compressZlib(SSL*, CBB* out, const uint8_t* in, size_t len) {
  ++gCompressed[TLSEXT_cert_compression_zlib];
  uLongf outLen = compressBound(len);
  uint8_t* buf = nullptr;
  if (!CBB_reserve(out, &buf, outLen)) return 0;
  if (compress(buf, &outLen, in, len) != Z_OK) return 0;
  return CBB_did_write(out, outLen);
}

class CertCompression : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::string(VX_BINARY_DIR) + "/tests/tls/compression-ca";
    std::string cmd = std::string(VX_SOURCE_DIR) + "/tests/sandbox/make-ca " + dir_ +
                      " local compress.example.test >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static std::string dir_;
};
std::string CertCompression::dir_;

// Serves one TLS handshake with certificate compression on.
class Server {
 public:
  explicit Server(const std::string& dir)
      : acceptor_(io_, tlstest::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    ctx_ = SSL_CTX_new(TLS_method());
    SSL_CTX_use_certificate_chain_file(ctx_, (dir + "/local.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, (dir + "/local.key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_add_cert_compression_alg(ctx_, TLSEXT_cert_compression_brotli, compressBrotli, nullptr);
    SSL_CTX_add_cert_compression_alg(ctx_, TLSEXT_cert_compression_zlib, compressZlib, nullptr);
    thread_ = std::thread([this] {
      auto sock = acceptor_.accept();
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, sock.native_handle());
      if (SSL_accept(ssl) == 1) SSL_write(ssl, "ok", 2);
      SSL_free(ssl);
    });
  }
  ~Server() {
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::string Addr() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  boost::asio::io_context io_;
  tlstest::tcp::acceptor acceptor_;
  SSL_CTX* ctx_;
  std::thread thread_;
};

TEST_F(CertCompression, PresetsDecompressTheAlgorithmTheyOffer) {
  struct Case {
    std::size_t row;
    int alg;
  } cases[] = {{1, TLSEXT_cert_compression_brotli},
               {4, TLSEXT_cert_compression_brotli},
               {5, TLSEXT_cert_compression_zlib}};
  MethodsConfig cfg;
  cfg.CaFile = dir_ + "/ca.pem";
  Methods m(cfg);
  for (const auto& c : cases) {
    SCOPED_TRACE(PresetSpec(c.row).Name);
    int before = gCompressed[c.alg];
    Server server(dir_);
    auto task = [&]() -> boost::asio::awaitable<HandshakeResult> {
      auto [ec, raw] =
          co_await dialer::DialTcpByAddr(core::Context::Background(), server.Addr(), 2s);
      if (ec) co_return HandshakeResult{ec, nullptr, {}};
      co_return co_await m.HandshakeWith(core::Context::Background(), raw, "compress.example.test",
                                         {true, c.row});
    };
    auto res = run(task());
    ASSERT_FALSE(res.ec) << res.ec.message();
    EXPECT_EQ(gCompressed[c.alg], before + 1);
    char buf[2];
    auto read = [conn = res.conn, &buf]() -> boost::asio::awaitable<core::IoResult> {
      co_return co_await conn->Read(boost::asio::buffer(buf));
    };
    auto r = run(read());
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(std::string(buf, r.n), "ok");
    res.conn->Close();
  }
}

}  // namespace
