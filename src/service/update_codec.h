// The update check's pure parts: the base URL a discovery CNAME encodes and
// the version comparison. No I/O.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace service {

// Decodes a CNAME target "1<port>_<host>" (one trailing "." and then the
// marker suffix removed when present) into "https://<host>:<port>/".
// Valid only for the digit 1 (https: an unauthenticated DNS answer must not
// send the client to plain HTTP), a port of digits from 20 to 65530 and a
// host of letters, digits, '-' and '.'.
std::pair<std::string, bool> DecodeCnameBase(std::string_view name, std::string_view markerSuffix);
// The same with the marker suffix of the settings.
std::pair<std::string, bool> transCname(std::string_view name);

// True when `received` is newer than `current`, comparing dotted parts in
// order: a longer part, or one of equal length and greater in byte order, is
// newer; parts beyond the current version's count as newer when not zero.
bool IsNewerVersion(std::string_view current, std::string_view received);

}  // namespace service
