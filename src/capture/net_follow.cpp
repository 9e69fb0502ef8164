/*
 * Follows network changes for the TUN interface. Start stores the device and hooks and starts a
 * watcher on its index; changes closer together than 300 ms reach follow as one batch. Resume runs
 * follow directly, marked as resumed. follow reads the main table's source addresses, hands them
 * to the dialer and the device's policy rules, and passes the present ones to the settled hook.
 * Stop clears tun_ under mu_, after which follow does nothing.
 */
#include "capture/net_follow.h"

#include <sys/socket.h>

#include <chrono>

#include "capture/native_tun.h"
#include "dialer/dialer.h"
#include "util/log.h"

namespace vpn {
namespace {

// Changes closer together than this are one.
constexpr std::chrono::milliseconds kSettle{300};

std::string text(const std::optional<boost::asio::ip::address>& a) {
  return a ? a->to_string() : "none";
}

}  // namespace

std::error_code NetFollower::Start(std::shared_ptr<NativeTun> tun, NetFollowHooks hooks) {
  {
    std::lock_guard lock(mu_);
    tun_ = std::move(tun);
    hooks_ = std::move(hooks);
  }
  return watch_.Start(tun_->InterfaceIndex(), kSettle,
                      [this](std::vector<platform::NetChange> changes) {
                        std::string what;
                        // Joins the texts of the batch with "; ".
                        for (const auto& c : changes) what += (what.empty() ? "" : "; ") + c.text;
                        follow(what, false);
                      });
}

void NetFollower::Resume(const std::string& what) { follow(what, true); }

void NetFollower::Stop() {
  watch_.Stop();
  std::lock_guard lock(mu_);
  tun_.reset();
}

void NetFollower::follow(const std::string& what, bool resumed) {
  std::lock_guard lock(mu_);
  // Before Start or after Stop there is no device, and nothing happens.
  if (!tun_) return;
  util::WriteStrLog("network change:", what);
  if (hooks_.changing) hooks_.changing(what);
  auto v4 = platform::MainTableSource(AF_INET);
  auto v6 = platform::MainTableSource(AF_INET6);
  dialer::SetLocalIpv4(v4);
  dialer::SetLocalIpv6(v6);
  // A rule failure is only logged; the dialer already has the new sources and the hooks still run.
  if (auto ec = tun_->SetLocalSources(v4, v6))
    util::WriteStrLog("network change: rules:", ec.message());
  util::WriteStrLog("network change: local sources ", text(v4), " ", text(v6));
  std::vector<boost::asio::ip::address> sources;
  // Only present addresses are passed, so the list is empty when neither family has a source.
  for (const auto& a : {v4, v6})
    if (a) sources.push_back(*a);
  if (hooks_.settled) hooks_.settled(sources, resumed);
}

}  // namespace vpn
