/*
 * Builds and reads the text of the websocket upgrade that opens a session. BuildUpgradeRequest
 * writes a GET request with a fixed set of browser-style headers, with the session query glued
 * onto the path and the caller's cookie, key and host filled in. On the answer side, FindHeadEnd
 * finds where the head ends in the received bytes, and IsSwitchingProtocols checks the status line
 * of that head. PercentEncode and MakeSessionQuery build the query that goes after the path, and
 * WebsocketAccept computes the accept value for a key.
 */
#include "tunnel/upgrade_head.h"

#include <openssl/sha.h>

#include <cstdint>
#include <cstring>

#include "util/crypto.h"

namespace tunnel {

std::string BuildUpgradeRequest(std::string_view query, std::string_view cookie,
                                std::string_view key, std::string_view host) {
  std::string r;
  // 900 bytes leave room for the fixed header lines and the 24-character key, so the appends below
  // do not reallocate.
  r.reserve(900 + cookie.size() + query.size() + host.size());
  // The query goes straight after the path, so it must be empty or start with "?". For example,
  // MakeSessionQuery("a b", "x") gives "GET /v3/ws1?id=a%20b&token=x HTTP/1.1".
  r.append("GET /v3/ws1").append(query).append(" HTTP/1.1\r\n");
  r.append("Accept-Encoding: gzip, deflate, br, zstd\r\n");
  r.append("Accept-Language: zh-CN,zh;q=0.9,en;q=0.8,en-US;q=0.7\r\n");
  r.append("Cache-Control: no-cache\r\n");
  r.append("Connection: Upgrade\r\n");
  r.append("Pragma: no-cache\r\n");
  r.append("Upgrade: websocket\r\n");
  r.append(
      "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
      "Gecko) Chrome/128.0.0.0 Safari/537.36\r\n");
  r.append("Cookie: UID=").append(cookie).append("\r\n");
  r.append("Sec-WebSocket-Version: 13\r\n");
  r.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
  r.append("Host: ").append(host).append("\r\n");
  // The empty line ends the head; the server expects no body.
  r.append("\r\n");
  return r;
}

// For "HTTP/1.1 101 X\r\n\r\nAB" the terminator starts at 14 and 18 is returned, so bytes 18
// onward ("AB") are the first frame data. Inputs shorter than 4 bytes return npos before any
// search.
std::size_t FindHeadEnd(std::span<const std::byte> in) {
  static constexpr char kEnd[] = "\r\n\r\n";
  if (in.size() < 4) return std::string_view::npos;
  std::string_view s(reinterpret_cast<const char*>(in.data()), in.size());
  std::size_t at = s.find(kEnd);
  return at == std::string_view::npos ? at : at + 4;
}

bool IsSwitchingProtocols(std::string_view head) {
  // "HTTP/1.1 101 Switching Protocols": version, one space, the code, then a
  // space or the end of the line.
  if (head.substr(0, 7) != "HTTP/1." || head.size() < 12) return false;
  // For example, "HTTP/1.0 101" (exactly 12 characters) and "HTTP/1.1 101 Switching Protocols"
  // pass. "HTTP/1.1 1010" fails on its thirteenth character, and "HTTP/1.1 200 OK" fails on the
  // code.
  if (head[7] < '0' || head[7] > '9' || head[8] != ' ') return false;
  if (head.substr(9, 3) != "101") return false;
  return head.size() == 12 || head[12] == ' ' || head[12] == '\r';
}

std::string PercentEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Iterating as unsigned char keeps c >> 4 within 0 to 15 for bytes of 0x80 and above. For
  // example, a space becomes %20 and the UTF-8 bytes C3 A9 become %C3%A9, using uppercase hex.
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string MakeSessionQuery(std::string_view id, std::string_view token) {
  return "?id=" + PercentEncode(id) + "&token=" + PercentEncode(token);
}

// The fixed websocket GUID is appended to the key. Its 20-byte SHA-1 digest is Base64-encoded into
// 28 characters.
std::string WebsocketAccept(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const std::uint8_t*>(in.data()), in.size(), digest);
  return util::Base64Encode({digest, sizeof digest});
}

}  // namespace tunnel
