// The machine's wake-up from suspend, as logind announces it on the system
// bus (PrepareForSleep with false).
#pragma once

#include <functional>
#include <string>
#include <system_error>
#include <thread>

namespace platform {

class SleepWatch {
 public:
  SleepWatch() = default;
  ~SleepWatch();
  SleepWatch(const SleepWatch&) = delete;
  SleepWatch& operator=(const SleepWatch&) = delete;

  // Listens on the bus at `busAddress` (empty: the system bus) on a thread
  // of its own; `onResume` runs there after each wake-up.
  std::error_code Start(const std::string& busAddress, std::function<void()> onResume);
  void Stop();

  struct State;  // the thread's GLib loop and connection

 private:
  State* state_ = nullptr;
  std::thread thread_;
};

}  // namespace platform
