// TUN mode switched from the page and the tray: the device with its routes
// and rules and the packet bridge come up together or not at all, and the
// button's label and conf.json's Se follow what really runs.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>

#include "core/async_mutex.h"

namespace app {

namespace asio = boost::asio;
struct Actions;

// The steps behind TUN mode. Default() brings up the real device and bridge.
struct TunSteps {
  // Checks that TUN interfaces can be made.
  std::function<std::error_code()> initDll;
  // The device, its address, routes, rules and the bridge, all of them or
  // none (what did start is closed again).
  std::function<std::error_code(std::uint32_t mtu)> start;
  // Stops the bridge and closes the device; safe when nothing runs.
  std::function<void()> stop;
  std::function<void(std::string script)> push;
  std::function<asio::awaitable<void>(std::string message)> alertError;
  // conf.json's Se.
  std::function<void(bool on)> saveOn;
  std::function<std::uint32_t()> mtu;
  static TunSteps Default(const std::string& dataDir);
};

// What the user is told when TUN mode could not start. Without the
// capability that is one message saying how to get it (reinstall the
// package, or the setcap line for this executable); otherwise "创建tun失败:"
// and the error.
std::string TunStartMessage(const std::error_code& ec, const std::string& exePath);

class TunSwitch {
 public:
  explicit TunSwitch(TunSteps steps);

  // Checks the device at worker start; failing shows "初始化dll失败:".
  void initDev();
  // The start-up sequence has set the local source addresses: the device's
  // rules can keep the client's own sockets off it. Until then TUN mode
  // does not start.
  void SetReady() { ready_.store(true); }

  // True when TUN mode runs (also when it already ran).
  asio::awaitable<bool> startVpn();
  asio::awaitable<void> stopVpn();
  // Shows the state and saves Se: on only when TUN mode really runs.
  asio::awaitable<void> updateVpnStatus(bool on);
  bool Running() const { return running_.load(); }
  // Stops TUN mode without waiting for a task (the end of the process).
  void StopNow();

  void Install(Actions& a);

 private:
  TunSteps s_;
  core::AsyncMutex mu_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> running_{false};
};

}  // namespace app
