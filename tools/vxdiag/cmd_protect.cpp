// protect: a secret for a settings file, protected under this user's key.
// The secret comes on standard input (never as an argument, which other
// users can see); one final line feed is dropped.
#include <iostream>
#include <iterator>

#include "platform/protect.h"
#include "vxdiag.h"

namespace {

int protect(const std::vector<std::string>& args) {
  vxdiag::Options opt(args);
  auto purpose = opt.Get("purpose");
  if (!purpose || purpose->empty() || !opt.Positional().empty()) {
    return vxdiag::Fail("usage: vxdiag protect --purpose NAME < SECRET");
  }
  std::string secret(std::istreambuf_iterator<char>(std::cin), {});
  if (!secret.empty() && secret.back() == '\n') secret.pop_back();
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  if (secret.empty()) return vxdiag::Fail("no secret on standard input");
  auto value = platform::Protect(secret, *purpose);
  if (value.empty()) return vxdiag::Fail("cannot read or create " + platform::ProtectionKeyPath());
  vxdiag::Emit(util::Json{{"value", value}});
  return 0;
}
VXDIAG_COMMAND("protect", protect, "protect --purpose NAME < SECRET");

}  // namespace
