// Files that are refreshed on a schedule.
#pragma once

#include <ctime>
#include <string>

namespace util {

// True when the file is due for a refresh relative to `when` (Unix seconds):
// missing or unreadable, or last modified at or before `when` once `when` has
// passed. Logs "update:" and the path when true.
bool NeedUpdate(const std::string& path, std::time_t when, std::time_t now = std::time(nullptr));

// Creates a directory and its missing parents.
bool MakeDirs(const std::string& path, unsigned mode = 0777);

}  // namespace util
