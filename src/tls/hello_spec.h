// ClientHello specifications: what a TLS handshake offers, field by field.
//
// A specification is plain data, built fresh for every handshake. The browser
// presets and the three custom specifications are all expressed as one; Apply
// turns one into engine settings. What the engine cannot offer is listed in
// kEngineLimits and replaced by the nearest behaviour described there.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace tlsconn {

// Placeholder for a GREASE value (RFC 8701); the engine picks the value per
// handshake.
inline constexpr std::uint16_t kGrease = 0x0a0a;
bool IsGrease(std::uint16_t v);

namespace ext {
inline constexpr std::uint16_t kServerName = 0x0000;
inline constexpr std::uint16_t kStatusRequest = 0x0005;
inline constexpr std::uint16_t kSupportedGroups = 0x000a;
inline constexpr std::uint16_t kEcPointFormats = 0x000b;
inline constexpr std::uint16_t kSignatureAlgorithms = 0x000d;
inline constexpr std::uint16_t kAlpn = 0x0010;
inline constexpr std::uint16_t kSct = 0x0012;
inline constexpr std::uint16_t kPadding = 0x0015;
inline constexpr std::uint16_t kExtendedMasterSecret = 0x0017;
inline constexpr std::uint16_t kCompressCertificate = 0x001b;
inline constexpr std::uint16_t kRecordSizeLimit = 0x001c;
inline constexpr std::uint16_t kDelegatedCredentials = 0x0022;
inline constexpr std::uint16_t kSessionTicket = 0x0023;
inline constexpr std::uint16_t kSupportedVersions = 0x002b;
inline constexpr std::uint16_t kPskKeyExchangeModes = 0x002d;
inline constexpr std::uint16_t kKeyShare = 0x0033;
inline constexpr std::uint16_t kApplicationSettings = 0x4469;
inline constexpr std::uint16_t kEncryptedClientHello = 0xfe0d;
inline constexpr std::uint16_t kRenegotiationInfo = 0xff01;
}  // namespace ext

namespace group {
inline constexpr std::uint16_t kSecp256r1 = 0x0017;
inline constexpr std::uint16_t kSecp384r1 = 0x0018;
inline constexpr std::uint16_t kSecp521r1 = 0x0019;
inline constexpr std::uint16_t kX25519 = 0x001d;
inline constexpr std::uint16_t kFfdhe2048 = 0x0100;
inline constexpr std::uint16_t kFfdhe3072 = 0x0101;
inline constexpr std::uint16_t kX25519Kyber768Draft00 = 0x6399;
}  // namespace group

struct HpkeSuite {
  std::uint16_t Kdf = 0;
  std::uint16_t Aead = 0;
  bool operator==(const HpkeSuite&) const = default;
};

struct ClientHelloSpec {
  std::string Name;
  // 0 means: derived from SupportedVersions.
  std::uint16_t MinVersion = 0;
  std::uint16_t MaxVersion = 0;
  std::vector<std::uint16_t> CipherSuites;
  std::vector<std::uint8_t> CompressionMethods{0};
  // Extension types in the order offered; kGrease marks a GREASE extension.
  std::vector<std::uint16_t> Extensions;
  // Extensions put in a new random order per handshake; GREASE extensions at
  // either end keep their places.
  bool ShuffleExtensions = false;

  // Contents of the extensions listed above.
  std::string ServerName;
  std::vector<std::uint16_t> SupportedGroups;
  std::vector<std::uint16_t> KeyShares;
  std::vector<std::uint8_t> PointFormats{0};
  std::vector<std::string> Alpn;
  std::vector<std::string> ApplicationSettings;  // ALPS protocols
  std::vector<std::uint16_t> SignatureAlgorithms;
  std::vector<std::uint16_t> DelegatedCredentialAlgorithms;
  std::vector<std::uint16_t> SupportedVersions;
  std::vector<std::uint8_t> PskModes;
  std::vector<std::uint16_t> CertCompression;  // RFC 8879 algorithms: 1 zlib, 2 brotli
  std::uint16_t RecordSizeLimit = 0;
  std::vector<HpkeSuite> EchSuites;  // GREASE ECH candidates
  std::vector<std::uint16_t> EchPayloadLengths;
  // renegotiation_info is offered empty; true allows one renegotiation.
  bool RenegotiateOnce = false;
};

// The browser preset table: row, browser name, version.
struct PresetRow {
  const char* Browser;
  const char* Version;
};
inline constexpr std::array<PresetRow, 6> kPresets{{
    {"Firefox", "120"},
    {"Chrome", "120"},
    {"Chrome", "120_PQ"},
    {"iOS", "14"},
    {"Edge", "85"},
    {"Safari", "16.0"},
}};

// The preset of a row (0..5) of kPresets.
ClientHelloSpec PresetSpec(std::size_t row);

// The three custom specification builders; each call returns a new value.
using SpecBuilder = ClientHelloSpec (*)();
ClientHelloSpec FirefoxLikeSpec();
ClientHelloSpec ChromeLikeSpec();
ClientHelloSpec ChromePqLikeSpec();
inline constexpr std::array<SpecBuilder, 3> kCustomSpecs{FirefoxLikeSpec, ChromeLikeSpec,
                                                         ChromePqLikeSpec};

// What this engine cannot put into a ClientHello, and what it does instead.
struct EngineLimit {
  const char* Field;
  const char* Instead;
};
extern const std::vector<EngineLimit> kEngineLimits;

// Values of the specification that the engine leaves out (see kEngineLimits).
bool GroupUnsupported(std::uint16_t g);
bool CipherUnsupported(std::uint16_t c);
bool ExtensionUnsupported(std::uint16_t e);

// Configures a fresh context and connection from `spec`. The server name and
// verification are set by the caller. Fails with Errc::bad_spec for values the
// engine does not know at all (as opposed to the known limits above).
std::error_code Apply(const ClientHelloSpec& spec, SSL_CTX* ctx, SSL* ssl);

}  // namespace tlsconn
