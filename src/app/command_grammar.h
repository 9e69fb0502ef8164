// The texts a page sends, read without side effects: the command grammar,
// the load dialog's values, the netinfo file and the answers to questions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/page_protocol.h"

namespace app {

enum class CommandKind {
  Ignored,  // anything the grammar does not know, or a bad "f:" number
  Start,    // "start"
  Init,     // "init:" + JSON array
  Func,     // "f:" + a command slot
  Login,    // "l:" + JSON object
  OpenUrl,  // "u:" + URL
  Change,   // "c:" + server id
  View,     // "v:" + a command of the connections and log views (ConnsView)
};

struct Command {
  CommandKind Kind = CommandKind::Ignored;
  std::string Arg;     // the text after the prefix
  CommandSlot Slot{};  // for Func
};

// Matches in this order, first match wins: "start", "init:", "f:", "l:",
// "u:", "c:", "v:". "f:" takes only a slot's whole decimal number (no sign, no
// trailing characters).
Command ParseCommand(std::string_view text);

// The load dialog's six values: speed, workers, per-connection count and
// the three cache removal flags.
using InitArgs = std::array<std::int64_t, 6>;
// A JSON array of integers: missing entries are 0, entries after the sixth
// are ignored. Nullopt when the text is not such an array (an entry that is
// not an integer, or one out of range, makes the whole text invalid).
std::optional<InitArgs> ParseInitArgs(std::string_view text);
// Speed 0 or more and workers more than 0, each within what the start-up
// takes (a worker count fits an int).
bool InitArgsValid(const InitArgs& a);
// The removal flags: 1, 2 and 4 for the fourth, fifth and sixth value being 1.
int RemovalFlags(const InitArgs& a);

// netinfo: [speed, workers, per-connection count].
struct NetInfo {
  std::int64_t Speed = 0;
  std::int64_t Workers = 20;
  std::int64_t PerConn = 2;
};
// Reads netinfo's text: the defaults for anything unreadable, then a
// per-connection count of 0 or less becomes 1.
NetInfo ParseNetInfo(std::string_view text);
std::string FormatNetInfo(const NetInfo& n);  // "[30,25,25]"

// The answer a headless page gives to a question: "a:" + number + ":" + 1|0.
bool ParseAnswer(std::string_view text, unsigned long& id, bool& yes);

// A text as a single-quoted script string literal: quotes, backslashes,
// line ends and "</" escaped, so nothing in it can end the literal.
std::string JsSingleQuoted(std::string_view text);

}  // namespace app
