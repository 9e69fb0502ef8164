/*
 * Hashing, encoding and symmetric encryption helpers over the SSL library's primitives. MD5Sum and
 * HexEncode produce digests and their lowercase hex text. EVPBytesToKey stretches a password into
 * key bytes by chained MD5, and EncryptAny takes 32 of those bytes as an AES-256 key in CFB-128
 * mode, with a random 16-byte IV in front of the ciphertext. RandomBytes and the Base64 pair wrap
 * the library's random generator and Base64 codec.
 */
#include "util/crypto.h"

#include <openssl/aes.h>
#include <openssl/base64.h>
#include <openssl/md5.h>
#include <openssl/rand.h>
#include <algorithm>

#include "util/log.h"

namespace util {

std::array<std::uint8_t, 16> MD5Sum(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 16> out{};
  MD5(data.data(), data.size(), out.data());
  return out;
}

std::string HexEncode(std::span<const std::uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(data.size() * 2);
  // Each byte becomes two characters, high nibble first: {0x0f, 0xa0} gives "0fa0".
  for (auto b : data) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

Bytes EVPBytesToKey(std::span<const std::uint8_t> pass, std::size_t length) {
  Bytes key;
  key.reserve(length + 16);
  std::array<std::uint8_t, 16> prev{};
  bool first = true;
  // Each round hashes the previous digest, then the password: D1 = MD5(pass), D2 = MD5(D1 ||
  // pass), and so on. A length of 32 takes exactly two rounds. A length of 20 also takes two
  // rounds and is then cut from 32 bytes down to 20. A length of 0 runs no round and returns an
  // empty key.
  while (key.size() < length) {
    MD5_CTX ctx;
    MD5_Init(&ctx);
    if (!first) MD5_Update(&ctx, prev.data(), prev.size());
    MD5_Update(&ctx, pass.data(), pass.size());
    MD5_Final(prev.data(), &ctx);
    key.insert(key.end(), prev.begin(), prev.end());
    first = false;
  }
  key.resize(length);
  return key;
}

Bytes EncryptAny(std::span<const std::uint8_t> pass, std::span<const std::uint8_t> data,
                 int direction) {
  Bytes key = EVPBytesToKey(pass, 32);
  AES_KEY aes;
  if (AES_set_encrypt_key(key.data(), 256, &aes) != 0) {
    WriteStrLog("EncryptAny NewCipher err:", "invalid key size");
    return Bytes(data.begin(), data.end());
  }
  // CFB uses the forward cipher in both directions.
  if (direction == 1) {
    // The output is the IV followed by ciphertext of the same length as data, so 5 input bytes
    // give 21 output bytes. The IV is copied because AES_cfb128_encrypt advances iv in place;
    // handing it the prefix itself would overwrite the IV the reader needs.
    Bytes out(16 + data.size());
    RAND_bytes(out.data(), 16);
    std::uint8_t iv[16];
    std::copy_n(out.data(), 16, iv);
    int num = 0;
    AES_cfb128_encrypt(data.data(), out.data() + 16, data.size(), &aes, iv, &num, AES_ENCRYPT);
    return out;
  }
  // The first 16 bytes are taken as the IV. Input shorter than that yields an empty result, and
  // exactly 16 bytes yield empty plaintext.
  if (data.size() < 16) return {};
  std::uint8_t iv[16];
  std::copy_n(data.data(), 16, iv);
  Bytes out(data.size() - 16);
  int num = 0;
  AES_cfb128_encrypt(data.data() + 16, out.data(), out.size(), &aes, iv, &num, AES_DECRYPT);
  return out;
}

Bytes RandomBytes(std::size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), n);
  return b;
}

std::string Base64Encode(std::span<const std::uint8_t> data) {
  std::size_t len = 0;
  // The length reported here counts a trailing NUL. The string is cut back to the count
  // EVP_EncodeBlock returns, so 16 bytes give 24 characters.
  EVP_EncodedLength(&len, data.size());
  std::string out(len, '\0');
  std::size_t n =
      EVP_EncodeBlock(reinterpret_cast<std::uint8_t*>(out.data()), data.data(), data.size());
  out.resize(n);
  return out;
}

bool Base64Decode(std::string_view text, Bytes& out) {
  std::size_t max = 0;
  // On any rejection by the library, false is returned and out is left unchanged. Only a full
  // decode replaces out, trimmed to the decoded size.
  if (!EVP_DecodedLength(&max, text.size())) return false;
  Bytes b(max);
  std::size_t n = 0;
  if (!EVP_DecodeBase64(b.data(), &n, max, reinterpret_cast<const std::uint8_t*>(text.data()),
                        text.size())) {
    return false;
  }
  b.resize(n);
  out = std::move(b);
  return true;
}

}  // namespace util
