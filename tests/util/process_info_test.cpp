/*
 * Checks how the client picks its data and update folders. ProbePlacement gathers PlacementFacts
 * from the environment and file system: the executable's folder and whether it is writable, HOME,
 * XDG_DATA_HOME and the text of user-dirs.dirs. ChoosePlacement turns those facts into folders
 * without touching the system, so most cases are tables of facts. UserDir parses the user-dirs
 * text for one XDG name.
 */
#include "util/process_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "common/test_dir.h"

namespace {

// From the table: a writable folder outside /usr is portable, keeping clientdata beside the
// executable and updating in place. /usr matches only as a whole path component, so /usrdata does
// not count. A folder under /usr, or a read-only one, is not portable even for root. Its data then
// goes under an absolute XDG_DATA_HOME with the trailing slash dropped, or else under
// ~/.local/share, and updates go to the download folder or else home. With no home at all, the
// executable's folder is used.
TEST(Placement, ChosenFromTheExecutablesFolder) {
  struct Case {
    const char* name;
    const char* exeDir;
    bool writable;
    const char* home;
    const char* xdgDataHome;
    const char* userDirs;
    const char* dataDir;
    const char* updateDir;
    bool portable;
  } cases[] = {
      {"build tree", "/home/u/src/build/release", true, "/home/u", "/home/u/data", "",
       "/home/u/src/build/release/clientdata", "/home/u/src/build/release", true},
      {"portable copy in /opt", "/opt/voxtera", true, "/home/u", "", "", "/opt/voxtera/clientdata",
       "/opt/voxtera", true},
      {"installed, default data home", "/usr/bin", false, "/home/u", "", "",
       "/home/u/.local/share/voxtera/clientdata", "/home/u", false},
      {"installed, XDG_DATA_HOME", "/usr/bin", false, "/home/u", "/data/u/", "",
       "/data/u/voxtera/clientdata", "/home/u", false},
      {"installed, relative XDG_DATA_HOME ignored", "/usr/bin", false, "/home/u", "data", "",
       "/home/u/.local/share/voxtera/clientdata", "/home/u", false},
      {"read-only folder outside /usr", "/opt/voxtera", false, "/home/u", "", "",
       "/home/u/.local/share/voxtera/clientdata", "/home/u", false},
      {"root runs the installed client", "/usr/bin", true, "/root", "", "",
       "/root/.local/share/voxtera/clientdata", "/root", false},
      {"root, /usr/local/bin", "/usr/local/bin", true, "/root", "", "",
       "/root/.local/share/voxtera/clientdata", "/root", false},
      {"/usr-like name is not /usr", "/usrdata/voxtera", true, "/home/u", "", "",
       "/usrdata/voxtera/clientdata", "/usrdata/voxtera", true},
      {"download folder", "/usr/bin", false, "/home/u", "", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n",
       "/home/u/.local/share/voxtera/clientdata", "/home/u/下载", false},
      {"no home at all", "/usr/bin", false, "", "", "", "/usr/bin/clientdata", "/usr/bin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fields follow the order exeDir, writable, home, XDG_DATA_HOME, user-dirs text.
    util::PlacementFacts f{c.exeDir, c.writable, c.home, c.xdgDataHome, c.userDirs};
    auto p = util::ChoosePlacement(f);
    EXPECT_EQ(p.dataDir, c.dataDir);
    EXPECT_EQ(p.updateDir, c.updateDir);
    EXPECT_EQ(p.portable, c.portable);
  }
}

// Only a line naming exactly XDG_<name>_DIR counts, and leading spaces are allowed. Its value must
// be double-quoted and either start with $HOME/ or be absolute; \" is unescaped and a trailing
// slash dropped. A bare $HOME/, a missing or refused value, or a commented line gives home.
TEST(Placement, DownloadFolderAsXdgUserDirFindsIt) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"missing file", "", "/home/u"},
      {"home relative", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/u/Downloads"},
      {"absolute", "XDG_DOWNLOAD_DIR=\"/srv/dl/\"", "/srv/dl"},
      {"among others, with comments",
       "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "  XDG_DOWNLOAD_DIR=\"$HOME/Down loads\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n",
       "/home/u/Down loads"},
      {"escaped quote", "XDG_DOWNLOAD_DIR=\"$HOME/a\\\"b\"", "/home/u/a\"b"},
      {"disabled: $HOME itself", "XDG_DOWNLOAD_DIR=\"$HOME/\"", "/home/u"},
      {"relative value refused", "XDG_DOWNLOAD_DIR=\"Downloads\"", "/home/u"},
      {"$HOMEX is not $HOME", "XDG_DOWNLOAD_DIR=\"$HOMEX/d\"", "/home/u"},
      {"unquoted refused", "XDG_DOWNLOAD_DIR=$HOME/d", "/home/u"},
      {"unterminated refused", "XDG_DOWNLOAD_DIR=\"$HOME/d", "/home/u"},
      {"commented out", "#XDG_DOWNLOAD_DIR=\"/srv/dl\"", "/home/u"},
      {"another name", "XDG_DOWNLOADS_DIR=\"/srv/dl\"", "/home/u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(util::UserDir(c.text, "DOWNLOAD", "/home/u"), c.want);
  }
}

// The facts come from the environment and the file system.
TEST(Placement, ProbeReadsEnvironmentAndUserDirs) {
  TestDir dir;
  std::string home = dir.path() + "/home";
  std::string config = dir.path() + "/config";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
  // The file sits in XDG_CONFIG_HOME, which is set to this folder below.
  std::ofstream(config + "/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n";
  std::string exeDir = dir.path() + "/bin";
  ASSERT_EQ(::mkdir(exeDir.c_str(), 0755), 0);

  const char* oldHome = std::getenv("HOME");
  std::string savedHome = oldHome ? oldHome : "";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir.path() + "/share").c_str(), 1);
  // The argument is the executable's path, and exeDir is its parent folder.
  auto f = util::ProbePlacement(exeDir + "/voxtera");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(f.exeDir, exeDir);
  EXPECT_TRUE(f.exeDirWritable);
  EXPECT_EQ(f.home, home);
  EXPECT_EQ(f.xdgDataHome, dir.path() + "/share");
  EXPECT_EQ(util::UserDir(f.userDirs, "DOWNLOAD", f.home), home + "/dl");

  auto g = util::ProbePlacement("/usr/bin/voxtera");
  // Root can write /usr/bin, so the check is skipped for root.
  if (::getuid() != 0) {
    EXPECT_FALSE(g.exeDirWritable);
  }
  auto p = util::ChoosePlacement(g);
  // XDG_DATA_HOME was unset before this probe, so the default under HOME, still the test home, is
  // chosen, and updates go to home.
  EXPECT_EQ(p.dataDir, home + "/.local/share/voxtera/clientdata");
  EXPECT_EQ(p.updateDir, home);
  if (oldHome) ::setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
