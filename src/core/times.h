// Clocks and deadlines.
//
// Every duration a component uses is a member of a small "Times" struct of that
// component, defaulting to the production value; the component takes the struct
// at construction so tests can run the real code with short durations. Code
// that reads the wall clock takes a WallClock for the same reason.
#pragma once

#include <chrono>
#include <functional>

namespace core {

using SteadyClock = std::chrono::steady_clock;
// An absolute time for connection deadlines; the zero value means none.
using Deadline = SteadyClock::time_point;
inline constexpr Deadline kNoDeadline{};

using WallClock = std::function<std::chrono::system_clock::time_point()>;
inline std::chrono::system_clock::time_point SystemNow() {
  return std::chrono::system_clock::now();
}

inline bool Expired(Deadline d, Deadline now = SteadyClock::now()) {
  return d != kNoDeadline && now >= d;
}

}  // namespace core
