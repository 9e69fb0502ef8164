/*
 * Checks the crypto helpers against fixed MD5 digests, a hand-built chain of MD5 sums, and the
 * openssl command line, which run() executes through a shell pipe. EncryptAny is called with 1 to
 * encrypt and with 0 or 2 to decrypt. Its output is a 16-byte IV followed by ciphertext of the
 * plaintext's own length, and the interop test builds that same framing around openssl's output.
 * Base64 is checked for its encoded length and for a round trip.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/test_dir.h"
#include "util/crypto.h"
#include "util/json_file.h"

namespace {

util::Bytes bytes(std::string_view s) { return util::Bytes(s.begin(), s.end()); }

// Collects the command's whole stdout. A failed popen gives an empty string, and any nonzero
// status from pclose replaces the output with a marker, so comparisons against real output fail
// visibly.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) out = "<command failed>";
  return out;
}

TEST(MD5Sum, KnownDigests) {
  EXPECT_EQ(util::HexEncode(util::MD5Sum("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(util::HexEncode(util::MD5Sum("abc")), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(EVPBytesToKey, IsChainedMd5OfThePassPhrase) {
  auto pass = bytes("secret");
  // Builds the expected key by hand: MD5(pass), then MD5(MD5(pass) + pass), 16 bytes each, filling
  // the 32 bytes asked for.
  auto d1 = util::MD5Sum(pass);
  util::Bytes d1p(d1.begin(), d1.end());
  d1p.insert(d1p.end(), pass.begin(), pass.end());
  auto d2 = util::MD5Sum(d1p);
  auto key = util::EVPBytesToKey(pass, 32);
  ASSERT_EQ(key.size(), 32u);
  EXPECT_TRUE(std::equal(d1.begin(), d1.end(), key.begin()));
  EXPECT_TRUE(std::equal(d2.begin(), d2.end(), key.begin() + 16));
  // A shorter request is a prefix of the longer one: 20 bytes are the first digest plus 4 bytes of
  // the second.
  EXPECT_EQ(util::EVPBytesToKey(pass, 20), util::Bytes(key.begin(), key.begin() + 20));
  // Same as the openssl command line's derivation.
  std::string p = run("openssl enc -aes-256-cfb -md md5 -nosalt -pass pass:secret -P");
  // openssl -P prints key= in uppercase hex while HexEncode gives lowercase, so the hex is
  // uppercased before searching.
  EXPECT_NE(p.find("key=" +
                   [&] {
                     std::string h = util::HexEncode(key);
                     for (auto& c : h) c = static_cast<char>(std::toupper(c));
                     return h;
                   }()),
            std::string::npos)
      << p;
}

TEST(EncryptAny, RoundTripRandomIvAndLengths) {
  auto pass = bytes("pass phrase");
  // Lengths around the 16-byte AES block; 15, 16 and 17 together show that no padding is added.
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    util::Bytes plain(len);
    for (std::size_t i = 0; i < len; ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
    auto a = util::EncryptAny(pass, plain, 1);
    auto b = util::EncryptAny(pass, plain, 1);
    // The output is the 16-byte IV plus ciphertext exactly as long as the plaintext.
    EXPECT_EQ(a.size(), len + 16);
    EXPECT_NE(a, b) << "random IV";
    EXPECT_EQ(util::EncryptAny(pass, a, 0), plain);
    EXPECT_EQ(util::EncryptAny(pass, b, 2), plain);
  }
  // Five bytes cannot hold a 16-byte IV, so decryption gives back nothing.
  EXPECT_TRUE(util::EncryptAny(pass, bytes("short"), 0).empty());
  // A wrong pass phrase must not give back the plaintext.
  EXPECT_NE(util::EncryptAny(bytes("other"), util::EncryptAny(pass, bytes("hello world"), 1), 0),
            bytes("hello world"));
}

TEST(EncryptAny, InteroperatesWithOpenssl) {
  TestDir dir;
  auto pass = util::MD5Sum("the plain text");  // how the client's files choose the pass phrase
  std::string keyHex = util::HexEncode(util::EVPBytesToKey(pass, 32));
  std::string plain = "remembered login {\"user\":\"名字\"}\n" + std::string(300, 'z');

  // Ours → openssl.
  auto enc = util::EncryptAny(pass, util::AsBytes(plain), 1);
  // The first 16 bytes are the IV. openssl takes the IV and the raw key as hex arguments, so the
  // file holds only the ciphertext after them.
  std::string ivHex = util::HexEncode({enc.data(), 16});
  ASSERT_FALSE(util::WriteFileAtomic(dir.file("ct"), std::string(enc.begin() + 16, enc.end())));
  EXPECT_EQ(
      run("openssl enc -d -aes-256-cfb -K " + keyHex + " -iv " + ivHex + " -in " + dir.file("ct")),
      plain);

  // openssl → ours.
  std::string iv = "00112233445566778899aabbccddeeff";
  ASSERT_FALSE(util::WriteFileAtomic(dir.file("pt"), plain));
  std::string ct =
      run("openssl enc -aes-256-cfb -K " + keyHex + " -iv " + iv + " -in " + dir.file("pt"));
  // The cipher keeps the length, so openssl's output must be exactly as long as the text.
  ASSERT_EQ(ct.size(), plain.size());
  util::Bytes framed;
  // Parses the hex IV two digits at a time into 16 bytes and puts them in front, which gives the
  // IV-then-ciphertext layout that EncryptAny reads.
  for (std::size_t i = 0; i < 16; ++i) {
    framed.push_back(static_cast<std::uint8_t>(std::stoi(iv.substr(i * 2, 2), nullptr, 16)));
  }
  framed.insert(framed.end(), ct.begin(), ct.end());
  auto dec = util::EncryptAny(pass, framed, 0);
  EXPECT_EQ(std::string(dec.begin(), dec.end()), plain);
}

TEST(Base64, RoundTrip) {
  auto data = util::RandomBytes(800);
  std::string text = util::Base64Encode(data);
  // 800 bytes are 266 full 3-byte groups plus 2 bytes, padded to 267 groups of 4 characters, which
  // is 1068, so no line breaks are added.
  EXPECT_EQ(text.size(), 1068u);
  util::Bytes back;
  ASSERT_TRUE(util::Base64Decode(text, back));
  EXPECT_EQ(back, data);
  // The space and the '!' are outside the Base64 alphabet, so decoding reports failure.
  EXPECT_FALSE(util::Base64Decode("not base64!", back));
}

}  // namespace
