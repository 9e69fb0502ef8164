// Scripts the client pushes carry texts of the service and the user; what
// the page state keeps of them stays within its bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/page_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  app::PageState state(8, 16);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Each line is one pushed script.
  while (!text.empty()) {
    auto line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    app::PageState::KeyOf(line);
    state.Remember(line);
  }
  if (state.Replay().size() > 1 + 16) __builtin_trap();
  return 0;
}
