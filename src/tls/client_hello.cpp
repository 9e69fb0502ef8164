/*
 * Decodes a ClientHello from the start of a TLS byte stream. ParseClientHello first joins
 * handshake records until the whole message is present. It then walks the fixed fields and the
 * extension list with Reader, a bounds-checked cursor whose failure flag sticks. Every extension
 * is kept raw in Extensions, and decodeExtension also fills the typed field for the types it
 * knows. The result stays malformed unless the message is read exactly to its end.
 */
#include "tls/client_hello.h"

namespace tlsconn {
namespace {

// A bounds-checked reader; any short read marks it failed.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}
  bool ok() const { return ok_; }
  bool empty() const { return pos_ >= d_.size(); }
  std::uint32_t u8() { return take(1) ? d_[pos_ - 1] : 0; }
  std::uint32_t u16() { return take(2) ? (d_[pos_ - 2] << 8) | d_[pos_ - 1] : 0; }
  std::uint32_t u24() {
    return take(3) ? (d_[pos_ - 3] << 16) | (d_[pos_ - 2] << 8) | d_[pos_ - 1] : 0;
  }
  std::span<const std::uint8_t> bytes(std::size_t n) {
    if (!take(n)) return {};
    return d_.subspan(pos_ - n, n);
  }
  // The sub-reader covers the length-prefixed block and starts with this reader's failure state,
  // so a failed length read yields a failed, empty child. A failure inside the child does not mark
  // the parent.
  Reader sub8() { return Reader(bytes(u8()), ok_); }
  Reader sub16() { return Reader(bytes(u16()), ok_); }

