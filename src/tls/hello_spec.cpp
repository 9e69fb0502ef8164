#include "tls/hello_spec.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <brotli/decode.h>
#include <algorithm>

#include "tls/error.h"

namespace tlsconn {

bool IsGrease(std::uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

const std::vector<EngineLimit> kEngineLimits = {
    {"supported_groups: X25519Kyber768Draft00 (0x6399)",
     "left out of supported_groups and key_share; the remaining groups keep their order"},
    {"supported_groups: ffdhe2048, ffdhe3072 (0x0100, 0x0101)", "left out"},
    {"key_share: more than one real share (e.g. x25519 and secp256r1)",
     "one share for the first non-GREASE group, after the GREASE share when GREASE is on"},
    {"delegated_credentials (0x0022)", "extension not sent"},
    {"record_size_limit (0x001c)", "extension not sent"},
    {"TLS 1.3 cipher suite order",
     "fixed by the engine: 0x1301, 0x1302, 0x1303 (all three always offered)"},
    {"TLS 1.2 suites 0xc008, 0xc012, 0xc023, 0xc024, 0xc027, 0xc028, 0x003c, 0x003d",
     "left out of the cipher list; the others keep their order"},
    {"extension order without shuffling",
     "the engine's fixed order: GREASE, server_name, encrypted_client_hello, "
     "extended_master_secret, "
     "renegotiation_info, supported_groups, ec_point_formats, session_ticket, ALPN, "
     "status_request, "
     "signature_algorithms, SCT, key_share, psk_key_exchange_modes, supported_versions, "
     "compress_certificate, application_settings, GREASE, padding"},
    {"encrypted_client_hello GREASE: HPKE suite and payload length",
     "one suite, KDF 0x0001 with AEAD 0x0001 (0x0003 without AES hardware); the payload length is "
     "the engine's choice"},
    {"final GREASE extension contents", "one zero byte, as the browsers send it"},
    {"padding (0x0015)", "added by the engine only when the ClientHello is 256 to 511 bytes long"},
};

bool GroupUnsupported(std::uint16_t g) {
  return g == group::kFfdhe2048 || g == group::kFfdhe3072 || g == group::kX25519Kyber768Draft00;
}

bool CipherUnsupported(std::uint16_t c) {
  switch (c) {
    case 0xc008:
    case 0xc012:
    case 0xc023:
    case 0xc024:
    case 0xc027:
    case 0xc028:
    case 0x003c:
    case 0x003d: return true;
  }
  return false;
}

bool ExtensionUnsupported(std::uint16_t e) {
  return e == ext::kDelegatedCredentials || e == ext::kRecordSizeLimit;
}

namespace {

using namespace ext;

const std::vector<std::uint16_t> kChromeSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503,
                                                   0x0805, 0x0501, 0x0806, 0x0601};
const std::vector<std::uint16_t> kSafariSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                                                   0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
const std::vector<std::uint16_t> kChromeCiphers = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f,
                                                   0xc02c,  0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014,
                                                   0x009c,  0x009d, 0x002f, 0x0035};

ClientHelloSpec firefox(std::vector<std::string> alpn) {
  ClientHelloSpec s;
  s.MinVersion = TLS1_2_VERSION;
  s.MaxVersion = TLS1_3_VERSION;
  s.CipherSuites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
                    0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.Extensions = {kServerName,
                  kExtendedMasterSecret,
                  kRenegotiationInfo,
                  kSupportedGroups,
                  kEcPointFormats,
                  kSessionTicket,
                  kAlpn,
                  kStatusRequest,
                  kDelegatedCredentials,
                  kKeyShare,
                  kSupportedVersions,
                  kSignatureAlgorithms,
                  kPskKeyExchangeModes,
                  kRecordSizeLimit,
                  kEncryptedClientHello};
  s.SupportedGroups = {group::kX25519,    group::kSecp256r1, group::kSecp384r1,
                       group::kSecp521r1, group::kFfdhe2048, group::kFfdhe3072};
  s.KeyShares = {group::kX25519, group::kSecp256r1};
  s.Alpn = std::move(alpn);
  s.DelegatedCredentialAlgorithms = {0x0403, 0x0503, 0x0603, 0x0203};
  s.SupportedVersions = {TLS1_3_VERSION, TLS1_2_VERSION};
  s.SignatureAlgorithms = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806,
                           0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
  s.PskModes = {1};
  s.RecordSizeLimit = 0x4001;
  s.EchSuites = {{0x0001, 0x0001}, {0x0001, 0x0003}};
  s.EchPayloadLengths = {223};
  s.RenegotiateOnce = true;
  return s;
}

ClientHelloSpec chrome(std::vector<std::string> alpn, std::vector<std::string> alps, bool pq) {
  ClientHelloSpec s;
  s.CipherSuites = kChromeCiphers;
  s.Extensions = {kGrease,
                  kServerName,
                  kExtendedMasterSecret,
                  kRenegotiationInfo,
                  kSupportedGroups,
                  kEcPointFormats,
                  kSessionTicket,
                  kAlpn,
                  kStatusRequest,
                  kSignatureAlgorithms,
                  kSct,
                  kKeyShare,
                  kPskKeyExchangeModes,
                  kSupportedVersions,
                  kCompressCertificate};
  if (!alps.empty()) s.Extensions.push_back(kApplicationSettings);
  s.Extensions.push_back(kEncryptedClientHello);
  s.Extensions.push_back(kGrease);
  s.ShuffleExtensions = true;
  if (pq) {
    s.SupportedGroups = {kGrease, group::kX25519Kyber768Draft00, group::kX25519, group::kSecp256r1,
                         group::kSecp384r1};
    s.KeyShares = {kGrease, group::kX25519Kyber768Draft00, group::kX25519};
  } else {
    s.SupportedGroups = {kGrease, group::kX25519, group::kSecp256r1, group::kSecp384r1};
    s.KeyShares = {kGrease, group::kX25519};
  }
  s.Alpn = std::move(alpn);
  s.ApplicationSettings = std::move(alps);
  s.SignatureAlgorithms = kChromeSigAlgs;
  s.SupportedVersions = {kGrease, TLS1_3_VERSION, TLS1_2_VERSION};
  s.PskModes = {1};
  s.CertCompression = {TLSEXT_cert_compression_brotli};
  s.EchSuites = {{0x0001, 0x0001}, {0x0001, 0x0003}};
  s.EchPayloadLengths = {128, 160, 192, 224};
  s.RenegotiateOnce = true;
  return s;
}

// Safari on iOS 14 and macOS Safari 16.0 differ in their cipher lists and
// certificate compression.
ClientHelloSpec safari(bool ios14) {
  ClientHelloSpec s;
  if (ios14) {
    s.CipherSuites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f,
                      0xcca8,  0xc024, 0xc023, 0xc00a, 0xc009, 0xc028, 0xc027, 0xc014, 0xc013,
                      0x009d,  0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  } else {
    s.CipherSuites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9,
                      0xc030,  0xc02f, 0xcca8, 0xc00a, 0xc009, 0xc014, 0xc013,
                      0x009d,  0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  }
  s.Extensions = {kGrease,
                  kServerName,
                  kExtendedMasterSecret,
                  kRenegotiationInfo,
                  kSupportedGroups,
                  kEcPointFormats,
                  kAlpn,
                  kStatusRequest,
                  kSignatureAlgorithms,
                  kSct,
                  kKeyShare,
                  kPskKeyExchangeModes,
                  kSupportedVersions};
  if (!ios14) s.Extensions.push_back(kCompressCertificate);
  s.Extensions.push_back(kGrease);
  s.Extensions.push_back(kPadding);
  s.MinVersion = TLS1_VERSION;
  s.MaxVersion = TLS1_3_VERSION;
  s.SupportedGroups = {kGrease, group::kX25519, group::kSecp256r1, group::kSecp384r1,
                       group::kSecp521r1};
  s.KeyShares = {kGrease, group::kX25519};
  s.Alpn = {"h2", "http/1.1"};
  s.SignatureAlgorithms = kSafariSigAlgs;
  s.SupportedVersions = {kGrease, TLS1_3_VERSION, TLS1_2_VERSION, TLS1_1_VERSION, TLS1_VERSION};
  s.PskModes = {1};
  if (!ios14) s.CertCompression = {TLSEXT_cert_compression_zlib};
  s.RenegotiateOnce = true;
  return s;
}

ClientHelloSpec edge85() {
  ClientHelloSpec s;
  s.CipherSuites = kChromeCiphers;
  s.Extensions = {kGrease,
                  kServerName,
                  kExtendedMasterSecret,
                  kRenegotiationInfo,
                  kSupportedGroups,
                  kEcPointFormats,
                  kSessionTicket,
                  kAlpn,
                  kStatusRequest,
                  kSignatureAlgorithms,
                  kSct,
                  kKeyShare,
                  kPskKeyExchangeModes,
                  kSupportedVersions,
                  kCompressCertificate,
                  kGrease,
                  kPadding};
  s.MinVersion = TLS1_VERSION;
  s.MaxVersion = TLS1_3_VERSION;
  s.SupportedGroups = {kGrease, group::kX25519, group::kSecp256r1, group::kSecp384r1};
  s.KeyShares = {kGrease, group::kX25519};
  s.Alpn = {"h2", "http/1.1"};
  s.SignatureAlgorithms = kChromeSigAlgs;
  s.SupportedVersions = {kGrease, TLS1_3_VERSION, TLS1_2_VERSION, TLS1_1_VERSION, TLS1_VERSION};
  s.PskModes = {1};
  s.CertCompression = {TLSEXT_cert_compression_brotli};
  s.RenegotiateOnce = true;
  return s;
}

// Certificate decompression for the algorithms the presets offer.
int decompressBrotli(SSL*, CRYPTO_BUFFER** out, size_t uncompressedLen, const uint8_t* in,
                     size_t inLen) {
  uint8_t* data = nullptr;
  bssl::UniquePtr<CRYPTO_BUFFER> buf(CRYPTO_BUFFER_alloc(&data, uncompressedLen));
  if (!buf) return 0;
  size_t outLen = uncompressedLen;
  if (BrotliDecoderDecompress(inLen, in, &outLen, data) != BROTLI_DECODER_RESULT_SUCCESS ||
      outLen != uncompressedLen) {
    return 0;
  }
  *out = buf.release();
  return 1;
}

int decompressZlib(SSL*, CRYPTO_BUFFER** out, size_t uncompressedLen, const uint8_t* in,
                   size_t inLen) {
  uint8_t* data = nullptr;
  bssl::UniquePtr<CRYPTO_BUFFER> buf(CRYPTO_BUFFER_alloc(&data, uncompressedLen));
  if (!buf) return 0;
  uLongf outLen = uncompressedLen;
  if (uncompress(data, &outLen, in, inLen) != Z_OK || outLen != uncompressedLen) return 0;
  *out = buf.release();
  return 1;
}

bool has(const std::vector<std::uint16_t>& v, std::uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

std::error_code specError() {
  ERR_clear_error();
  return Errc::bad_spec;
}

}  // namespace

ClientHelloSpec PresetSpec(std::size_t row) {
  ClientHelloSpec s;
  switch (row) {
    case 0: s = firefox({"h2", "http/1.1"}); break;
    case 1: s = chrome({"h2", "http/1.1"}, {"h2"}, false); break;
    case 2: s = chrome({"h2", "http/1.1"}, {"h2"}, true); break;
    case 3: s = safari(true); break;
    case 4: s = edge85(); break;
    default: s = safari(false); break;
  }
  const auto& p = kPresets[row < kPresets.size() ? row : kPresets.size() - 1];
  s.Name = std::string(p.Browser) + " " + p.Version;
  return s;
}

ClientHelloSpec FirefoxLikeSpec() {
  auto s = firefox({"http/1.1"});
  s.Name = "custom 1 (Firefox-like)";
  return s;
}

ClientHelloSpec ChromeLikeSpec() {
  auto s = chrome({"http/1.1"}, {}, false);
  s.Name = "custom 2 (Chrome-like)";
  return s;
}

ClientHelloSpec ChromePqLikeSpec() {
  auto s = chrome({"http/1.1"}, {}, true);
  s.Name = "custom 3 (Chrome-like, post-quantum)";
  return s;
}

std::error_code Apply(const ClientHelloSpec& spec, SSL_CTX* ctx, SSL* ssl) {
  const auto& exts = spec.Extensions;
  bool grease = has(exts, kGrease) || has(spec.CipherSuites, kGrease) ||
                has(spec.SupportedGroups, kGrease) || has(spec.SupportedVersions, kGrease);
  SSL_CTX_set_grease_enabled(ctx, grease ? 1 : 0);

  // Versions: explicit, or the range of supported_versions.
  std::uint16_t minV = spec.MinVersion, maxV = spec.MaxVersion;
  if (minV == 0 || maxV == 0) {
    std::uint16_t lo = 0xffff, hi = 0;
    for (auto v : spec.SupportedVersions) {
      if (IsGrease(v)) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    if (hi == 0) {
      lo = TLS1_2_VERSION;
      hi = has(exts, kSupportedVersions) ? TLS1_3_VERSION : TLS1_2_VERSION;
    }
    if (minV == 0) minV = lo;
    if (maxV == 0) maxV = hi;
  }
  if (!SSL_set_min_proto_version(ssl, minV) || !SSL_set_max_proto_version(ssl, maxV)) {
    return specError();
  }

  // Cipher suites: TLS 1.3 suites are not configurable; the rest in order.
  std::string list;
  for (auto c : spec.CipherSuites) {
    if (IsGrease(c) || (c >> 8) == 0x13 || CipherUnsupported(c)) continue;
    const SSL_CIPHER* cipher = SSL_get_cipher_by_value(c);
    if (cipher == nullptr) return specError();
    if (!list.empty()) list += ':';
    list += SSL_CIPHER_get_name(cipher);
  }
  if (list.empty() || !SSL_set_strict_cipher_list(ssl, list.c_str())) return specError();
  if (spec.CompressionMethods != std::vector<std::uint8_t>{0}) return specError();

  for (auto e : exts) {
    if (e == kGrease || ExtensionUnsupported(e)) continue;
    switch (e) {
      case kServerName:
      case kStatusRequest:
      case kSupportedGroups:
      case kEcPointFormats:
      case kSignatureAlgorithms:
      case kAlpn:
      case kSct:
      case kPadding:
      case kExtendedMasterSecret:
      case kCompressCertificate:
      case kSessionTicket:
      case kSupportedVersions:
      case kPskKeyExchangeModes:
      case kKeyShare:
      case kApplicationSettings:
      case kEncryptedClientHello:
      case kRenegotiationInfo: break;
      default: return specError();
    }
  }

  // Groups; the engine sends its key share for the first one.
  if (has(exts, kSupportedGroups)) {
    std::vector<int> nids;
    for (auto g : spec.SupportedGroups) {
      if (IsGrease(g) || GroupUnsupported(g)) continue;
      switch (g) {
        case group::kX25519: nids.push_back(NID_X25519); break;
        case group::kSecp256r1: nids.push_back(NID_X9_62_prime256v1); break;
        case group::kSecp384r1: nids.push_back(NID_secp384r1); break;
        case group::kSecp521r1: nids.push_back(NID_secp521r1); break;
        default: return specError();
      }
    }
    if (nids.empty() || !SSL_set1_curves(ssl, nids.data(), nids.size())) return specError();
  }
  if (has(exts, kEcPointFormats) && spec.PointFormats != std::vector<std::uint8_t>{0}) {
    return specError();
  }
  if (!spec.SignatureAlgorithms.empty() &&
      !SSL_set_verify_algorithm_prefs(ssl, spec.SignatureAlgorithms.data(),
                                      spec.SignatureAlgorithms.size())) {
    return specError();
  }
  if (has(exts, kAlpn)) {
    std::vector<std::uint8_t> wire;
    for (const auto& p : spec.Alpn) {
      if (p.empty() || p.size() > 255) return specError();
      wire.push_back(static_cast<std::uint8_t>(p.size()));
      wire.insert(wire.end(), p.begin(), p.end());
    }
    // Returns zero on success.
    if (wire.empty() || SSL_set_alpn_protos(ssl, wire.data(), wire.size()) != 0) return specError();
  }
  if (has(exts, kApplicationSettings)) {
    for (const auto& p : spec.ApplicationSettings) {
      if (!SSL_add_application_settings(ssl, reinterpret_cast<const uint8_t*>(p.data()), p.size(),
                                        nullptr, 0)) {
        return specError();
      }
    }
  }
  if (has(exts, kStatusRequest)) SSL_enable_ocsp_stapling(ssl);
  if (has(exts, kSct)) SSL_enable_signed_cert_timestamps(ssl);
  if (!has(exts, kSessionTicket)) SSL_set_options(ssl, SSL_OP_NO_TICKET);
  if (has(exts, kCompressCertificate)) {
    for (auto alg : spec.CertCompression) {
      ssl_cert_decompression_func_t fn = nullptr;
      if (alg == TLSEXT_cert_compression_brotli) fn = decompressBrotli;
      if (alg == TLSEXT_cert_compression_zlib) fn = decompressZlib;
      if (fn == nullptr || !SSL_CTX_add_cert_compression_alg(ctx, alg, nullptr, fn)) {
        return specError();
      }
    }
  }
  if (has(exts, kPskKeyExchangeModes) && spec.PskModes != std::vector<std::uint8_t>{1}) {
    return specError();
  }
  SSL_set_enable_ech_grease(ssl, has(exts, kEncryptedClientHello) ? 1 : 0);
  SSL_set_permute_extensions(ssl, spec.ShuffleExtensions ? 1 : 0);
  SSL_set_renegotiate_mode(ssl,
                           spec.RenegotiateOnce ? ssl_renegotiate_once : ssl_renegotiate_never);
  return {};
}

}  // namespace tlsconn
