// Version records as the service (or anyone in its place) may send them, and
// the file name an update would be saved under: never a path, a hidden file,
// an option or an overlong name.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/update_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string url = text;
  if (auto r = app::ParseUpdateRecord(text)) {
    app::UpdateQuestion(*r, "20.0.88");
    url = r->Url;
  }
  for (const std::string& u : {url, "https://d.example/" + text}) {
    auto name = app::UpdateFileName(u, "voxtera");
    if (!name) continue;
    if (name->empty() || name->size() > 255 || (*name)[0] == '.' || (*name)[0] == '-' ||
        *name == "voxtera") {
      __builtin_trap();
    }
    for (unsigned char c : *name) {
      if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) __builtin_trap();
    }
  }
  return 0;
}
