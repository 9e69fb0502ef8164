#include "util/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/files.h"
#include "util/replacing_file.h"

namespace util {
namespace {

class JsonCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "json"; }
  std::string message(int ev) const override {
    switch (static_cast<JsonErrc>(ev)) {
      case JsonErrc::syntax: return "invalid JSON";
      case JsonErrc::type: return "JSON value of the wrong type";
    }
    return "json error";
  }
};

std::error_code lastError() { return {errno, std::system_category()}; }

}  // namespace

const std::error_category& JsonCategory() {
  static const JsonCategoryImpl c;
  return c;
}

std::error_code ReadFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lastError();
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = lastError();
      ::close(fd);
      return ec;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  out = std::move(data);
  return {};
}

std::error_code WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  ReplacingFile f(path, mode);
  if (auto ec = f.Open()) return ec;
  if (auto ec = f.Write(data)) return ec;
  return f.Commit();
}

std::error_code ParseJson(std::string_view text, Json& out) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return JsonErrc::syntax;
  out = std::move(j);
  return {};
}

}  // namespace util
