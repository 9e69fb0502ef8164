/*
 * Stateless parsers and formatters for the texts a page sends. ParseCommand splits a text into a
 * kind and an argument by prefix. ParseInitArgs and ParseNetInfo read JSON integer arrays into the
 * load dialog's values, and ParseAnswer reads answers to questions. JsSingleQuoted makes any text
 * safe to embed in a pushed script.
 */
#include "app/command_grammar.h"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

namespace app {
namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A whole decimal number without sign or other characters.
bool parseSlot(std::string_view s, int& out) {
  // At most three digits pass, so a long run of digits is refused before from_chars could
  // overflow.
  if (s.empty() || s.size() > 3) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

Command ParseCommand(std::string_view text) {
  Command c;
  if (text == "start") {
    c.Kind = CommandKind::Start;
    return c;
  }
  struct Prefix {
    std::string_view text;
    CommandKind kind;
  };
  static constexpr Prefix prefixes[] = {
      {"init:", CommandKind::Init}, {"f:", CommandKind::Func},   {"l:", CommandKind::Login},
      {"u:", CommandKind::OpenUrl}, {"c:", CommandKind::Change}, {"v:", CommandKind::View},
  };
  for (const auto& p : prefixes) {
    if (!startsWith(text, p.text)) continue;
    c.Arg = std::string(text.substr(p.text.size()));
    if (p.kind == CommandKind::Func) {
      int slot = 0;
      // A bad slot makes the whole command Ignored, not a Func with slot 0; leading zeros pass the
      // digit check, while "f:-1" and "f:7x" fail.
      if (!parseSlot(c.Arg, slot) || slot < kFirstSlot || slot > kLastSlot) return Command{};
      c.Slot = static_cast<CommandSlot>(slot);
    }
    c.Kind = p.kind;
    return c;
  }
  // An unmatched text falls through with Kind still Ignored and Arg empty.
  return c;
}

std::optional<InitArgs> ParseInitArgs(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  InitArgs a{};
  std::size_t i = 0;
  for (const auto& v : j) {
    // A float, string or nested value anywhere, even past the sixth entry, rejects the whole
    // array.
    if (!v.is_number_integer()) return std::nullopt;
    if (i < a.size()) {
      // Unsigned JSON integers are read as uint64 first so values above INT64_MAX fail instead of
      // wrapping: 9223372036854775808 gives nullopt.
      if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return std::nullopt;
        }
        a[i] = static_cast<std::int64_t>(u);
      } else {
        a[i] = v.get<std::int64_t>();
      }
    }
    ++i;
  }
  return a;
}

bool InitArgsValid(const InitArgs& a) {
  // Per-connection count and flags are not checked here; workers is bounded so it fits an int.
  return a[0] >= 0 && a[1] > 0 && a[1] <= std::numeric_limits<int>::max();
}

int RemovalFlags(const InitArgs& a) {
  // For [0,20,2,1,0,1] this gives 1 + 4 = 5; any value other than exactly 1 counts as off.
  return (a[3] == 1 ? 1 : 0) + (a[4] == 1 ? 2 : 0) + (a[5] == 1 ? 4 : 0);
}

NetInfo ParseNetInfo(std::string_view text) {
  NetInfo n;
  // The same reading as the load dialog's values; a file of another shape
  // (not exactly three integers) counts as unreadable.
  auto j = nlohmann::json::parse(text, nullptr, false);
  auto a = ParseInitArgs(text);
  // j is parsed again only to count entries, since ParseInitArgs accepts shorter and longer
  // arrays; failing either check keeps all three defaults (0, 20, 2).
  if (a && !j.is_discarded() && j.size() == 3) {
    n.Speed = (*a)[0];
    n.Workers = (*a)[1];
    n.PerConn = (*a)[2];
  }
  // Applies to read values too: [30,25,0] yields PerConn 1.
  if (n.PerConn <= 0) n.PerConn = 1;
  return n;
}

std::string FormatNetInfo(const NetInfo& n) {
  return "[" + std::to_string(n.Speed) + "," + std::to_string(n.Workers) + "," +
         std::to_string(n.PerConn) + "]";
}

bool ParseAnswer(std::string_view text, unsigned long& id, bool& yes) {
  if (!startsWith(text, "a:")) return false;
  text.remove_prefix(2);
  auto colon = text.find(':');
  // colon == 0 refuses an empty number, so "a::1" fails.
  if (colon == std::string_view::npos || colon == 0) return false;
  auto num = text.substr(0, colon);
  auto ans = text.substr(colon + 1);
  for (char c : num) {
    if (c < '0' || c > '9') return false;
  }
  unsigned long v = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  // from_chars fails on overflow, so an id too large for unsigned long is refused instead of
  // wrapping.
  if (ec != std::errc() || p != num.data() + num.size()) return false;
  if (ans != "0" && ans != "1") return false;
  id = v;
  yes = ans == "1";
  return true;
}

std::string JsSingleQuoted(std::string_view text) {
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      // < and > become hex escapes, so a text such as </script> cannot end an enclosing script
      // element.
      case '<': out += "\\x3c"; break;
      case '>': out += "\\x3e"; break;
      case '"': out += "\\x22"; break;
      default:
        // Other control characters become \xNN: a tab (0x09) gives \x09.
        if (static_cast<unsigned char>(c) < 0x20) {
          static const char hex[] = "0123456789abcdef";
          out += "\\x";
          out += hex[(c >> 4) & 0xf];
          out += hex[c & 0xf];
        } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
          // U+2028 and U+2029 end a line inside older script engines.
          out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          // Skips the two continuation bytes the escape already stands for.
          i += 2;
        } else {
          out += c;
        }
    }
  }
  out += "'";
  return out;
}

}  // namespace app
