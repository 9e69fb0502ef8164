/*
 * Serves account requests from files in a data directory that are read again for each call. Login
 * opens a sealed form, checks the password, adds a token to tokens.json and answers with a raw
 * DEFLATE reply. ServerList and ServerLogin both go through tokenIssued: it looks the account up
 * by id and checks tokens.json for that id and token pair. The mutex guards only tokens.json, so
 * issuing a token is a locked read, append and rewrite, while accounts.json is read with no lock.
 */
#include "accounts.h"

#include <zlib.h>

#include "util/crypto.h"
#include "util/json_file.h"

namespace refservice {
namespace {

// tokens.json keeps at most this many entries; issueToken drops the oldest ones first.
constexpr std::size_t kMaxTokens = 1024;

struct Account {
  std::string user, password, id, expire, username, message;
  bool refused = false;
  util::Json servers = util::Json::array();
};

// Reads a field as text: a string as it is, an integer in decimal (42 gives "42"), and anything
// else or a missing key as an empty string.
std::string text(const util::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  return {};
}

// A file that cannot be read or parsed, or is not an array, gives no accounts. Entries that are
// not objects are skipped, and fields of the wrong type keep their defaults.
std::vector<Account> loadAccounts(const std::string& dir) {
  std::string data;
  util::Json j;
  std::vector<Account> out;
  if (util::ReadFile(dir + "/accounts.json", data) || util::ParseJson(data, j) || !j.is_array())
    return out;
  for (const auto& a : j) {
    if (!a.is_object()) continue;
    Account acc{text(a, "user"),   text(a, "password"), text(a, "id"),
                text(a, "expire"), text(a, "username"), text(a, "message")};
    if (auto r = a.find("refused"); r != a.end() && r->is_boolean()) acc.refused = r->get<bool>();
    if (auto s = a.find("servers"); s != a.end() && s->is_array()) acc.servers = *s;
    out.push_back(std::move(acc));
  }
  return out;
}

// An account with an empty id never matches, so an empty id finds nothing.
const Account* byId(const std::vector<Account>& all, std::string_view id) {
  for (const auto& a : all) {
    if (!a.id.empty() && a.id == id) return &a;
  }
  return nullptr;
}

// Scans every byte, whatever the first difference, and only the lengths can make it stop early.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The plain text of MD5(text) ‖ IV ‖ ciphertext when the digest matches.
bool openSealed(std::string_view body, std::string& plain) {
  // At least 32 bytes are needed: 16 bytes of digest, then at least 16 more for the IV.
  if (body.size() < 32) return false;
  // The leading 16 digest bytes are passed to EncryptAny as its key argument, together with the
  // rest of the body and mode 0. The same bytes are then compared with the MD5 of the plain text
  // that comes out.
  auto pass = util::AsBytes(body.substr(0, 16));
  auto p = util::EncryptAny(pass, util::AsBytes(body.substr(16)), 0);
  plain.assign(p.begin(), p.end());
  auto digest = util::MD5Sum(plain);
  return std::equal(digest.begin(), digest.end(), pass.begin());
}

util::Json readTokens(const std::string& dir) {
  std::string data;
  util::Json j;
  // A missing or damaged token file counts as an empty list, and the next issueToken rewrites it.
  if (util::ReadFile(dir + "/tokens.json", data) || util::ParseJson(data, j) || !j.is_array()) {
    return util::Json::array();
  }
  return j;
}

}  // namespace

bool PercentDecode(std::string_view in, std::string& out) {
  std::string s;
  s.reserve(in.size());
  // Returns the value of a hex digit in either case, or -1 for any other character.
  auto hexv = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      // A '%' needs two characters after it: in "%4" the escape runs past the end, so decoding
      // fails.
      if (i + 2 >= in.size()) return false;
      int hi = hexv(in[i + 1]), lo = hexv(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      s.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      // For example, "a%2Bb+c" decodes to "a+b c": the escape gives '+', and a bare '+' becomes a
      // space.
      s.push_back(in[i] == '+' ? ' ' : in[i]);
    }
  }
  // On failure `out` is left untouched, because the result is built in `s` first.
  out = std::move(s);
  return true;
}

std::string RawDeflate(std::string_view in) {
  z_stream zs{};
  // Window bits of -15 give raw DEFLATE with no zlib header or checksum.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return {};
  // deflateBound sizes the buffer for the worst case, so a single Z_FINISH call can finish the
  // stream.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // An incomplete stream comes back as an empty string, not as a partial one.
  return rc == Z_STREAM_END ? out : std::string();
}

