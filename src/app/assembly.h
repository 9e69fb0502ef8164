// The worker's parts wired together in one place: the actions behind the
// page's and the tray's commands, and the steps of the start-up sequence.
// Every member is set here; one left empty is a start-up error that names it,
// never a silent no-op at the moment a user needs it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/startup.h"

namespace app {

class TunSwitch;
class Flows;

struct Assembly {
  Actions actions;
  std::shared_ptr<StartupSteps> steps;
};

// The actions and steps of this build: proxy modes, rules, files and URLs
// (DefaultActions), TUN mode (`modes`), the account flows (`flows`), and the
// start-up steps with the update check, the proxy listener and the web relay.
// `channel` gives the command table once it exists: the sequence starts TUN
// mode through its slot, as the tray does.
Assembly AssembleWorker(TunSwitch& tun, Flows& flows, std::function<CommandChannel*()> channel);

// The names of the members left empty (functions unset, texts empty), in
// declaration order; none in a complete assembly.
std::vector<std::string> MissingParts(const Actions& a);
std::vector<std::string> MissingParts(const StartupSteps& s);
std::vector<std::string> MissingParts(const Assembly& a);

}  // namespace app
