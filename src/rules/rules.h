// Proxy rules: per destination name, refuse ("0"), go direct ("1") or go
// through the tunnel ("2"), from proxyRules.4.txt in the data directory, the
// built-in defaults and the hosts learned at run time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "rules/proxy_mode.h"
#include "rules/shared_map.h"

namespace rules {

inline constexpr char kReject = '0';
inline constexpr char kDirect = '1';
inline constexpr char kProxy = '2';

// The user's proxy mode, read by every route decision.
ProxyMode CurrentProxyMode();
void SetProxyMode(ProxyMode mode);

// Where a rule came from: a line of the rules file, a host learned in this
// run, or one the user added in this run (both also appended to the file,
// where the next load finds them as lines).
enum class RuleFrom : std::uint8_t { file, learned, added };

// A rule: its byte, and where it came from (the file's line, counted from 1
// over every line of the file).
struct Rule {
  char value = 0;
  RuleFrom from = RuleFrom::file;
  std::uint32_t line = 0;
};

// Exact rules and learned hosts.
using RuleMap = sharedMap<Rule>;
// Wildcard rules: a domain covers itself and every name below it. Never
// changed once published.
using WildcardMap = TextMap<Rule>;

inline constexpr const char* kRulesFile = "proxyRules.4.txt";
// A file whose size plus one byte (at least 512) reaches this is not read.
inline constexpr std::uint64_t kMaxRulesFile = 104'857'600;

// The built-in rules written when a load finds none.
struct DefaultRules {
  // The example domain of the header line, and the direct defaults.
  std::string Example = "baidu.com";
  std::vector<std::string> Reject = {"doubleclick.net"};
  std::vector<std::string> Proxy = {"google.com",   "youtube.com", "googlevideo.com", "netflix.com",
                                    "facebook.com", "openai.com",  "chatgpt.com"};
  std::vector<std::string> Direct = {"baidu.com", "qq.com"};
  // One exact rule: the advertising host under the direct portal's domain.
  std::string RejectHost = "pos.baidu.com";
};

// The default file: the header line, the wildcard lines, then the exact line,
// each ending in a line feed.
std::string DefaultRulesText(const DefaultRules& d = {});

// Parses rules text line by line into the two maps and returns the number of
// rule lines. Lines are trimmed; lines of 2 characters or fewer and lines not
// starting with "0", "1" or "2" are ignored; "V*domain" is a wildcard rule,
// "Vhost" an exact one; later lines replace earlier ones.
int ParseRulesText(std::string_view text, RuleMap& exact, WildcardMap& wildcard);

// (Re)loads the rules file. Returns at once, doing nothing, while another load
// runs. A file without rule lines is replaced by the defaults.
void LoadPrsFromFile();

// The rule byte for a destination name, or 0 when no rule applies. In proxy
// mode 2 every name gets "2".
char GetPrsVal(std::string_view host);

// The rule that decides a destination name, named for the connections view:
// "line 12: 2*example.com" (a line of the rules file, as it reads there),
// "learned: 2host.example" or "added: 1host.example" (this run). Empty when
// no rule applies, and in proxy mode 2, where no rule is asked.
std::string RuleName(std::string_view host);

// A rule the user added for one host ('1' direct, '2' tunnel; the host as
// RuleHost checks it): it replaces any rule or learned entry of that host at
// once and is appended to the rules file, where a later line replaces an
// earlier one. False for another value or when the file cannot be written
// (the rule still applies until the next load).
bool AddUserRule(const std::string& host, char value);

// Entries are the rule byte followed by the host ("2" + host). Producers wait
// while 128 entries are pending.
core::Channel<std::string>& learnQueue();

// The learning task: takes entries from learnQueue for the life of the
// process; a host that is not an address literal and not yet in the rule map
// is put there and appended to the rules file.
boost::asio::awaitable<void> prsLoop();

// Starts prsLoop on the runtime, once per process.
void StartPrsLoop();

}  // namespace rules
