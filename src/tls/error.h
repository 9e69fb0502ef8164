// Errors of the TLS engine and the HTTP transports.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace tlsconn {

enum class Errc {
  bad_spec = 1,    // a ClientHello specification the engine cannot apply
  no_server_name,  // verification needs a name or address to check
  engine,          // an engine call failed without a more precise reason
  protocol,        // the peer broke the TLS or HTTP protocol
  bad_url,         // a request URL that cannot be split
  stream_reset,    // the HTTP/2 peer reset the stream
  going_away,      // the HTTP/2 peer stopped taking new streams
  bad_request,     // a request the transport cannot put on the wire
  body_too_large,  // a response body over the transport's limit
};

const std::error_category& Category();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }

// The engine's error for an SSL library failure (packed error code), and for a
// failed certificate verification (an X509 verification result).
std::error_code SslError(std::uint32_t packed);
std::error_code VerifyError(long x509Result);
bool IsVerifyError(const std::error_code& ec);

}  // namespace tlsconn

template <>
struct std::is_error_code_enum<tlsconn::Errc> : std::true_type {};
