// Changes of the machine's network as the kernel announces them (rtnetlink
// link, address and route events), and the source address the main routing
// table gives towards the outside, whatever other tables and rules say.
#pragma once

#include <linux/netlink.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {

// One change that can move the machine's way out: a link going up or down
// or away, a global address added or removed, a default route of the main
// table added or removed. `text` names it for the run log.
struct NetChange {
  enum class Kind { link, address, route };
  Kind kind = Kind::link;
  int ifindex = 0;
  std::string text;
};

// What one rtnetlink message says, when it is such a change on an interface
// other than `ignoreIfindex` (the TUN interface, whose own changes are the
// client's). Link-local and host addresses, routes of other tables and
// routes more specific than a default route are no such change. Reads only
// within `msg`; a malformed message is none.
std::optional<NetChange> ClassifyNetlink(std::span<const std::byte> msg, int ignoreIfindex);

// The address the main table's route towards the outside (`family` AF_INET
// or AF_INET6) leaves from: the kernel's own choice for a lookup in that
// table alone, so the TUN interface's rules and table do not answer. Nothing
// without such a route.
std::optional<boost::asio::ip::address> MainTableSource(int family);

// Watches the kernel's link, address and route events on a thread of its
// own. Changes that come close together are handed over at once, after
// `settle` without a further one, so a link coming back with its addresses
// and routes is one call. Stop (or the destructor) ends the thread.
class NetWatch {
 public:
  using Handler = std::function<void(std::vector<NetChange>)>;
  NetWatch() = default;
  ~NetWatch();
  NetWatch(const NetWatch&) = delete;
  NetWatch& operator=(const NetWatch&) = delete;

  std::error_code Start(int ignoreIfindex, std::chrono::milliseconds settle, Handler onChange);
  void Stop();

 private:
  void run(int ignoreIfindex, std::chrono::milliseconds settle, Handler onChange);
  int fd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
};

}  // namespace platform
