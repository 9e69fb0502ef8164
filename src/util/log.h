// The run log and local time.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace util {

// Writes one line: the local time ("2024-01-31 23:59:59 "), the parts run
// together, and a line feed, with one write call. Write errors are ignored.
void WriteStrLogParts(std::initializer_list<std::string_view> parts);

template <typename... Parts>
void WriteStrLog(const Parts&... parts) {
  WriteStrLogParts({std::string_view(parts)...});
}

// Where log lines go: standard output until run.log is open.
void SetLogFd(int fd);
int LogFd();

// Replaces the process's local time zone by a fixed offset east of UTC.
void SetFixedZone(std::string name, int offsetSeconds);
// The worker's zone: "CST", UTC+8.
inline void SetChinaZone() { SetFixedZone("CST", 8 * 3600); }

// Broken-down local time in the process's zone (the fixed zone once set, else
// the machine's).
std::tm LocalTime(std::time_t t);
// The Unix time of a local date and time in the process's zone.
std::time_t MakeLocalTime(int year, int month, int day, int hour = 0, int min = 0, int sec = 0);
// "2024-01-31 23:59:59"
std::string FormatLocal(std::time_t t);
// "20240131_235959"
std::string FormatLocalCompact(std::time_t t);

}  // namespace util
