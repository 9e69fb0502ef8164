/*
 * Drives the page's login, server table, server switching and latency column. Each flow awaits the
 * service calls held in FlowDeps and sends its results to the page as scripts through `push`, with
 * every service value HTML-escaped or quoted as a script string. The server list and the selection
 * are Published snapshots; changeTo runs one switch at a time under an async mutex, while
 * refreshServer and testLatency each return at once when a run of their own is already going.
 * Install binds the Actions entries to these member coroutines through `this`, so the Flows object
 * must outlive every use of them.
 */
#include "app/flows.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/command_grammar.h"
#include "app/commands.h"
#include "app/config.h"
#include "app/dialogs.h"
#include "core/runtime.h"
#include "core/sleep.h"
#include "platform/platform.h"
#include "service/account_codec.h"
#include "service/server_list.h"
#include "tunnel/tunnel.h"
#include "util/log.h"
#include "util/process_info.h"
#include "util/settings.h"

namespace app {
namespace {

// Gives an empty string for a missing or non-string member, so a malformed service answer yields
// empty fields rather than an exception.
std::string text(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The id is quoted as a script string, so no id can end the getElementById call and add code of
// its own.
std::string byIdScript(const std::string& id) {
  return "document.getElementById(" + JsSingleQuoted(id) + ")";
}

}  // namespace

// Only these five characters change; every other byte, non-ASCII included, is copied as is, so the
// result is never shorter than the input.
std::string HtmlEscaped(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string JsonText(const std::map<std::string, std::string>& object) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : object) j[k] = v;
  return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The id serves both as the row's element id and inside the "c:" command its click sends; the
// second cell holds "-1" until testLatency writes a result there.
std::string ServerRows(const std::vector<service::ServerEntry>& servers) {
  std::string rows;
  for (const auto& s : servers) {
    // The click handler is a script inside an attribute: quoted as a script
    // string first, then escaped for the attribute.
    rows += "<tr class=\"item\" id=\"" + HtmlEscaped(s.Id) + "\" onclick=\"call_external(" +
            HtmlEscaped(JsSingleQuoted("c:" + s.Id)) + ")\"><td>" + HtmlEscaped(s.Name) +
            "</td><td>-1</td></tr>";
  }
  return rows;
}

std::string LatencyKey(const service::ServerEntry& s) {
  // Only kinds "2", "7" and "8" are measured per URL; every other server shares one measurement
  // with all servers of its kind, e.g. two servers of kind "5" are measured once.
  if (s.Cdn == "2" || s.Cdn == "7" || s.Cdn == "8") return s.Url;
  return s.Cdn;
}

// Every entry forwards to the service, tunnel or config layer; version and support address are
// read once, here.
FlowDeps FlowDeps::Default() {
  FlowDeps d;
  d.Login = [](std::string form, std::string version) -> asio::awaitable<std::string> {
    co_return co_await service::Login(std::move(form), std::move(version));
  };
  d.LoadServerlist = [](std::string version) -> asio::awaitable<std::string> {
    co_return co_await service::LoadServerlist(std::move(version));
  };
  d.LoginServer = [](service::ServerEntry s) -> asio::awaitable<std::string> {
    co_return co_await service::LoginServer(s.Id, s.Name, s.Url, s.Host, s.Cdn);
  };
  d.SetCurrent = [](const service::ServerEntry& s) {
    tunnel::SetCurrent(tunnel::CdnInfo{s.Id, s.Name, s.Url, s.Host, s.Cdn});
  };
  d.GetLatency = [](service::ServerEntry s) -> asio::awaitable<std::int64_t> {
    co_return co_await service::GetLatency(std::move(s));
  };
  d.RememberedLogin = [] { return service::RememberedLogin(); };
  d.push = [](std::string script) { pushFuncChan(script); };
  d.alertError = [](std::string message) -> asio::awaitable<void> {
    co_await AlertUser(std::move(message));
  };
  d.lastSelected = [] { return CurrentConfig().Ls; };
  d.saveSelected = [](std::string id) {
    // A failed conf.json write is only logged; the selection in memory already changed.
    if (auto ec = UpdateConfig([&id](Config& c) { c.Ls = id; })) {
      util::WriteStrLog("write conf.json:", ec.message());
    }
  };
  d.version = util::VersionText();
  d.supportEmail = util::CurrentSettings()->SupportEmail;
  return d;
}

Flows::Flows(FlowDeps deps, FlowTimes times) : d_(std::move(deps)), t_(times) {}

std::string Flows::selectedServer() const { return selected_.Load()->Id; }

asio::awaitable<void> Flows::showLogin() {
  auto remembered = d_.RememberedLogin();
  // The page gets the user name, the remember flag and whether a password is
  // remembered; never the password itself: a login with the flag and an empty
  // password uses the remembered one here (doLogin).
  std::map<std::string, std::string> forPage;
  // The user name is passed on only when remembered; "r" defaults to "0".
  if (auto u = remembered.find("u"); u != remembered.end()) forPage["u"] = u->second;
  auto r = remembered.find("r");
  forPage["r"] = r != remembered.end() ? r->second : "0";
  // "s" tells the page a password is stored: only when the remember flag is "1" and the stored
  // password is non-empty.
  if (auto p = remembered.find("p");
      forPage["r"] == "1" && p != remembered.end() && !p->second.empty()) {
    forPage["s"] = "1";
  }
  // Nothing remembered: the page keeps its empty form. Otherwise the script fills it and, with a
  // name and s == 1, clicks login itself, which sends an empty password that
  // withRememberedPassword fills in.
  if (!remembered.empty()) {
    d_.push("\n\t       var userLoginData=" + JsonText(forPage) +
            ";\n\tusername.value=password.value='';if(userLoginData){if(userLoginData.u){username."
            "value=userLoginData.u};if(userLoginData.r && userLoginData.r == 1){rember.checked = "
            "true}else {rember.checked = false}}\n\tshowSavedPassword(userLoginData.s == 1)"
            "\n\tif(username.value && userLoginData.s == 1) {dologin.onclick()}\n");
  }
  d_.push("login.style.display='block'");
  co_return;
}

std::string Flows::withRememberedPassword(std::string request) const {
  std::map<std::string, std::string> form;
  // Left unchanged unless the form parses, carries r = "1" and an empty password.
  if (!service::ParseTextObject(request, form) || form["r"] != "1" || !form["p"].empty()) {
    return request;
  }
  auto remembered = d_.RememberedLogin();
  // The stored password is used only for the same user name, and only when it was stored with the
  // remember flag.
  if (remembered["r"] != "1" || remembered["p"].empty() || remembered["u"] != form["u"]) {
    return request;
  }
  form["p"] = remembered["p"];
  // A re-serialised form, so its text may differ from the page's even outside "p".
  return service::DumpTextObject(form);
}

asio::awaitable<void> Flows::doLogin(std::string request) {
  std::string answer = co_await d_.Login(withRememberedPassword(std::move(request)), d_.version);
  // Only an answer starting with "ok:" counts as success; anything else is shown to the user
  // verbatim.
  if (answer.rfind("ok:", 0) != 0) {
    co_await d_.alertError(answer);
    co_return;
  }
  d_.push("login.style.display='none';");
  d_.push("addLoading('登录成功')");
  // Parsed without exceptions; invalid or non-object JSON becomes an empty object, so the fields
  // below come out empty.
  auto j = nlohmann::json::parse(answer.substr(3), nullptr, false);
  if (j.is_discarded() || !j.is_object()) j = nlohmann::json::object();
  // The server table and the switch to the saved server are awaited before the welcome text is
  // shown.
  co_await getServer(text(j, "ss"));
  std::string user = text(j, "username");
  // Apostrophes are removed from the name before it is HTML-escaped and quoted.
  std::erase(user, '\'');
  std::string welcome = "尊贵的vip用户:" + HtmlEscaped(user) +
                        "<br>欢迎回来!<br>您的vip到期时间:<br>" +
                        HtmlEscaped(text(j, "vip_dead_time")) + "<br>客服邮箱:<br>" +
                        HtmlEscaped(d_.supportEmail) + "<br>推广id:" + HtmlEscaped(text(j, "id"));
  d_.push("msgtxt.innerHTML=" + JsSingleQuoted(welcome));
  d_.push("fc.style.display = 'none';loading.style.display = 'none'");
  co_await testLatency();
}

asio::awaitable<void> Flows::getServer(std::string listJson) {
  // A list that fails to parse empties the table; changeTo then finds nothing to log in to.
  auto parsed = service::ParseServerList(listJson);
  std::vector<service::ServerEntry> list =
      parsed ? std::move(*parsed) : std::vector<service::ServerEntry>{};
  std::string rows = ServerRows(list);
  // Stored before changeTo so the switch picks from the new list.
  servers_.Store(std::move(list));
  d_.push("serverList.innerHTML = " + JsSingleQuoted(rows));
  co_await changeTo(d_.lastSelected());
  std::string id = selectedServer();
  if (!id.empty()) d_.push(byIdScript(id) + ".className='item c'");
  d_.push("rbtn.innerHTML='刷新列表'");
}

asio::awaitable<void> Flows::refreshServer() {
  // exchange returns the old flag: a refresh requested while one runs is dropped, not queued.
  if (refreshing_.exchange(true)) co_return;
  std::string list = co_await d_.LoadServerlist(d_.version);
  co_await getServer(std::move(list));
  refreshing_.store(false);
}

asio::awaitable<void> Flows::changeTo(std::string id) {
  // From the server's login to the saved Ls one change at a time, so the
  // highlighted server, the tunnel's current server and conf.json agree.
  auto guard = co_await changeMu_.Lock();
  auto selected = selected_.Load();
  // Choosing the server already selected does nothing; an empty id with nothing selected goes on
  // and takes the first server.
  if (!selected->Id.empty() && selected->Id == id) co_return;
  d_.push("fc.style.display='block'");
  auto list = servers_.Load();
  if (!list->empty()) {
    // An id not in the list, such as a saved Ls since removed, falls back to the first server.
    const service::ServerEntry* pick = &list->front();
    if (!id.empty()) {
      for (const auto& s : *list) {
        if (s.Id == id) {
          pick = &s;
          break;
        }
      }
    }
    // Copied out of the snapshot so the value kept after the awaits stands on its own.
    service::ServerEntry chosen = *pick;
    std::string answer = co_await d_.LoginServer(chosen);
    // Only "ok" commits: selection, tunnel and conf.json move together, and on failure all three
    // stay on the previous server.
    if (answer == "ok") {
      selected_.Store(chosen);
      d_.SetCurrent(chosen);
      d_.saveSelected(chosen.Id);
    } else {
      co_await d_.alertError("切换线路失败:" + answer);
    }
  }
  d_.push("fc.style.display='none'");
}

asio::awaitable<void> Flows::testLatency() {
  // As in refreshServer: a second measuring request while one runs returns at once.
  if (measuring_.exchange(true)) co_return;
  auto list = servers_.Load();
  for (const auto& s : *list) {
    // Every cell shows '---' first, so unmeasured rows are visible while the loop runs.
    d_.push(byIdScript(s.Id) + ".querySelectorAll('td')[1].innerHTML='---'");
  }
  std::map<std::string, std::string> results;
  // One measurement per LatencyKey, with the pause only after real measurements; e.g. servers A
  // (kind "2"), B and C (both kind "5") cost two measurements, and C shows B's text. -1 becomes
  // "timeout".
  for (const auto& s : *list) {
    std::string key = LatencyKey(s);
    auto it = results.find(key);
    if (it == results.end()) {
      std::int64_t ms = co_await d_.GetLatency(s);
      co_await core::SleepFor(t_.LatencyPause);
      it = results.emplace(key, ms == -1 ? std::string("timeout") : std::to_string(ms)).first;
    }
    d_.push(byIdScript(s.Id) +
            ".querySelectorAll('td')[1].innerHTML=" + JsSingleQuoted(it->second));
  }
  d_.push(" rlbtn.innerHTML = \"刷新延迟\"");
  measuring_.store(false);
}

void Flows::Install(Actions& a) {
  a.showLogin = [this]() { return showLogin(); };
  a.doLogin = [this](std::string r) { return doLogin(std::move(r)); };
  a.refreshServer = [this]() { return refreshServer(); };
  a.changeTo = [this](std::string id) { return changeTo(std::move(id)); };
  a.testLatency = [this]() { return testLatency(); };
  a.selectedServer = [this]() { return selectedServer(); };
}

}  // namespace app
