// The rules file's text: the default file and line parsing, without I/O.
#include "rules/rules.h"
#include "util/text.h"

namespace rules {

// The header line starts with '#', so ParseRulesText skips it and counts only the rule lines after
// it.
std::string DefaultRulesText(const DefaultRules& d) {
  std::string out;
  out.reserve(20480);
  out += "#格式 [0|1|2]域名 (0拒绝 1直连 2代理) 一行一个 *为全域名 如 1*";
  out += d.Example;
  out += " 代表";
  out += d.Example;
  out += "及其子域名使用直连\n";
  auto add = [&out](char v, const std::vector<std::string>& domains) {
    for (const auto& dom : domains) {
      out += v;
      out += '*';
      out += dom;
      out += '\n';
    }
  };
  add(kReject, d.Reject);
  add(kProxy, d.Proxy);
  add(kDirect, d.Direct);
  out += kReject;
  out += d.RejectHost;
  out += '\n';
  return out;
}

int ParseRulesText(std::string_view text, RuleMap& exact, WildcardMap& wildcard) {
  int count = 0;
  std::uint32_t lineNo = 0;
  while (!text.empty()) {
    // Counted before blank and skipped lines are dropped, so a rule's number is its line in the
    // file, header included.
    ++lineNo;
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    line = util::TrimSpace(line);
    // For example, "1*qq.com" becomes the direct wildcard "qq.com", "0pos.baidu.com" becomes an
    // exact reject, and "2*" alone is too short.
    if (line.size() <= 2) continue;
    char v = line[0];
    if (v != kReject && v != kDirect && v != kProxy) continue;
    if (line[1] == '*') {
      wildcard.insert_or_assign(std::string(line.substr(2)), Rule{v, RuleFrom::file, lineNo});
    } else {
      exact.set(std::string(line.substr(1)), Rule{v, RuleFrom::file, lineNo});
    }
    ++count;
  }
  return count;
}

}  // namespace rules
