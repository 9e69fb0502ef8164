// The hosts file: its text, line by line, into names and records.
#include "dns/resolver.h"
#include "util/log.h"

namespace resolver {
namespace {

// Bytes 0x09 to 0x0d, space, 0x85 and 0xa0 separate fields.
bool isHostsSpace(unsigned char c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isHostsSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isHostsSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::map<std::string, HostIpsPtr> ParseHosts(std::string_view rest) {
  std::map<std::string, HostIpsPtr> map;
  if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
  while (true) {
    auto brk = rest.find_first_of("\r\n");
    std::string_view line = trim(rest.substr(0, brk));
    // Blank lines and lines starting with '#' are skipped. A trailing comment after the names is
    // not stripped.
    if (!line.empty() && line.front() != '#') {
      std::vector<std::string_view> fields;
      std::size_t i = 0;
      // Using `<=` emits the last field. Runs of whitespace produce empty fields, which are
      // skipped below.
      while (i <= line.size()) {
        std::size_t j = i;
        while (j < line.size() && !isHostsSpace(static_cast<unsigned char>(line[j]))) ++j;
        fields.push_back(line.substr(i, j - i));
        i = j + 1;
      }
      boost::system::error_code bec;
      auto ip = fields.size() >= 2 ? asio::ip::make_address(std::string(fields[0]), bec)
                                   : asio::ip::address();
      // A line needs an address that parses and at least one field after it. All names on one line
      // share one record, and a name on a later line replaces an earlier one.
      if (fields.size() >= 2 && !bec) {
        auto rec = newHostIp({ip});
        rec->T.store(-1);
        for (std::size_t k = 1; k < fields.size(); ++k) {
          auto name = trim(fields[k]);
          if (name.empty()) continue;
          map[std::string(name)] = rec;
          util::WriteStrLog("localhost add:", name, "=>", fields[0]);
        }
      }
    }
    // Both "\r\n" and "\n" end lines. The empty piece between "\r" and "\n" is a blank line.
    if (brk == std::string_view::npos) break;
    rest.remove_prefix(brk + 1);
  }
  return map;
}

}  // namespace resolver
