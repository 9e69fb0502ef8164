// The numbers the page and the client share: the command table's slots (the
// page sends "f:" and a slot) and the proxy mode radios, whose values are
// the slots that choose each mode.
#pragma once

#include <optional>

#include "rules/proxy_mode.h"

namespace app {

enum class CommandSlot : int {
  RefreshServers = 1,
  ModeSmart = 2,   // radio "智能"
  ModeGlobal = 3,  // radio "全局"
  StartTun = 4,    // "启用代理", the tray's "启用", the start-up
  StopTun = 5,     // "禁用代理", the tray's "禁用"
  ShowLogin = 6,
  OpenLog = 7,    // "查看日志"
  OpenRules = 8,  // "编辑规则"
  ModeIp = 9,     // radio "IP"
  TestLatency = 10,
  ReloadRules = 11,  // "重载规则"
};
inline constexpr int kFirstSlot = 1;
inline constexpr int kLastSlot = 11;

// The slot whose command chooses `mode` (and the value of its radio); none
// for a mode the page has no radio for.
constexpr std::optional<CommandSlot> ModeSlot(rules::ProxyMode mode) {
  switch (mode) {
    case rules::ProxyMode::Smart: return CommandSlot::ModeSmart;
    case rules::ProxyMode::Global: return CommandSlot::ModeGlobal;
    case rules::ProxyMode::Ip: return CommandSlot::ModeIp;
    case rules::ProxyMode::Unset: break;
  }
  return std::nullopt;
}

}  // namespace app
