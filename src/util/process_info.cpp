#include "util/process_info.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/published.h"
#include "util/crypto.h"

namespace util {
namespace {

constexpr const char* kBuildVersion = "0.88";

core::Published<std::string>& dataDir() {
  // Never destroyed: tasks may still use it while static destructors run.
  static auto* v = new core::Published<std::string>();
  return *v;
}
core::Published<std::string>& updateDir() {
  // Never destroyed: tasks may still use it while static destructors run.
  static auto* v = new core::Published<std::string>();
  return *v;
}
core::Published<std::string>& cookie() {
  // Never destroyed: tasks may still use it while static destructors run.
  static auto* v = new core::Published<std::string>();
  return *v;
}

}  // namespace

const std::string& VersionText() {
  static const std::string v = std::string("20.") + kBuildVersion;
  return v;
}

void SetDataDir(std::string dir) { dataDir().Store(std::move(dir)); }

std::string DataDir() { return *dataDir().Load(); }

std::string DataPath(const std::string& name) { return *dataDir().Load() + "/" + name; }

void SetUpdateDir(std::string dir) { updateDir().Store(std::move(dir)); }

std::string UpdateDir() { return *updateDir().Load(); }

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string HomeDir() {
  std::string home = env("HOME");
  if (!home.empty() && home[0] == '/') return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

namespace {

// user-dirs.dirs is a few lines; anything larger is not one.
constexpr std::size_t kUserDirsMax = 64 * 1024;

std::string readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kUserDirsMax) {
      out.clear();
      break;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

bool IsSystemProgramFolder(const std::string& dir) {
  return dir == "/usr" || dir.rfind("/usr/", 0) == 0 || dir == "/bin" || dir == "/sbin";
}

std::string UserDir(const std::string& text, const std::string& name, const std::string& home) {
  const std::string key = "XDG_" + name + "_DIR=";
  std::string found;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    std::size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line.compare(i, key.size(), key) != 0) continue;
    std::string value = line.substr(i + key.size());
    // "..." with \-escapes, as the file's writer quotes it.
    if (value.size() < 2 || value[0] != '"') continue;
    std::string unquoted;
    bool closed = false;
    for (std::size_t k = 1; k < value.size(); ++k) {
      if (value[k] == '\\' && k + 1 < value.size()) {
        unquoted.push_back(value[++k]);
      } else if (value[k] == '"') {
        closed = true;
        break;
      } else {
        unquoted.push_back(value[k]);
      }
    }
    if (!closed) continue;
    if (unquoted.rfind("$HOME", 0) == 0 && (unquoted.size() == 5 || unquoted[5] == '/')) {
      found = home + unquoted.substr(5);
    } else if (!unquoted.empty() && unquoted[0] == '/') {
      found = unquoted;
    }
  }
  while (found.size() > 1 && found.back() == '/') found.pop_back();
  return found.empty() ? home : found;
}

Placement ChoosePlacement(const PlacementFacts& f) {
  Placement p;
  p.portable = f.exeDirWritable && !IsSystemProgramFolder(f.exeDir);
  // Without a home there is nowhere else: the executable's folder it is.
  if (p.portable || f.home.empty()) {
    p.dataDir = f.exeDir + "/clientdata";
    p.updateDir = f.exeDir;
    return p;
  }
  // The base directory specification ignores a relative XDG_DATA_HOME.
  std::string base =
      !f.xdgDataHome.empty() && f.xdgDataHome[0] == '/' ? f.xdgDataHome : f.home + "/.local/share";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  p.dataDir = base + "/voxtera/clientdata";
  p.updateDir = UserDir(f.userDirs, "DOWNLOAD", f.home);
  return p;
}

PlacementFacts ProbePlacement(const std::string& exePath) {
  PlacementFacts f;
  auto slash = exePath.rfind('/');
  f.exeDir = slash == std::string::npos ? std::string(".") : exePath.substr(0, slash);
  f.exeDirWritable = ::access(f.exeDir.empty() ? "/" : f.exeDir.c_str(), W_OK) == 0;
  f.home = HomeDir();
  f.xdgDataHome = env("XDG_DATA_HOME");
  std::string config = env("XDG_CONFIG_HOME");
  if (config.empty() || config[0] != '/') config = f.home.empty() ? "" : f.home + "/.config";
  if (!config.empty()) f.userDirs = readSmallFile(config + "/user-dirs.dirs");
  return f;
}

void MakeCookieFiller() {
  std::string text = Base64Encode(RandomBytes(800));
  text.resize(800);
  cookie().Store(std::move(text));
}

std::string CookieFiller() { return *cookie().Load(); }

}  // namespace util
