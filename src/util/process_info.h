// Facts about this process that every subsystem reads and nobody changes after
// start-up.
#pragma once

#include <string>

namespace util {

// "20.0.88": the build's version with the prefix "20.".
const std::string& VersionText();

// The data directory (Placement::dataDir for the client; tools set their own).
void SetDataDir(std::string dir);
std::string DataDir();
// DataDir() + "/" + name.
std::string DataPath(const std::string& name);

// Where a downloaded update is saved (Placement::updateDir); empty until set.
void SetUpdateDir(std::string dir);
std::string UpdateDir();

// Where the client keeps its data and saves a downloaded update. A copy whose
// folder the user may write (a build tree, a portable copy) keeps both beside
// the executable, as it always has; an installed client (a folder the user may
// not write, or one of the system's program folders, even for root) keeps its
// data in $XDG_DATA_HOME/voxtera/clientdata (~/.local/share/... by default)
// and saves updates to the user's download folder.
struct Placement {
  std::string dataDir;
  std::string updateDir;
  bool portable = false;
};

// What the choice depends on, gathered by ProbePlacement.
struct PlacementFacts {
  std::string exeDir;  // the executable's folder, absolute
  bool exeDirWritable = false;
  std::string home;         // $HOME, else the password database's
  std::string xdgDataHome;  // $XDG_DATA_HOME as set (ignored unless absolute)
  std::string userDirs;     // the text of user-dirs.dirs, empty when missing
};

// The choice itself, without I/O.
Placement ChoosePlacement(const PlacementFacts& facts);

// True for the folders the system's packages put programs in (/usr/...,
// /bin, /sbin): never a portable copy's folder.
bool IsSystemProgramFolder(const std::string& dir);

// The user's folder `name` ("DOWNLOAD") from the text of user-dirs.dirs, as
// xdg-user-dir finds it: "$HOME/..." or an absolute path; `home` when the
// entry is missing or not of that form.
std::string UserDir(const std::string& userDirsText, const std::string& name,
                    const std::string& home);

// $HOME when absolute, else the password database's home; empty if neither.
std::string HomeDir();

// Reads the facts for the executable at `exePath` from the environment and
// the file system.
PlacementFacts ProbePlacement(const std::string& exePath);

// 800 characters made once per worker from the system's random source.
void MakeCookieFiller();
std::string CookieFiller();

}  // namespace util
