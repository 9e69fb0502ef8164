// The run log and local time.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <initializer_list>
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

// A line caused by a peer (a server's text, an unknown frame, a bad id): each
// part cut to kPeerPartMax bytes, and at most kPeerLinesPerSecond lines of one
// `kind` a second; the lines left out are counted in the next one.
inline constexpr std::size_t kPeerPartMax = 200;
inline constexpr int kPeerLinesPerSecond = 5;
void WritePeerLogParts(std::string_view kind, std::initializer_list<std::string_view> parts);

template <typename... Parts>
void WritePeerLog(std::string_view kind, const Parts&... parts) {
  WritePeerLogParts(kind, {std::string_view(parts)...});
}

// Where log lines go: standard output until run.log is open. A regular file
// opened with O_APPEND is kept under the cap: past it, its older half goes.
void SetLogFd(int fd);
int LogFd();
inline constexpr std::uint64_t kLogCap = 16u << 20;
// For tests: another cap.
void SetLogCap(std::uint64_t bytes);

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
