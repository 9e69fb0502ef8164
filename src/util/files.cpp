#include "util/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/log.h"

namespace util {

bool NeedUpdate(const std::string& path, std::time_t when, std::time_t now) {
  struct stat st {};
  bool due;
  if (::stat(path.c_str(), &st) != 0) {
    due = true;
  } else if (now < when) {
    due = false;
  } else {
    due = st.st_mtim.tv_sec <= when;
  }
  if (due) WriteStrLog("update:", path);
  return due;
}

bool MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::error_code WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {n < 0 ? errno : EIO, std::system_category()};
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace util
