// Facts about this process that every subsystem reads and nobody changes after
// start-up.
#pragma once

#include <string>

namespace util {

// "20.0.88": the build's version with the prefix "20.".
const std::string& VersionText();

// The data directory: the executable's directory followed by "/clientdata".
void SetDataDir(std::string dir);
std::string DataDir();
// DataDir() + "/" + name.
std::string DataPath(const std::string& name);

// 800 characters made once per worker from the system's random source.
void MakeCookieFiller();
std::string CookieFiller();

}  // namespace util