std::string Accounts::issueToken(const std::string& id) const {
  // The token is 16 random bytes in hex, 32 characters, made before the lock is taken.
  std::string token = util::HexEncode(util::RandomBytes(16));
  // The lock covers the whole read, append and write, so two concurrent logins cannot overwrite
  // each other's token.
  std::lock_guard lock(mu_);
  auto tokens = readTokens(dir_);
  tokens.push_back(util::Json{{"id", id}, {"token", token}});
  while (tokens.size() > kMaxTokens) tokens.erase(tokens.begin());
  // A failed write returns an empty token, and Login reports that as a server error.
  if (util::WriteFileAtomic(dir_ + "/tokens.json", tokens.dump(), 0600)) return {};
  return token;
}

bool Accounts::TokenValid(std::string_view id, std::string_view token) const {
  bool refused = false;
  return tokenIssued(id, token, refused) && !refused;
}

bool Accounts::tokenIssued(std::string_view id, std::string_view token, bool& refused) const {
  // Tokens are not consulted when the account is unknown, and `refused` is then left as the caller
  // set it.
  if (id.empty() || token.empty()) return false;
  auto accounts = loadAccounts(dir_);
  const Account* acc = byId(accounts, id);
  if (!acc) return false;
  refused = acc->refused;
  util::Json tokens;
  {
    std::lock_guard lock(mu_);
    tokens = readTokens(dir_);
  }
  bool found = false;
  // Every entry is checked, with no early exit, and only entries with a matching id and token
  // count.
  for (const auto& t : tokens) {
    if (!t.is_object()) continue;
    found |= text(t, "id") == id && sameText(text(t, "token"), token);
  }
  return found;
}

std::string Accounts::Login(std::string_view body) const {
  std::string plain;
  if (!openSealed(body, plain)) return "请求数据错误";
  util::Json form;
  if (util::ParseJson(plain, form) || !form.is_object()) return "请求数据错误";
  std::string user = text(form, "u"), password = text(form, "p");
  auto accounts = loadAccounts(dir_);
  const Account* acc = nullptr;
  for (const auto& a : accounts) {
    // There is no break, so when several accounts share a user name the last one wins. An empty
    // user name never matches.
    if (!user.empty() && a.user == user) acc = &a;
  }
  if (!acc || !sameText(acc->password, password)) return "用户名或密码错误";
  // An account with a message set answers only that message and never gets a token.
  if (!acc->message.empty()) return acc->message;
  std::string token = issueToken(acc->id);
  if (token.empty()) return "服务器错误,请稍后再试";
  util::Json reply{{"id", acc->id},
                   {"token", token},
                   {"vip_dead_time", acc->expire},
                   {"ss", acc->servers.dump()},
                   {"username", acc->username.empty() ? acc->user : acc->username}};
  // The reply is the success text directly followed by the compressed bytes, with no separator.
  return "登陆成功" + RawDeflate(reply.dump());
}

std::string Accounts::ServerList(std::string_view body) const {
  std::string plain;
  if (!openSealed(body, plain)) return "请求数据错误";
  util::Json reply;
  if (util::ParseJson(plain, reply) || !reply.is_object()) return "请求数据错误";
  std::string id = text(reply, "id");
  bool refused = false;
  if (!tokenIssued(id, text(reply, "token"), refused)) return "登录已失效,请重新登录";
  // Accounts are read a second time; if the account vanished since the token check, the answer is
  // the same as for a bad token.
  auto accounts = loadAccounts(dir_);
  const Account* acc = byId(accounts, id);
  if (!acc) return "登录已失效,请重新登录";
  std::string list = acc->servers.dump();
  // The list is passed to EncryptAny with mode 1 and the first 16 bytes of the request body, then
  // compressed.
  auto sealed = util::EncryptAny(util::AsBytes(body.substr(0, 16)), util::AsBytes(list), 1);
  return RawDeflate(std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()));
}

std::string Accounts::ServerLogin(std::string_view query) const {
  std::string id, token;
  bool haveId = false, haveToken = false;
  while (!query.empty()) {
    std::string_view part = query.substr(0, query.find('&'));
    // Consumes the part together with its '&', or the rest when it was the last part.
    query.remove_prefix(std::min(query.size(), part.size() + 1));
    auto eq = part.find('=');
    // Parts without '=' are skipped.
    if (eq == std::string_view::npos) continue;
    auto key = part.substr(0, eq);
    // A later repeat of a key overrides an earlier one, and a broken escape marks that value as
    // missing.
    if (key == "id") haveId = PercentDecode(part.substr(eq + 1), id);
    if (key == "token") haveToken = PercentDecode(part.substr(eq + 1), token);
  }
  // The same answers as the tunnel server's own probe.
  if (!haveId || !haveToken || !TokenValid(id, token)) return "账号或令牌无效";
  return "ok";
}

}  // namespace refservice
