#include "app/update_record.h"

#include <nlohmann/json.hpp>

namespace app {
namespace {

// The longest file name the file systems take.
constexpr std::size_t kMaxFileName = 255;

std::string startsLower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<UpdateRecord> ParseUpdateRecord(const std::string& json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  UpdateRecord r;
  auto text = [&](const char* name, std::string& out) {
    auto it = j.find(name);
    if (it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  text("version", r.Version);
  text("text", r.Text);
  text("url", r.Url);
  return r;
}

std::optional<std::string> UpdateFileName(const std::string& url, const std::string& ownName) {
  if (startsLower(url.substr(0, 8)) != "https://") return std::nullopt;
  std::string rest = url.substr(8);
  auto end = rest.find_first_of("?#");
  if (end != std::string::npos) rest.resize(end);
  auto slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;  // no path at all
  std::string_view raw = std::string_view(rest).substr(rest.rfind('/') + 1);
  // The element as the server names it: escapes decoded, a bad one refused.
  std::string name;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      name += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = hexDigit(raw[i + 1]), lo = hexDigit(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    name += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Not empty, not a folder or a hidden file, not read as an option, one
  // element only, and no longer than a file name may be.
  if (name.empty() || name[0] == '.' || name[0] == '-' || name.size() > kMaxFileName ||
      name == ownName) {
    return std::nullopt;
  }
  for (char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::nullopt;
    }
  }
  return name;
}

std::string UpdateQuestion(const UpdateRecord& r, const std::string& version) {
  return "发现新版本:" + r.Version + " 当前版本:" + version + " \r\n更新内容:\r\n" + r.Text +
         "\r\n是否要下载?";
}

}  // namespace app
