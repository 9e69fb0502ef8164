// The reference service's accounts: logins (nloginV2.php), server lists
// (cdn.php), the servers' login probe (/login) and the token store that the
// tunnel listener checks sessions against.
//
// <data>/accounts.json, read again for every request so that a test can
// change it between steps:
//   [{"user":"alice","password":"pw","id":"1001","expire":1900000000,
//     "username":"Alice","message":"","refused":false,
//     "servers":[{"id":"1","name":"Tokyo","url":"https://s1.example:443","host":"","cdn":"2"}]}]
// "message", when set, is the answer to every login of the account (an
// expired account, say); "refused": true makes its servers refuse it (the
// login probe and the tunnel) while the API host still logs it in.
// <data>/tokens.json holds the tokens issued, newest last, at most 1024.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace refservice {

class Accounts {
 public:
  explicit Accounts(std::string dataDir) : dir_(std::move(dataDir)) {}

  // nloginV2.php: the body is MD5(form) ‖ IV ‖ AES-256-CFB(form); the answer
  // a message for the user, or "登陆成功" and the raw DEFLATE reply object.
  std::string Login(std::string_view body) const;
  // cdn.php: the body is the client's user.token; the answer the raw DEFLATE
  // of IV ‖ the account's server list encrypted under its first 16 bytes,
  // or a message.
  std::string ServerList(std::string_view body) const;
  // /login?id=..&token=.. (percent-encoded values): "ok" or a message.
  std::string ServerLogin(std::string_view query) const;

  // True when the token was issued to the account `id` and the account still
  // exists and is not refused by the servers. Safe from any thread.
  bool TokenValid(std::string_view id, std::string_view token) const;

 private:
  bool tokenIssued(std::string_view id, std::string_view token, bool& refused) const;
  std::string issueToken(const std::string& id) const;
  std::string dir_;
  mutable std::mutex mu_;
};

// Decodes %XX escapes (and '+' as a space); false on a broken escape.
bool PercentDecode(std::string_view in, std::string& out);
// Raw DEFLATE (RFC 1951) of a text.
std::string RawDeflate(std::string_view text);

}  // namespace refservice
