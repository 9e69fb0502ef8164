// The registry behind a Tunnel: the current server, the session query, the
// budget of session openings, and the fast and slow lists of sessions; it
// finds or opens a session for each new stream. Its session opening (the
// connection, the upgrade request and its answer) is in upgrade.cpp.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/published.h"
#include "tunnel/session.h"
#include "tunnel/tunnel.h"

namespace tunnel {

// The budget of session openings for one current server.
class TokenQueue {
 public:
  explicit TokenQueue(int n) : cap_(n), avail_(n) {}
  bool TryTake();
  // Gives one back; nothing when the queue is full.
  void Put();
  int Available();

 private:
  std::mutex mu_;
  int cap_;
  int avail_;
};

class Registry : public std::enable_shared_from_this<Registry> {
 public:
  Registry(TunnelTimes times, Opener opener);

  void SetCurrent(const CdnInfo& e);
  std::shared_ptr<const CdnInfo> Current() const { return *current_.Load(); }
  void SetSessionQuery(std::string_view id, std::string_view token);
  std::string SessionQuery() const { return *query_.Load(); }
  std::chrono::steady_clock::duration PingInterval() const {
    return std::chrono::nanoseconds(pingNs_.load());
  }

  asio::awaitable<ConnResult> getProxyConnWs3(std::string dest, bool udp, core::ConnPtr local,
                                              OpenWait wait);
  // Tunnel::Unreachable.
  bool unreachable() const;
  // Opens a session to the current server and lists it; null on failure.
  // With a deadline, neither the connection nor the upgrade's answer is
  // waited for past it.
  asio::awaitable<std::shared_ptr<websocketConn>> newWebsocketConn();
  asio::awaitable<std::shared_ptr<websocketConn>> newWebsocketConn(core::Deadline giveUp);

  // Under the allocation lock: the least busy fast session below `limit`
  // streams (closing sessions of other servers on the way) and a slot in it.
  std::shared_ptr<localConn> allocateStream(int limit, core::ConnPtr local, const std::string& dest,
                                            bool udp);

  // List operations; all take the list lock.
  void addFast(const std::shared_ptr<websocketConn>& s);
  bool moveToSlow(websocketConn* s);
  void remove(websocketConn* s);
  bool inFast(const websocketConn* s);
  std::vector<std::shared_ptr<websocketConn>> fastSessions() const;
  std::vector<std::shared_ptr<websocketConn>> slowSessions() const;
  std::size_t fastCount() const;
  // Session openings the current budget still allows.
  int tokensAvailable() const { return (*tokens_.Load())->Available(); }
  std::size_t slowCount() const;
  std::size_t openStreams() const;
  void closeAll();
  // Closes the sessions whose connection leaves from an address not in
  // `sources`; how many.
  std::size_t closeNotFrom(const std::vector<asio::ip::address>& sources);

  const TunnelTimes times;
  const Opener opener;
  asio::any_io_executor ex;

 private:
  // newWebsocketConn; `reached` says whether a connection to the server was
  // made (whatever became of the upgrade).
  asio::awaitable<std::shared_ptr<websocketConn>> openSession(core::Deadline giveUp, bool& reached);
  // The opener's connection, waited for until `giveUp` at most.
  asio::awaitable<ConnResult> openBefore(std::shared_ptr<const CdnInfo> cur, core::Deadline giveUp);

  // Records how a session opening for the current server ended.
  void noteOpening(bool opened);
  // Whether a session of the current server is up.
  bool sessionUp() const;

  core::Published<std::shared_ptr<const CdnInfo>> current_;
  // Steady-clock nanoseconds of the last failed and the last successful
  // session opening for the current server; 0: none yet.
  std::atomic<std::int64_t> lastFailNs_{0};
  std::atomic<std::int64_t> lastOpenNs_{0};
  core::Published<std::string> query_;
  std::atomic<std::int64_t> pingNs_;
  core::Published<std::shared_ptr<TokenQueue>> tokens_;
  std::mutex allocMu_;
  mutable std::mutex listMu_;
  std::vector<std::shared_ptr<websocketConn>> fast_;
  std::vector<std::shared_ptr<websocketConn>> slow_;
};

}  // namespace tunnel
