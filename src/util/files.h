// Files: refresh on a schedule, directories, whole writes.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <system_error>

namespace util {

// True when the file is due for a refresh relative to `when` (Unix seconds):
// missing or unreadable, or last modified at or before `when` once `when` has
// passed. Logs "update:" and the path when true.
bool NeedUpdate(const std::string& path, std::time_t when, std::time_t now = std::time(nullptr));

// Creates a directory and its missing parents.
bool MakeDirs(const std::string& path, unsigned mode = 0700);

// Writes all of `data` to a file descriptor, finishing short writes and
// retrying interrupted ones. Stops at the first failure (a write of nothing
// counts as EIO). Only calls write(2), so signal handlers may use it too.
std::error_code WriteAll(int fd, std::string_view data);

}  // namespace util
