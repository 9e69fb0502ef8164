// The account: logging in, what a login leaves behind (user.bin, user.token)
// and the session query the tunnel and the login probe use.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "core/times.h"
#include "service/web.h"
#include "tunnel/tunnel.h"

namespace service {

// A server of the list: the tunnel's server record.
using ServerEntry = tunnel::CdnInfo;

// Where the session query lives: the tunnel's (which encodes the values), or
// hooks put in its place by tests.
struct SessionHooks {
  std::function<void(const std::string& id, const std::string& token)> SetSessionQuery;
  std::function<std::string()> SessionQuery;
};
void SetSessionHooks(SessionHooks hooks);
void SetSessionQuery(const std::string& id, const std::string& token);
std::string SessionQuery();

struct AccountTimes {
  int loginAttempts = 3;
  std::chrono::steady_clock::duration loginAttempt = std::chrono::seconds(5);
  int listAttempts = 3;
  std::chrono::steady_clock::duration listAttempt = std::chrono::seconds(6);
  std::chrono::steady_clock::duration loginServer = std::chrono::seconds(15);
  int latencyTries = 3;
  std::chrono::steady_clock::duration latencyDial = std::chrono::seconds(2);
};

struct AccountDeps {
  AccountTimes times;
  WebTransports transports = WebTransports::Default();
  // Makes sure the resolver has DNS servers (initialising it once more when
  // it has none); false when it still has none.
  std::function<boost::asio::awaitable<bool>()> ensureDns;
  core::WallClock clock = core::SystemNow;
  static AccountDeps Default();
};

// The files a login leaves in the data directory.
inline constexpr const char* kUserBin = "user.bin";
inline constexpr const char* kUserToken = "user.token";
inline constexpr const char* kServerCache = "server.cache";

// user.bin with "p" and "t" unprotected; a missing or unreadable file reads
// as an empty object, a protected value that does not decrypt as empty.
std::map<std::string, std::string> ReadUserBin();
// What the page may know of the remembered login: "u", "r", and "p" only
// when the user asked to be remembered and it decrypted ("r" is "0"
// otherwise). Never the session token.
std::map<std::string, std::string> RememberedLogin();
// The unprotected content of user.token; false when missing or unusable.
bool ReadUserToken(std::string& content);

// Logs in with the page's form ({"u","p","r"}): "ok:" and the reply object
// (without the session token) on success, else the message for the user.
// Stores user.bin and user.token and then sets the session query; nothing
// is stored on failure. Logins run one at a time.
boost::asio::awaitable<std::string> Login(std::string form, std::string version,
                                          AccountDeps deps = AccountDeps::Default());

}  // namespace service
