/*
 * Builds the worker's actions and start-up steps, and reports which of them are left empty. Each
 * MissingParts overload walks a struct's members with boost::pfr in declaration order, pairing
 * field i with entry i of a fixed name list and keeping the names of empty members. The Assembly
 * overload prefixes those names and adds the steps as one missing part when none exist.
 * AssembleWorker starts from the defaults, lets flows and then tun install their actions, replaces
 * four steps and binds initEnv to the same steps object.
 */
#include "app/assembly.h"

#include <array>
#include <boost/pfr.hpp>
#include <type_traits>

#include "app/flows.h"
#include "app/tun_switch.h"
#include "proxy/server.h"
#include "service/update.h"

namespace app {
namespace {

// Text members count as empty when they hold no characters; every other member, such as an unset
// std::function, counts as empty when it converts to false.
template <typename T>
bool isEmpty(const T& field) {
  if constexpr (std::is_same_v<T, std::string>) {
    return field.empty();
  } else {
    return !field;
  }
}

// The names of T's members in declaration order: the count is checked, so a
// member added without its name here does not build.
template <typename T, std::size_t N>
std::vector<std::string> missing(const T& v, const std::array<const char*, N>& names) {
  static_assert(boost::pfr::tuple_size_v<T> == N, "every member needs its name in this list");
  std::vector<std::string> out;
  // The index i is what ties each member to its name, so the name lists must keep the structs'
  // declaration order, not just their count.
  boost::pfr::for_each_field(v, [&](const auto& field, std::size_t i) {
    if (isEmpty(field)) out.emplace_back(names[i]);
  });
  return out;
}

constexpr std::array kActionNames = {
    "refreshServer", "setProxyMode",    "startVpn", "stopVpn",  "updateVpnStatus", "showLogin",
    "testLatency",   "LoadPrsFromFile", "doLogin",  "changeTo", "selectedServer",  "OpenUrl",
    "openFile",      "alertError",      "initEnv",  "view",
};

constexpr std::array kStepNames = {
    "loadConfig",   "GetGateWay", "setLocalAddress", "InitCdnIp",  "GetCdnIplen",    "CheckUpdater",
    "AskYesNo",     "Download",   "ShowInfo",        "alertError", "Server",         "startTun",
    "setProxyMode", "storedMode", "StartHttpServer", "apiHost",    "selectedServer", "exitProcess",
    "push",         "exeDir",     "exeName",         "version",
};

}  // namespace

std::vector<std::string> MissingParts(const Actions& a) { return missing(a, kActionNames); }
std::vector<std::string> MissingParts(const StartupSteps& s) { return missing(s, kStepNames); }

std::vector<std::string> MissingParts(const Assembly& a) {
  auto out = MissingParts(a.actions);
  for (auto& name : out) name = "command " + name;
  // With no steps object, the result is the action names plus this one entry, and no step names.
  if (!a.steps) {
    out.emplace_back("start-up steps");
    return out;
  }
  for (auto& name : MissingParts(*a.steps)) out.push_back("start-up step " + name);
  return out;
}

Assembly AssembleWorker(TunSwitch& tun, Flows& flows, std::function<CommandChannel*()> channel) {
  Assembly out;
  out.actions = DefaultActions();
  flows.Install(out.actions);
  tun.Install(out.actions);

  // Shared, so the initEnv action and out.steps use one object: a step changed through the
  // assembly is the one initEnv runs.
  auto steps = std::make_shared<StartupSteps>(DefaultStartupSteps());
  steps->CheckUpdater = [](std::string product,
                           std::string version) -> asio::awaitable<std::string> {
    co_return co_await service::CheckUpdater(std::move(product), std::move(version));
  };
  steps->Server = []() -> asio::awaitable<ProxyAddrs> {
    auto a = proxy::Server();
    co_return ProxyAddrs{a.Socks, a.Http};
  };
  // TUN mode needs the local source addresses, set by the steps before.
  steps->startTun = [&tun, channel]() -> asio::awaitable<void> {
    tun.SetReady();
    CommandChannel* c = channel();
    // The command table may not exist yet; the step then only marks TUN ready and starts nothing.
    // An unset slot is skipped the same way.
    if (!c) co_return;
    auto start = c->Slot(CommandSlot::StartTun);
    if (start) co_await start();
  };
  // tun and flows are captured by reference, so both must outlive the assembly's actions and
  // steps.
  steps->selectedServer = [&flows] { return flows.selectedServer(); };
  out.actions.initEnv = [steps](NetInfo n, int flags) -> asio::awaitable<void> {
    co_await initEnv(*steps, StartupTimes{}, n, flags);
  };
  out.steps = std::move(steps);
  return out;
}

}  // namespace app
