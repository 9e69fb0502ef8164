#include "util/heap_trim.h"

#include <malloc.h>

#include <atomic>
#include <boost/asio/post.hpp>

#include "core/runtime.h"

namespace util {

void TrimHeapSoon() {
  static std::atomic<bool> running{false};
  if (running.exchange(true)) return;
  boost::asio::post(core::Runtime::Get().Blocking(), [] {
    ::malloc_trim(0);
    running.store(false);
  });
}

}  // namespace util
