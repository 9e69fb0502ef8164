// JSON files: compact, record fields in their declared order under their own
// names, map keys sorted.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

namespace util {

// Ordered: a record's fields keep their declaration order; std::map keys come
// out sorted because the map iterates them sorted.
using Json = nlohmann::ordered_json;

enum class JsonErrc { syntax = 1, type };
}  // namespace util

template <>
struct std::is_error_code_enum<util::JsonErrc> : std::true_type {};

namespace util {

const std::error_category& JsonCategory();
inline std::error_code make_error_code(JsonErrc e) { return {static_cast<int>(e), JsonCategory()}; }

// Reads a whole file.
std::error_code ReadFile(const std::string& path, std::string& out);
// Replaces a file's content as a whole (ReplacingFile): a reader sees the
// old or the new content, never a part. The file gets `mode`.
std::error_code WriteFileAtomic(const std::string& path, std::string_view data,
                                unsigned mode = 0600);

std::error_code ParseJson(std::string_view text, Json& out);

// Decodes the file into target. On any error the target keeps what it held.
template <typename T>
std::error_code GetJson(const std::string& path, T& target) {
  std::string text;
  if (auto ec = ReadFile(path, text)) return ec;
  Json j;
  if (auto ec = ParseJson(text, j)) return ec;
  try {
    T tmp = target;
    j.get_to(tmp);
    target = std::move(tmp);
  } catch (const nlohmann::json::exception&) {
    return JsonErrc::type;
  }
  return {};
}

template <typename T>
std::error_code WriteJson(const std::string& path, const T& value) {
  std::string text;
  try {
    text = Json(value).dump();
  } catch (const nlohmann::json::exception&) {
    return JsonErrc::type;
  }
  return WriteFileAtomic(path, text, 0600);
}

}  // namespace util

// Declares JSON conversion for a record: fields written under their own names
// in the order given; on reading, absent fields keep their value and unknown
// keys are ignored.
#define VX_JSON_TO_FIELD(f) j[#f] = t.f;
#define VX_JSON_FROM_FIELD(f) \
  if (auto it = j.find(#f); it != j.end()) it->get_to(t.f);
#define VX_JSON_RECORD(Type, ...)                                                               \
  inline void to_json(::util::Json& j, const Type& t) {                                         \
    j = ::util::Json::object();                                                                 \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(VX_JSON_TO_FIELD, __VA_ARGS__))                    \
  }                                                                                             \
  inline void from_json(const ::util::Json& j, Type& t) {                                       \
    if (!j.is_object()) throw ::nlohmann::detail::type_error::create(302, "not an object", &j); \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(VX_JSON_FROM_FIELD, __VA_ARGS__))                  \
  }
