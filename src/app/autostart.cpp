/*
 * Manages the login autostart desktop entry. AutostartPath picks the file under the XDG config
 * folder. AutostartEntry renders the entry's text with the executable's path quoted for the Exec
 * key. SetAutostart writes that text atomically or unlinks the file, and AutostartEnabled only
 * checks that a regular file sits at the path, not what it holds.
 */
#include "app/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "util/files.h"
#include "util/json_file.h"
#include "util/process_info.h"

namespace app {
namespace {

// An unset variable and an empty one both give an empty string, so callers treat them alike.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// One argument of an Exec line: quoted when it holds anything but plain
// characters; inside the quotes ", `, $ and \ take a backslash. A literal %
// is written %%.
std::string execArg(const std::string& arg) {
  // Empty text starts as not plain, so it is written as a quoted empty pair instead of vanishing
  // from the Exec line.
  bool plain = !arg.empty();
  for (char c : arg) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' ||
          c == '-' || c == '+' || c == ',' || c == ':' || c == '@')) {
      plain = false;
    }
  }
  std::string out;
  if (plain) return arg;
  out.push_back('"');
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    // A % is doubled before it is copied: a path containing "50%" becomes "50%%" inside the
    // quotes.
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// A desktop entry's string value: a backslash is itself escaped.
std::string entryValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Applied after execArg, so a backslash that execArg already escaped to two ends as four in
    // the file.
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string AutostartPath() {
  std::string config = env("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored like an empty one, falling back to $HOME/.config.
  if (config.empty() || config[0] != '/') {
    std::string home = util::HomeDir();
    if (home.empty()) return {};
    config = home + "/.config";
  }
  return config + "/autostart/voxtera.desktop";
}

std::string AutostartEntry(const std::string& exePath) {
  // Control characters (below 0x20 and DEL) could break the Exec line, so such paths and relative
  // ones give empty text.
  if (exePath.empty() || exePath[0] != '/') return {};
  for (unsigned char c : exePath) {
    if (c < 0x20 || c == 0x7f) return {};
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Voxtera\n"
         "Name[zh_CN]=Voxtera 代理\n"
         "Comment=Start Voxtera in the tray at login\n"
         "Exec=" +
         entryValue(execArg(exePath) + " " + kTrayArg) +
         "\n"
         "Icon=voxtera\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool AutostartEnabled(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::error_code SetAutostart(const std::string& path, bool on, const std::string& exePath) {
  if (path.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  if (!on) {
    // Removing an entry that is already gone is not an error: ENOENT counts as success.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return {errno, std::system_category()};
    return {};
  }
  std::string text = AutostartEntry(exePath);
  if (text.empty()) return std::make_error_code(std::errc::invalid_argument);
  auto slash = path.rfind('/');
  // slash > 0 skips making the root for a path like "/x.desktop"; a failed MakeDirs that leaves
  // errno 0 still reports EIO.
  if (slash != std::string::npos && slash > 0 && !util::MakeDirs(path.substr(0, slash), 0700)) {
    return {errno ? errno : EIO, std::system_category()};
  }
  return util::WriteFileAtomic(path, text, 0600);
}

}  // namespace app
