/*
 * Maps every error value of one std::error_category to its message. Values fall into three bands:
 * the Errc values, kSslBase plus a packed OpenSSL error, and kVerifyBase plus an X509 verification
 * result. SslError and VerifyError encode into these bands, and message decodes them, highest band
 * first.
 */
#include "tls/error.h"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace tlsconn {
namespace {

// Library failures carry the packed error (below 2^30); verification results
// sit above kVerifyBase.
constexpr int kSslBase = 0x100;
constexpr int kVerifyBase = 0x40000000;

class CategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int ev) const override {
    // Checked first, because verify values also pass the kSslBase test.
    if (ev >= kVerifyBase) {
      return std::string("tls: failed to verify certificate: ") +
             X509_verify_cert_error_string(ev - kVerifyBase);
    }
    if (ev >= kSslBase) {
      auto packed = static_cast<std::uint32_t>(ev - kSslBase);
      const char* reason = ERR_reason_error_string(packed);
      // OpenSSL returns null for codes it has no reason text for.
      return std::string("tls: ") + (reason ? reason : "handshake failure");
    }
    switch (static_cast<Errc>(ev)) {
      case Errc::bad_spec: return "tls: ClientHello specification cannot be applied";
      case Errc::no_server_name: return "tls: no server name to verify";
      case Errc::engine: return "tls: internal error";
      case Errc::protocol: return "protocol error";
      case Errc::bad_url: return "invalid URL";
      case Errc::stream_reset: return "http2: stream reset by peer";
      case Errc::going_away: return "http2: server sent GOAWAY";
      case Errc::bad_request: return "http: request cannot be sent";
      case Errc::body_too_large: return "http: response body too large";
    }
    // Values outside all three bands.
    return "tls: unknown error";
  }
};

}  // namespace

const std::error_category& Category() {
  // One shared instance, because error_category equality compares object addresses.
  static const CategoryImpl c;
  return c;
}

std::error_code SslError(std::uint32_t packed) {
  // Zero, and any code that would reach the verify band, become Errc::engine. The limit 0x40000000
  // - 0x100 keeps packed + 0x100 below kVerifyBase.
  if (packed == 0 || packed >= static_cast<std::uint32_t>(kVerifyBase - kSslBase))
    return Errc::engine;
  return {static_cast<int>(packed) + kSslBase, Category()};
}

std::error_code VerifyError(long x509Result) {
  // Example: X509 result 10 becomes 0x4000000A.
  return {kVerifyBase + static_cast<int>(x509Result), Category()};
}

bool IsVerifyError(const std::error_code& ec) {
  return ec.category() == Category() && ec.value() >= kVerifyBase;
}

}  // namespace tlsconn
