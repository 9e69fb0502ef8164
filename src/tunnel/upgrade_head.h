// The websocket upgrade that opens a session: the request the client sends
// and how it reads the answer's head. Pure functions, no I/O.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tunnel {

// The request, every line ending in CR LF, the blank line included. `cookie`
// is the part of the cookie filler to send, `key` the Base64 of 16 random
// bytes.
std::string BuildUpgradeRequest(std::string_view query, std::string_view cookie,
                                std::string_view key, std::string_view host);

// The offset just past the first CR LF CR LF in `in`, or npos.
std::size_t FindHeadEnd(std::span<const std::byte> in);

// True when the head's status line is HTTP/1.x with status 101.
bool IsSwitchingProtocols(std::string_view head);

// "?id=" + id + "&token=" + token, the values percent-encoded (all but
// unreserved characters).
std::string MakeSessionQuery(std::string_view id, std::string_view token);
std::string PercentEncode(std::string_view value);

// The accept value a server answers for `key`: Base64(SHA-1(key + GUID)).
std::string WebsocketAccept(std::string_view key);

}  // namespace tunnel
