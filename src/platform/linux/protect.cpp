/*
 * Encrypts and decrypts short values with AES-256-GCM under a per-user 32-byte key held in a file
 * that only that user can read. userKey picks the path (the override, or a path under the
 * effective user's passwd home), reads the key once per path under a mutex and, when Protect asks,
 * creates the file if it is missing. Protect returns the marker followed by base64 of nonce,
 * ciphertext and tag, with `purpose` as associated data. Unprotect undoes this, so both calls must
 * be given the same purpose.
 */
#include "platform/protect.h"

#include <fcntl.h>
#include <openssl/aead.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <vector>

#include "util/crypto.h"
#include "util/files.h"
#include "util/log.h"

namespace platform {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;

// Guards the override and the cache. SetProtectionKeyPath clears the cache, so a new path is read
// afresh.
std::mutex mu;
std::string keyPathOverride;
// The key read for the path in force, kept so that it is read once.
std::string cachedPath;
std::optional<std::array<std::uint8_t, kKeySize>> cachedKey;

std::string homeFromPasswd() {
  // sysconf gives -1 when there is no fixed limit; 16384 bytes is used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  // Only an absolute home directory is accepted. An empty result makes defaultKeyPath empty, and
  // userKey then gives no key.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result ||
      !pw.pw_dir || pw.pw_dir[0] != '/') {
    return {};
  }
  return pw.pw_dir;
}

std::string defaultKeyPath() {
  std::string home = homeFromPasswd();
  if (home.empty()) return {};
  // A trailing slash is dropped, so "/root/" becomes "/root/.config/voxtera/user.key".
  if (home.back() == '/') home.pop_back();
  return home + "/.config/voxtera/user.key";
}

// Reads a key file that only this user can read; anything else is refused.
bool readKey(const std::string& path, std::array<std::uint8_t, kKeySize>& key, int& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return false;
  }
  struct stat st {};
  // The file must be regular, owned by the effective user, have no group or other permission bits,
  // and be exactly 32 bytes. Any other file reports EINVAL, so userKey logs it as unusable instead
  // of replacing it.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(kKeySize);
  std::size_t got = 0;
  while (ok && got < kKeySize) {
    ssize_t n = ::read(fd, key.data() + got, kKeySize - got);
    if (n <= 0) {
      ok = false;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Only a failed open keeps its errno. ENOENT there is the one case where userKey may create the
  // key.
  err = ok ? 0 : EINVAL;
  return ok;
}

// Writes a new random key under a temporary name and links it into place, so
// that a concurrent reader never sees a partial key and two creators agree on
// the one that won.
bool createKey(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !util::MakeDirs(path.substr(0, slash), 0700))
    return false;
  // The pid keeps the temporary names of concurrent creators apart. O_EXCL after the unlink
  // ensures the file is newly made.
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  auto key = util::RandomBytes(kKeySize);
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
            ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  // EEXIST means another creator linked its key first. That counts as success, because the caller
  // reads back whichever key is now in place.
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(tmp.c_str());
  return ok;
}

std::optional<std::array<std::uint8_t, kKeySize>> userKey(bool create) {
  std::lock_guard lock(mu);
  std::string path = keyPathOverride.empty() ? defaultKeyPath() : keyPathOverride;
  if (path.empty()) return std::nullopt;
  // The cached key is used only while the path in force is the one it was read from.
  if (cachedKey && cachedPath == path) return cachedKey;
  std::array<std::uint8_t, kKeySize> key{};
  int err = 0;
  if (!readKey(path, key, err)) {
    if (err != ENOENT || !create) {
      if (err != ENOENT) util::WriteStrLog("protect key:", path, " unusable");
      return std::nullopt;
    }
    // The read-back applies the same checks as the first read and returns the key that won a race.
    if (!createKey(path) || !readKey(path, key, err)) {
      util::WriteStrLog("protect key:", path, " cannot be created");
      return std::nullopt;
    }
  }
  cachedPath = path;
  cachedKey = key;
  return key;
}

}  // namespace

std::string ProtectionKeyPath() {
  std::lock_guard lock(mu);
  return keyPathOverride.empty() ? defaultKeyPath() : keyPathOverride;
}

void SetProtectionKeyPath(std::string path) {
  std::lock_guard lock(mu);
  keyPathOverride = std::move(path);
  cachedKey.reset();
  cachedPath.clear();
}

std::string Protect(std::span<const std::uint8_t> data, std::string_view purpose) {
  auto key = userKey(true);
  if (!key) return {};
  EVP_AEAD_CTX ctx;
  if (!EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_256_gcm(), key->data(), key->size(),
                         EVP_AEAD_DEFAULT_TAG_LENGTH, nullptr)) {
    return {};
  }
  auto nonce = util::RandomBytes(kNonceSize);
  // Room for the 12-byte nonce, the ciphertext and the largest tag. The seal reports the real
  // length in n, which trims the buffer.
  std::vector<std::uint8_t> out(kNonceSize + data.size() +
                                EVP_AEAD_max_overhead(EVP_aead_aes_256_gcm()));
  std::copy(nonce.begin(), nonce.end(), out.begin());
  std::size_t n = 0;
  int ok = EVP_AEAD_CTX_seal(&ctx, out.data() + kNonceSize, &n, out.size() - kNonceSize,
                             nonce.data(), nonce.size(), data.data(), data.size(),
                             reinterpret_cast<const std::uint8_t*>(purpose.data()), purpose.size());
  EVP_AEAD_CTX_cleanup(&ctx);
  if (!ok) return {};
  out.resize(kNonceSize + n);
  return std::string(kProtectedMarker) + util::Base64Encode(out);
}

std::optional<std::string> Unprotect(std::string_view stored, std::string_view purpose) {
  // A value without the marker is returned as it is.
  if (stored.substr(0, kProtectedMarker.size()) != kProtectedMarker) return std::string(stored);
  util::Bytes raw;
  if (!util::Base64Decode(stored.substr(kProtectedMarker.size()), raw) || raw.size() < kNonceSize) {
    return std::nullopt;
  }
  // No key is created here: a new key could not open anything that was sealed before.
  auto key = userKey(false);
  if (!key) return std::nullopt;
  EVP_AEAD_CTX ctx;
  if (!EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_256_gcm(), key->data(), key->size(),
                         EVP_AEAD_DEFAULT_TAG_LENGTH, nullptr)) {
    return std::nullopt;
  }
  // The plaintext is never longer than raw, so raw.size() is enough room.
  std::string out(raw.size(), '\0');
  std::size_t n = 0;
  int ok =
      EVP_AEAD_CTX_open(&ctx, reinterpret_cast<std::uint8_t*>(out.data()), &n, out.size(),
                        raw.data(), kNonceSize, raw.data() + kNonceSize, raw.size() - kNonceSize,
                        reinterpret_cast<const std::uint8_t*>(purpose.data()), purpose.size());
  EVP_AEAD_CTX_cleanup(&ctx);
  // A different key or purpose, or changed bytes, fail authentication and give nullopt.
  if (!ok) return std::nullopt;
  out.resize(n);
  return out;
}

}  // namespace platform