 private:
  Reader(std::span<const std::uint8_t> d, bool ok) : d_(d), ok_(ok) {}
  bool take(std::size_t n) {
    // Comparing the bytes that remain, rather than pos_ + n, cannot overflow, because pos_ never
    // passes d_.size().
    if (!ok_ || d_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    pos_ += n;
    return true;
  }
  std::span<const std::uint8_t> d_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Takes the reader by value and reads 16-bit entries until its block is used up or a read fails.
std::vector<std::uint16_t> list16(Reader r) {
  std::vector<std::uint16_t> out;
  while (r.ok() && !r.empty()) out.push_back(static_cast<std::uint16_t>(r.u16()));
  return out;
}

std::vector<std::uint8_t> list8(Reader r) {
  std::vector<std::uint8_t> out;
  while (r.ok() && !r.empty()) out.push_back(static_cast<std::uint8_t>(r.u8()));
  return out;
}

// Returns false only when the list-shaped extensions fail to parse. Unknown types return true and
// stay only in Extensions.
bool decodeExtension(HelloExtension& e, ClientHelloInfo& h) {
  Reader r(e.Data);
  switch (e.Type) {
    case ext::kServerName: {
      Reader list = r.sub16();
      while (list.ok() && !list.empty()) {
        auto type = list.u8();
        auto name = list.bytes(list.u16());
        // Type 0 is host_name; a later host_name entry overwrites an earlier one.
        if (type == 0) h.ServerName = std::string(name.begin(), name.end());
      }
      return list.ok();
    }
    case ext::kSupportedGroups: h.SupportedGroups = list16(r.sub16()); break;
    case ext::kEcPointFormats: h.PointFormats = list8(r.sub8()); break;
    case ext::kSignatureAlgorithms: h.SignatureAlgorithms = list16(r.sub16()); break;
    // In a ClientHello, supported_versions has a one-byte length prefix with two-byte entries.
    case ext::kSupportedVersions: h.SupportedVersions = list16(r.sub8()); break;
    case ext::kPskKeyExchangeModes: h.PskModes = list8(r.sub8()); break;
    case ext::kAlpn:
    case ext::kApplicationSettings: {
      Reader list = r.sub16();
      std::vector<std::string> out;
      while (list.ok() && !list.empty()) {
        auto p = list.bytes(list.u8());
        out.emplace_back(p.begin(), p.end());
      }
      if (!list.ok()) return false;
      (e.Type == ext::kAlpn ? h.Alpn : h.ApplicationSettings) = std::move(out);
      break;
    }
    case ext::kCompressCertificate: {
      h.CertCompression = list16(r.sub8());
      break;
    }
    case ext::kKeyShare: {
      Reader list = r.sub16();
      while (list.ok() && !list.empty()) {
        KeyShareEntry k;
        k.Group = static_cast<std::uint16_t>(list.u16());
        // Only the size of each key share is kept, not the key bytes.
        k.Length = list.bytes(list.u16()).size();
        h.KeyShares.push_back(k);
      }
      return list.ok();
    }
    case ext::kEncryptedClientHello: {
      if (r.u8() != 0) return r.ok();  // not the outer form
      HpkeSuite s;
      s.Kdf = static_cast<std::uint16_t>(r.u16());
      s.Aead = static_cast<std::uint16_t>(r.u16());
      r.u8();            // config id
      r.bytes(r.u16());  // enc
      // Only the payload's length is recorded.
      h.EchPayloadLength = r.bytes(r.u16()).size();
      h.EchSuite = s;
      break;
    }
    default: return true;
  }
  return r.ok();
}

}  // namespace

// Types come in wire order, and duplicates are kept.
std::vector<std::uint16_t> ClientHelloInfo::ExtensionTypes() const {
  std::vector<std::uint16_t> out;
  for (const auto& e : Extensions) out.push_back(e.Type);
  return out;
}

// Returns the first extension of that type, or null.
const HelloExtension* ClientHelloInfo::Find(std::uint16_t type) const {
  for (const auto& e : Extensions) {
    if (e.Type == type) return &e;
  }
  return nullptr;
}

ParseResult ParseClientHello(std::span<const std::uint8_t> stream) {
  ParseResult res;
  // Gather handshake bytes from consecutive handshake records until the
  // message is complete.
  std::vector<std::uint8_t> msg;
  std::size_t pos = 0;
  std::size_t need = 0;
  bool first = true;
  for (;;) {
    // Fewer than the five header bytes of a record are left.
    if (stream.size() - pos < 5) {
      res.Status = ParseStatus::need_more;
      return res;
    }
    if (stream[pos] != 22) return res;  // not a handshake record
    std::uint16_t version = static_cast<std::uint16_t>((stream[pos + 1] << 8) | stream[pos + 2]);
    std::size_t len = (stream[pos + 3] << 8) | stream[pos + 4];
    // A zero length, or one over 2^14 + 256, rejects the stream.
    if (len == 0 || len > (1 << 14) + 256) return res;
    if (first) res.Hello.RecordVersion = version;
    if (stream.size() - pos - 5 < len) {
      res.Status = ParseStatus::need_more;
      return res;
    }
    msg.insert(msg.end(), stream.begin() + pos + 5, stream.begin() + pos + 5 + len);
    pos += 5 + len;
    if (first) {
      if (msg.size() < 4) return res;
      if (msg[0] != 1) return res;  // not a ClientHello
      // The 24-bit handshake length plus the 4-byte header. Example: bytes 01 00 01 fc give need =
      // 4 + 508 = 512.
      need = 4 + ((msg[1] << 16) | (msg[2] << 8) | msg[3]);
      first = false;
    }
    if (msg.size() >= need) break;
  }
  // Handshake bytes past the message in the last record make the stream malformed.
  if (msg.size() != need) return res;

  auto& h = res.Hello;
  Reader r(std::span<const std::uint8_t>(msg).subspan(4));
  h.LegacyVersion = static_cast<std::uint16_t>(r.u16());
  // Skips the 32-byte random.
  r.bytes(32);
  h.SessionIdLength = r.bytes(r.u8()).size();
  h.CipherSuites = list16(r.sub16());
  h.CompressionMethods = list8(r.sub8());
  if (!r.ok()) return res;
  // A hello may end without an extension block.
  if (!r.empty()) {
    Reader exts = r.sub16();
    while (exts.ok() && !exts.empty()) {
      HelloExtension e;
      e.Type = static_cast<std::uint16_t>(exts.u16());
      auto data = exts.bytes(exts.u16());
      e.Data.assign(data.begin(), data.end());
      // On failure, the fields decoded so far stay in Hello while Status stays malformed.
      if (!exts.ok() || !decodeExtension(e, h)) return res;
      h.Extensions.push_back(std::move(e));
    }
    if (!exts.ok()) return res;
  }
  if (!r.ok() || !r.empty()) return res;
  res.Status = ParseStatus::ok;
  // Counts record headers too. Example: one record carrying a 512-byte message consumes 517.
  res.Consumed = pos;
  return res;
}

}  // namespace tlsconn
