#include "util/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "util/files.h"

namespace util {
namespace {

std::atomic<int> gLogFd{STDOUT_FILENO};
// The log file's size as written by us, and its cap; 0: not a file to cap.
std::atomic<std::uint64_t> gLogSize{0};
std::atomic<std::uint64_t> gLogCap{kLogCap};
std::atomic<bool> gCapped{false};
std::mutex gTrimMu;

// Keeps the newer half of the log, from a line's start.
void trim(int fd) {
  std::unique_lock lock(gTrimMu, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another thread trims
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size <= gLogCap.load()) {
    gLogSize.store(size);
    return;
  }
  std::uint64_t from = size - gLogCap.load() / 2;
  std::string kept(size - from, '\0');
  // The log is open for writing only: read it through a descriptor of its own.
  int in = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  ssize_t n = ::pread(in, kept.data(), kept.size(), static_cast<off_t>(from));
  ::close(in);
  if (n < 0) return;
  kept.resize(static_cast<std::size_t>(n));
  auto nl = kept.find('\n');
  kept.erase(0, nl == std::string::npos ? 0 : nl + 1);
  kept.insert(0, "(older lines dropped: the log is kept under " +
                     std::to_string(gLogCap.load() >> 20) + " MiB)\n");
  // Appending writes go to the new end once the file is cut.
  if (::ftruncate(fd, 0) != 0) return;
  (void)WriteAll(fd, kept);
  gLogSize.store(kept.size());
}

struct PeerKind {
  std::int64_t second = 0;
  int lines = 0;
  std::uint64_t dropped = 0;
};
std::mutex gPeerMu;

struct Zone {
  std::atomic<bool> fixed{false};
  std::atomic<int> offset{0};
};
Zone gZone;

}  // namespace

void SetLogFd(int fd) {
  struct stat st {};
  int flags = ::fcntl(fd, F_GETFL);
  bool cap = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 && (flags & O_APPEND);
  gLogSize.store(cap ? static_cast<std::uint64_t>(st.st_size) : 0);
  gCapped.store(cap);
  gLogFd.store(fd, std::memory_order_release);
}

void SetLogCap(std::uint64_t bytes) { gLogCap.store(bytes); }
int LogFd() { return gLogFd.load(std::memory_order_acquire); }

void SetFixedZone(std::string /*name*/, int offsetSeconds) {
  gZone.offset.store(offsetSeconds, std::memory_order_relaxed);
  gZone.fixed.store(true, std::memory_order_release);
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  if (gZone.fixed.load(std::memory_order_acquire)) {
    std::time_t shifted = t + gZone.offset.load(std::memory_order_relaxed);
    gmtime_r(&shifted, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  return tm;
}

std::time_t MakeLocalTime(int year, int month, int day, int hour, int min, int sec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  if (gZone.fixed.load(std::memory_order_acquire)) {
    return timegm(&tm) - gZone.offset.load(std::memory_order_relaxed);
  }
  tm.tm_isdst = -1;
  return mktime(&tm);
}

std::string FormatLocal(std::time_t t) {
  std::tm tm = LocalTime(t);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string FormatLocalCompact(std::time_t t) {
  std::tm tm = LocalTime(t);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void WriteStrLogParts(std::initializer_list<std::string_view> parts) {
  std::string line = FormatLocal(std::time(nullptr));
  std::size_t size = line.size() + 2;
  for (auto p : parts) size += p.size();
  line.reserve(size);
  line.push_back(' ');
  for (auto p : parts) line.append(p);
  line.push_back('\n');
  // One write call; a short write to a regular file or pipe is only finished.
  int fd = LogFd();
  (void)WriteAll(fd, line);
  if (gCapped.load(std::memory_order_relaxed) &&
      gLogSize.fetch_add(line.size()) + line.size() > gLogCap.load()) {
    trim(fd);
  }
}

void WritePeerLogParts(std::string_view kind, std::initializer_list<std::string_view> parts) {
  std::uint64_t dropped = 0;
  {
    static auto* kinds = new std::map<std::string, PeerKind, std::less<>>;
    std::lock_guard lock(gPeerMu);
    auto it = kinds->find(kind);
    if (it == kinds->end()) {
      // Kinds are the program's own texts, a handful; never a peer's.
      it = kinds->emplace(std::string(kind), PeerKind{}).first;
    }
    auto now = static_cast<std::int64_t>(std::time(nullptr));
    PeerKind& k = it->second;
    if (k.second != now) {
      k.second = now;
      k.lines = 0;
    }
    if (++k.lines > kPeerLinesPerSecond) {
      ++k.dropped;
      return;
    }
    dropped = k.dropped;
    k.dropped = 0;
  }
  std::vector<std::string> cut;
  cut.reserve(parts.size() + 1);
  for (auto p : parts) {
    std::string s(p.substr(0, kPeerPartMax));
    if (p.size() > kPeerPartMax) s += "...";
    // One line per entry: a peer's line breaks do not start lines of their own.
    for (auto& c : s) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    cut.push_back(std::move(s));
  }
  if (dropped) cut.push_back(" (" + std::to_string(dropped) + " more like it left out)");
  std::string line;
  for (const auto& s : cut) line += s;
  WriteStrLogParts({std::string_view(line)});
}

}  // namespace util
