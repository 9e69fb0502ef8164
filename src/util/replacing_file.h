// A file that replaces another whole: written under a temporary name in the
// target's folder and renamed over the target when complete, so a reader
// sees the old file or the new one, never a part. Dropped before Commit, the
// temporary goes and the target is as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace util {

class ReplacingFile {
 public:
  // `mode` is the finished file's; the temporary is the owner's alone.
  explicit ReplacingFile(std::string path, unsigned mode = 0600)
      : path_(std::move(path)), mode_(mode) {}
  ~ReplacingFile() { discard(); }
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // Starts a new temporary (dropping one begun before).
  std::error_code Open();
  std::error_code Write(std::string_view piece);
  // Sets the mode, flushes to the disk when `sync` (for files worth a
  // wait: a downloaded program), and renames over the target.
  std::error_code Commit(bool sync = false);
  // Bytes written since Open.
  std::uint64_t Size() const { return size_; }

 private:
  void discard();
  std::string path_, tmp_;
  unsigned mode_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace util
