/*
 * Writes a replacement under a fresh temporary name in the target's folder, then renames it over
 * the target on Commit. Open creates the temporary exclusively with owner-only permissions. Write
 * appends through WriteAll and counts the bytes. Commit applies the final mode, optionally flushes
 * to disk, closes and renames. discard removes whatever temporary is still held, so a failed
 * Commit or a destroyed object leaves the target untouched.
 */
#include "util/replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "util/files.h"

namespace util {
namespace {

// Wraps the current errno in a system error code; it must run right after the failing call, before
// anything else can change errno.
std::error_code lastError() { return {errno, std::system_category()}; }

}  // namespace

// Can be called any number of times, since both members are reset to their empty states; after a
// successful rename tmp_ is already cleared, so the committed file is not unlinked.
void ReplacingFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

std::error_code ReplacingFile::Open() {
  discard();
  auto slash = path_.rfind('/');
  // For "a/b/c.json" dir is "a/b" and name is "c.json"; a path without a slash uses the current
  // directory.
  std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash);
  std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  std::random_device rd;
  // A name of our own (O_EXCL): nobody can have placed a file or link there
  // for us to write through.
  for (int attempt = 0;; ++attempt) {
    // With dir "a" and name "c.json" this gives "a/.c.json.<number>.part": a hidden name beside
    // the target, so the later rename stays within one folder.
    std::string tmp = dir + "/." + name + "." + std::to_string(rd()) + ".part";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_ = fd;
      tmp_ = std::move(tmp);
      size_ = 0;
      return {};
    }
    // Only a name clash is retried, with a new random number, nine tries in all (attempts 0 to 8);
    // any other error ends at once.
    if (errno != EEXIST || attempt == 8) return lastError();
  }
}

std::error_code ReplacingFile::Write(std::string_view piece) {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  if (auto ec = WriteAll(fd_, piece)) return ec;
  size_ += piece.size();
  return {};
}

std::error_code ReplacingFile::Commit(bool sync) {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  std::error_code ec;
  // The mode is set on the open descriptor before the rename, so the target never appears with the
  // temporary's 0600 unless mode_ is 0600.
  if (::fchmod(fd_, mode_) != 0) ec = lastError();
  if (!ec && sync && ::fsync(fd_) != 0) ec = lastError();
  // close always runs, but its error is reported only when no earlier step failed.
  if (::close(fd_) != 0 && !ec) ec = lastError();
  fd_ = -1;
  if (!ec && ::rename(tmp_.c_str(), path_.c_str()) != 0) ec = lastError();
  if (!ec) tmp_.clear();
  // When a step failed tmp_ is still set and the temporary is unlinked; on success this only
  // resets state.
  discard();
  return ec;
}

}  // namespace util
