// The compact duration notation of the run log and the edge cache files:
// "850µs", "187.2345ms", "1.5s", "1m2s", "2h0m0s".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// Below one second: the largest of "ns", "µs", "ms" that keeps the integer
// part non-zero, with only as many fraction digits as needed. From one second
// up: hours and minutes when present, then seconds with their fraction. Zero is
// "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Reads a sequence of decimal numbers, each followed by a unit ("ns", "us",
// "µs", "μs", "ms", "s", "m", "h"), with an optional sign; "0" alone is zero.
// Nothing when the text is malformed or the value does not fit in 64 bits of
// nanoseconds. ParseDuration(FormatDuration(d)) == d for every d.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace util
