// The user's settings kept in conf.json: the last selected server, whether
// TUN mode was on, and the proxy mode. Changed from several tasks; each change
// and its write of the file happen under one lock, so the file always holds a
// whole record and the last change wins.
#pragma once

#include <functional>
#include <string>
#include <system_error>

#include "util/json_file.h"

namespace app {

struct Config {
  std::string Ls;
  bool Se = true;
  int Mode = 3;  // a rules::ProxyMode as stored
};
VX_JSON_RECORD(Config, Ls, Se, Mode)

// Sets the record to its defaults and reads `path` over it (a missing or
// unreadable file keeps the defaults); a stored mode 2 becomes 3. Later
// changes are written to `path`.
void LoadConfig(const std::string& path);
Config CurrentConfig();
// Applies `change` to the record and writes the file; the write's error.
std::error_code UpdateConfig(const std::function<void(Config&)>& change);

}  // namespace app
