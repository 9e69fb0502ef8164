#include "util/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "util/files.h"

namespace util {
namespace {

std::atomic<int> gLogFd{STDOUT_FILENO};

struct Zone {
  std::atomic<bool> fixed{false};
  std::atomic<int> offset{0};
};
Zone gZone;

}  // namespace

void SetLogFd(int fd) { gLogFd.store(fd, std::memory_order_release); }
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
  (void)WriteAll(LogFd(), line);
}

}  // namespace util
