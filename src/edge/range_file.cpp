/*
 * Replaces the caller's range text with the file when it begins with a dotted IPv4 address, and
 * deletes a readable file that does not.
 */
#include <unistd.h>

#include "edge/ranges.h"
#include "util/json_file.h"
#include "util/log.h"

namespace cdnIp {

bool loadIpFromFile(const std::string& path, std::string& text) {
  std::string content;
  if (util::ReadFile(path, content)) return false;
  if (BeginsWithDottedQuad(content)) {
    text = std::move(content);
    util::WriteStrLog("load ip from:", path);
    return true;
  }
  ::unlink(path.c_str());
  util::WriteStrLog("加载错误,删除文件:", path);
  return false;
}

}  // namespace cdnIp
