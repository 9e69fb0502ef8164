# Writes OUT, a C++ source holding the bytes of IN as app::PageHtml().
# Run as: cmake -DIN=... -DOUT=... -P embed.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from the page's source; do not edit.
#include <string_view>

namespace app {
namespace {
const unsigned char kPage[] = {
${bytes}
};
}  // namespace
std::string_view PageHtml() { return {reinterpret_cast<const char*>(kPage), ${size}}; }
}  // namespace app
")
file(RENAME "${OUT}.tmp" "${OUT}")
