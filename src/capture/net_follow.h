// TUN mode across network changes: when the physical link, its addresses or
// the default route change (or the machine resumes), the local source
// addresses are learnt again from the main table, the TUN device's rules are
// put in again for them, and the caller ends what was bound to a source that
// is gone. TUN mode itself stays on throughout.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/net_watch.h"

namespace vpn {

class NativeTun;

struct NetFollowHooks {
  // A change was seen, before anything is redone; what it was.
  std::function<void(const std::string& what)> changing;
  // Done: the local source addresses now in use (none when the machine has
  // no way out), and whether it was a resume, after which every session is
  // to end (its peer may have dropped it while the machine slept).
  std::function<void(const std::vector<boost::asio::ip::address>& sources, bool resumed)> settled;
};

class NetFollower {
 public:
  NetFollower() = default;
  ~NetFollower() { Stop(); }
  NetFollower(const NetFollower&) = delete;
  NetFollower& operator=(const NetFollower&) = delete;

  // Watches the network for the device's lifetime (until Stop).
  std::error_code Start(std::shared_ptr<NativeTun> tun, NetFollowHooks hooks);
  // The machine woke up: handled as a change named `what`.
  void Resume(const std::string& what = "resume");
  void Stop();

 private:
  void follow(const std::string& what, bool resumed);
  std::mutex mu_;  // one follow at a time
  std::shared_ptr<NativeTun> tun_;
  NetFollowHooks hooks_;
  platform::NetWatch watch_;
};

}  // namespace vpn
