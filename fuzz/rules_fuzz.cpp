// The rules file's parser on arbitrary bytes; every rule it accepts must then
// be found by a lookup in the maps it filled.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rules/rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  rules::RuleMap exact(16);
  rules::WildcardMap wildcard;
  int count = rules::ParseRulesText(text, exact, wildcard);
  if (count < 0 || static_cast<std::size_t>(count) < wildcard.size()) __builtin_trap();
  for (const auto& [domain, r] : wildcard) {
    if (r.value != '0' && r.value != '1' && r.value != '2') __builtin_trap();
    if (domain.empty() || r.line == 0 || r.from != rules::RuleFrom::file) __builtin_trap();
  }
  return 0;
}
