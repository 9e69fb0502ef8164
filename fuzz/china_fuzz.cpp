// Domestic lists: the file written by the client, the zlib download and its
// JSON. A file that decodes must encode back to a file that decodes the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rules/china.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  rules::ChinaTable6 t, back;
  if (rules::DecodeChina6File(text, t)) {
    if (!rules::DecodeChina6File(rules::EncodeChina6(t), back) || back.size() != t.size())
      __builtin_trap();
  }
  std::string error, json, stage;
  rules::DecodeChina6Download(text, t, error);
  rules::ZlibInflate(text, json, stage, error);
  rules::uint128 v;
  if (rules::ParseUint128(text, v) && rules::FormatUint128(v) != text && text.front() != '0')
    __builtin_trap();
  return 0;
}
