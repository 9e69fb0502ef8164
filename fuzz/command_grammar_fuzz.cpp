// The texts a page sends: commands, load dialog values, netinfo, answers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/command_grammar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Only Init commands go further: their argument is parsed, then checked and turned into flags
  // when parsing succeeds; all results are discarded.
  auto c = app::ParseCommand(text);
  if (c.Kind == app::CommandKind::Init) {
    if (auto a = app::ParseInitArgs(c.Arg)) {
      app::InitArgsValid(*a);
      app::RemovalFlags(*a);
    }
  }
  // The same bytes also go through each remaining parser on their own.
  app::ParseNetInfo(text);
  unsigned long id = 0;
  bool yes = false;
  app::ParseAnswer(text, id, yes);
  app::JsSingleQuoted(text);
  return 0;
}
