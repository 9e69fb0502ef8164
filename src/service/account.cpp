#include "service/account.h"

#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "core/async_mutex.h"
#include "dns/resolver.h"
#include "platform/protect.h"
#include "service/account_codec.h"
#include "util/json_file.h"
#include "util/log.h"
#include "util/process_info.h"
#include "util/settings.h"

namespace service {
namespace {

constexpr std::string_view kLoginOk = "登陆成功";
// Values of user.bin that are kept protected, each bound to its member name.
constexpr const char* kProtectedMembers[] = {"p", "t"};

std::mutex hooksMu;
SessionHooks& hooks() {
  // Never destroyed: tasks may still use it while static destructors run.
  static auto* h = new SessionHooks();
  return *h;
}

core::AsyncMutex& loginMutex() {
  // Never destroyed: tasks may still use it while static destructors run.
  static auto* m = new core::AsyncMutex();
  return *m;
}

// user.bin as stored: protected members sealed, file readable by the user only.
std::error_code writeUserBin(std::map<std::string, std::string> obj) {
  for (const char* m : kProtectedMembers) {
    auto it = obj.find(m);
    if (it == obj.end() || it->second.empty()) continue;
    it->second = platform::Protect(it->second, m);
    if (it->second.empty()) return std::make_error_code(std::errc::permission_denied);
  }
  return util::WriteFileAtomic(util::DataPath(kUserBin), DumpTextObject(obj), 0600);
}

}  // namespace

void SetSessionHooks(SessionHooks h) {
  std::lock_guard lock(hooksMu);
  hooks() = std::move(h);
}

void SetSessionQuery(const std::string& id, const std::string& token) {
  std::function<void(const std::string&, const std::string&)> set;
  {
    std::lock_guard lock(hooksMu);
    set = hooks().SetSessionQuery;
  }
  if (set) {
    set(id, token);
  } else {
    tunnel::SetSessionQuery(id, token);
  }
}

std::string SessionQuery() {
  std::function<std::string()> get;
  {
    std::lock_guard lock(hooksMu);
    get = hooks().SessionQuery;
  }
  return get ? get() : tunnel::SessionQuery();
}

AccountDeps AccountDeps::Default() {
  AccountDeps d;
  d.ensureDns = []() -> boost::asio::awaitable<bool> {
    auto& r = resolver::Default();
    if (r.DnsServers().empty()) {
      auto s = util::CurrentSettings();
      co_await r.initDns(s->DnsGroupA, s->DnsGroupB, s->DnsProbeName);
    }
    co_return !r.DnsServers().empty();
  };
  return d;
}

std::map<std::string, std::string> ReadUserBin() {
  std::string text;
  std::map<std::string, std::string> obj;
  if (util::ReadFile(util::DataPath(kUserBin), text) || !ParseTextObject(text, obj)) return {};
  for (const char* m : kProtectedMembers) {
    auto it = obj.find(m);
    if (it == obj.end()) continue;
    it->second = platform::Unprotect(it->second, m).value_or("");
  }
  return obj;
}

std::map<std::string, std::string> RememberedLogin() {
  auto bin = ReadUserBin();
  std::map<std::string, std::string> out;
  out["u"] = bin["u"];
  bool remembered = bin["r"] == "1" && !bin["p"].empty();
  out["r"] = remembered ? "1" : "0";
  if (remembered) out["p"] = bin["p"];
  return out;
}

bool ReadUserToken(std::string& content) {
  std::string stored;
  if (util::ReadFile(util::DataPath(kUserToken), stored)) return false;
  auto plain = platform::Unprotect(stored, kUserToken);
  if (!plain || plain->size() < 16) return false;
  content = std::move(*plain);
  return true;
}

boost::asio::awaitable<std::string> Login(std::string formText, std::string version,
                                          AccountDeps deps) {
  if (deps.ensureDns && !co_await deps.ensureDns()) co_return "DNS加载失败,请检查网络是否正常";

  std::map<std::string, std::string> form;
  if (!ParseTextObject(formText, form)) co_return "json: the login form is not an object of texts";

  // One login at a time: the files and the session query of two logins
  // must not interleave.
  auto guard = co_await loginMutex().Lock();

  form["t"] = ReadUserBin()["t"];
  auto now = std::chrono::system_clock::to_time_t(deps.clock());
  form["_"] = std::to_string(now);
  std::string body = SealWithDigest(DumpTextObject(form));

  auto req = std::make_shared<HttpRequest>();
  req->Method = "POST";
  req->Url = ApiBaseUrl() + "nloginV2.php?v=" + version;
  req->Body = std::move(body);
  auto [ec, reply] = co_await TryGetClientUrl(req, deps.times.loginAttempts,
                                              deps.times.loginAttempt, deps.transports);
  if (ec) co_return ec.message();

  if (reply.compare(0, kLoginOk.size(), kLoginOk) != 0) co_return reply;
  auto json = gzdeflate(std::string_view(reply).substr(kLoginOk.size()));
  if (!json) co_return "解压失败";
  std::map<std::string, std::string> obj;
  if (!ParseTextObject(*json, obj)) co_return "数据格式错误";
  auto id = obj.find("id");
  auto token = obj.find("token");
  if (id == obj.end() || token == obj.end() || id->second.empty() || token->second.empty()) {
    co_return "登录数据不完整";
  }

  // A password the user did not ask to keep is not kept.
  form["t"] = token->second;
  if (form["r"] != "1") form.erase("p");
  if (auto wec = writeUserBin(form)) co_return wec.message();
  std::string sealed = platform::Protect(SealWithDigest(*json), kUserToken);
  if (sealed.empty()) co_return std::make_error_code(std::errc::permission_denied).message();
  if (auto wec = util::WriteFileAtomic(util::DataPath(kUserToken), sealed, 0600))
    co_return wec.message();
  // Published last: a tunnel that sees the new query finds the files written.
  SetSessionQuery(id->second, token->second);

  obj["vip_dead_time"] = ExpiryText(obj["vip_dead_time"], now);
  // The session token stays in this process; the page never sees it.
  obj.erase("token");
  co_return "ok:" + DumpTextObject(obj);
}

}  // namespace service
