/*
 * Checks the desktop autostart entry: how the program path is quoted in its Exec line, that
 * enabling writes a private file and disabling removes it, and where the entry lies given
 * XDG_CONFIG_HOME and HOME. Each test sets the environment variables it needs and clears them
 * afterwards.
 */
#include "app/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/test_dir.h"

namespace {

std::string execLine(const std::string& entry) {
  std::istringstream in(entry);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Exec=", 0) == 0) return line.substr(5);
  }
  return "<none>";
}

// The Exec line as the desktop entry specification quotes it, read back
// through the file's own escaping: a launcher must run exactly this program.
TEST(Autostart, ExecLineQuotesThePath) {
  // Each expected value is the C++ literal of the Exec text: a $, quote or backquote gets a
  // backslash that the file's own escaping doubles, a backslash becomes four, and % becomes %%.
  // Paths with a line feed or carriage return, and relative or empty paths, give no entry at all.
  struct Case {
    const char* exe;
    const char* exec;  // empty: no entry
  } cases[] = {
      {"/usr/bin/voxtera", "/usr/bin/voxtera --tray"},
      {"/home/u/Voxtera 2/voxtera", "\"/home/u/Voxtera 2/voxtera\" --tray"},
      {"/home/u/a$b/voxtera", "\"/home/u/a\\\\$b/voxtera\" --tray"},
      {"/home/u/100%/voxtera", "\"/home/u/100%%/voxtera\" --tray"},
      {"/home/u/q\"t/voxtera", "\"/home/u/q\\\\\"t/voxtera\" --tray"},
      {"/home/u/b\\s/voxtera", "\"/home/u/b\\\\\\\\s/voxtera\" --tray"},
      {"/home/u/`x`/voxtera", "\"/home/u/\\\\`x\\\\`/voxtera\" --tray"},
      {"/home/u/下载/voxtera", "\"/home/u/下载/voxtera\" --tray"},
      {"/home/u/x\nExec=evil/voxtera", ""},
      {"/home/u/x\rE/voxtera", ""},
      {"voxtera", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    std::string entry = app::AutostartEntry(c.exe);
    if (!*c.exec) {
      EXPECT_EQ(entry, "");
      continue;
    }
    EXPECT_EQ(execLine(entry), c.exec);
    EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  }
}

TEST(Autostart, OnWritesTheEntryOffRemovesIt) {
  TestDir dir;
  ::setenv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str(), 1);
  // The path is computed while XDG_CONFIG_HOME points into the test folder; the variable is then
  // removed so later tests see the default.
  std::string path = app::AutostartPath();
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_EQ(path, dir.path() + "/config/autostart/voxtera.desktop");

  EXPECT_FALSE(app::AutostartEnabled(path));
  ASSERT_FALSE(app::SetAutostart(path, true, "/usr/bin/voxtera"));
  EXPECT_TRUE(app::AutostartEnabled(path));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, app::AutostartEntry("/usr/bin/voxtera"));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/config/autostart").c_str(), &st), 0);
  // The autostart folder is created for the owner alone, and the entry has no group or other
  // permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  // Twice on rewrites; off removes; off again is no error.
  EXPECT_FALSE(app::SetAutostart(path, true, "/usr/bin/voxtera"));
  EXPECT_FALSE(app::SetAutostart(path, false, "/usr/bin/voxtera"));
  EXPECT_FALSE(app::AutostartEnabled(path));
  EXPECT_FALSE(app::SetAutostart(path, false, "/usr/bin/voxtera"));

  // A path no entry can carry writes nothing.
  EXPECT_EQ(app::SetAutostart(path, true, "/a\nb"), std::errc::invalid_argument);
  // The rejected path leaves no entry behind, since the previous off had removed it.
  EXPECT_FALSE(app::AutostartEnabled(path));
}

TEST(Autostart, PathFollowsTheConfigHome) {
  const char* oldHome = std::getenv("HOME");
  std::string saved = oldHome ? oldHome : "";
  ::setenv("HOME", "/home/u", 1);
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // ignored: not absolute
  // A relative XDG_CONFIG_HOME is not used; the path falls back to HOME/.config.
  EXPECT_EQ(app::AutostartPath(), "/home/u/.config/autostart/voxtera.desktop");
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(app::AutostartPath(), "/cfg/autostart/voxtera.desktop");
  ::unsetenv("XDG_CONFIG_HOME");
  // HOME is put back only when it was set before.
  if (oldHome) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
