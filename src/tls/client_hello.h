// Reader of a ClientHello record: what a handshake actually offered.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tls/hello_spec.h"

namespace tlsconn {

struct KeyShareEntry {
  std::uint16_t Group = 0;
  std::size_t Length = 0;
};

struct HelloExtension {
  std::uint16_t Type = 0;
  std::vector<std::uint8_t> Data;
};

// The fields of one ClientHello, decoded.
struct ClientHelloInfo {
  std::uint16_t RecordVersion = 0;
  std::uint16_t LegacyVersion = 0;
  std::size_t SessionIdLength = 0;
  std::vector<std::uint16_t> CipherSuites;
  std::vector<std::uint8_t> CompressionMethods;
  std::vector<HelloExtension> Extensions;

  std::optional<std::string> ServerName;
  std::vector<std::uint16_t> SupportedGroups;
  std::vector<KeyShareEntry> KeyShares;
  std::vector<std::uint8_t> PointFormats;
  std::vector<std::string> Alpn;
  std::vector<std::string> ApplicationSettings;
  std::vector<std::uint16_t> SignatureAlgorithms;
  std::vector<std::uint16_t> SupportedVersions;
  std::vector<std::uint8_t> PskModes;
  std::vector<std::uint16_t> CertCompression;
  std::optional<HpkeSuite> EchSuite;
  std::size_t EchPayloadLength = 0;

  std::vector<std::uint16_t> ExtensionTypes() const;
  const HelloExtension* Find(std::uint16_t type) const;
};

enum class ParseStatus { ok, need_more, malformed };

struct ParseResult {
  ParseStatus Status = ParseStatus::malformed;
  ClientHelloInfo Hello;
  // Bytes of the records that held the ClientHello.
  std::size_t Consumed = 0;
};

// Reads a ClientHello from the start of a TLS byte stream (one or more
// handshake records). No I/O; need_more when the input stops short.
ParseResult ParseClientHello(std::span<const std::uint8_t> stream);

}  // namespace tlsconn
