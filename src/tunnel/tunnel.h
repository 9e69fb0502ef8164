// The tunnel: sessions to the current server, each one TLS (or, for kind "8",
// plain TCP) connection that carries up to 32 streams in the service's own
// frames, and the streams handed to route selection and the TUN bridge.
//
// The free functions below work on the process's tunnel (Default()); tests
// and tools make a Tunnel of their own with short times or another opener.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/conn.h"

namespace tunnel {

namespace asio = boost::asio;

// A server record: an entry of the server list, or the current server.
struct CdnInfo {
  std::string Id, Name, Url, Host, Cdn;
};

// Every duration of the tunnel, with the production values.
struct TunnelTimes {
  using Duration = std::chrono::steady_clock::duration;
  // Keep-alive interval by the server's kind.
  Duration PingKind1 = std::chrono::seconds(45);
  Duration PingKind2 = std::chrono::seconds(55);
  Duration PingOther = std::chrono::seconds(26);
  // Bound on reading the whole upgrade answer.
  Duration UpgradeRead = std::chrono::seconds(5);
  // Read deadline of a session, renewed before each frame.
  Duration ReadIdle = std::chrono::hours(1);
  // A payload that takes this long to arrive marks the session slow.
  Duration SlowPayload = std::chrono::seconds(1);
  // Silence both ways after which a session without streams closes.
  Duration IdleNoStreams = std::chrono::seconds(180);
  // Silence both ways after which any session closes.
  Duration IdleAny = std::chrono::seconds(1800);
  // After a ping: the first wait for its pong, then polls of PongPoll, in
  // rounds of PongPolls polls, at most PongRounds rounds.
  Duration PongWait = std::chrono::seconds(1);
  Duration PongPoll = std::chrono::seconds(1);
  int PongPolls = 10;
  // After PongRounds rounds without a pong the session is lost: it closes,
  // and its streams are reset.
  int PongRounds = 30;
  // How long an opener waits for the server's answer to an open request.
  Duration OpenWait = std::chrono::seconds(60);
  // A session-opening token comes back this long after it was taken.
  Duration TokenReturn = std::chrono::seconds(60);
  // ... or this long, when the opening reached no server (refused, timed
  // out or failed before the connection stood): nothing was opened, and a
  // server that comes back gets new sessions within about this time.
  Duration RetryOpen = std::chrono::seconds(1);
  // Rescan interval of an opener waiting for a session slot.
  Duration Tick = std::chrono::milliseconds(10);
  // Bound on the whole wait of an opener for a stream: finding or opening a
  // session and the server's answer to the open request.
  Duration SlotWait = std::chrono::seconds(60);
  // After an opening that failed, with no session of the current server
  // up, the tunnel counts as unreachable for this long (Tunnel::Unreachable);
  // each further failure starts it again.
  Duration UnreachableHold = std::chrono::seconds(10);
  // A stream id the client closed is not handed out again until no frame
  // for it has arrived for this long. The server stops sending for an id
  // when it reads the close request; what it sent before is in flight
  // behind it, a round trip and the server's send buffers, so a few seconds
  // cover it, and each late frame starts the wait again, so a slow drain is
  // covered too. Ids the server ended itself (102, 103) come back at once.
  Duration IdQuiet = std::chrono::seconds(5);
  // A stream whose receive queue is full makes the reader wait for room only
  // while its application keeps taking data: once nothing was written to the
  // application for this long, the stream is reset instead. So an
  // application that reads more slowly than the server sends is slowed down,
  // as it would be over a connection of its own, and one that stopped
  // reading holds its siblings up for this long at most (not at all when it
  // stopped before its queue filled). Zero resets a full stream at once.
  Duration StreamStall = std::chrono::milliseconds(500);
  // After the server or the session ended a stream, what it received before
  // is still written to the application for this long; then it is dropped.
  Duration EndDrain = std::chrono::seconds(30);
};

// Sessions opened per TokenReturn at most; streams per session.
inline constexpr int kSessionBudget = 15;
inline constexpr int kSlots = 32;
// A session with fewer streams takes a new one before a new session opens.
inline constexpr int kSpreadLimit = 4;
// What the server sent for one stream and its application has not taken
// yet: past this the stream is reset, so that neither the session's reader
// nor the other streams ever wait for one application.
inline constexpr std::size_t kStreamQueueBytes = 4 << 20;

using ConnResult = std::pair<std::error_code, core::ConnPtr>;

// Opens the raw connection of a session: `addr` is "host:port" of the current
// record, `kind` its Cdn, `serverName` its Host. The default is the TLS
// connection method of the server's kind with the login flag false.
using Opener = std::function<asio::awaitable<ConnResult>(std::string addr, std::string kind,
                                                         std::string serverName)>;
Opener DefaultOpener();

// Errors of the tunnel.
enum class Errc {
  no_server = 1,  // no current server
  refused,        // the server refused the stream; the reason is in the run log
  gave_up,        // no stream within SlotWait
  bad_upgrade,    // the server did not switch protocols
  too_long,       // a datagram longer than one frame
  unreachable,    // the tunnel is unreachable (Tunnel::Unreachable); nothing was waited for
};

// How a stream request waits when no session can take it.
enum class OpenWait {
  // Openings are retried while the budget allows, up to SlotWait.
  patient,
  // Given up with Errc::unreachable at once when the tunnel is unreachable,
  // and as soon as an opening of this request has failed with no session up.
  failFast,
};
const std::error_category& Category();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }

class Registry;

// The tunnel of one process: current server, session query, sessions.
class Tunnel {
 public:
  explicit Tunnel(TunnelTimes times = {}, Opener opener = DefaultOpener());
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Makes `serverListEntry` the current server: publishes the record (Url cut
  // to its host and port, Host defaulted to the URL's host), sets the ping
  // interval by kind, refills the session budget, and closes the sessions of
  // other servers and every session of the slow list.
  void SetCurrent(const CdnInfo& serverListEntry);
  // Null until the first SetCurrent.
  std::shared_ptr<const CdnInfo> Current() const;

  // "?id=ID&token=TOKEN" with both values percent-encoded.
  void SetSessionQuery(std::string_view id, std::string_view token);
  std::string SessionQuery() const;

  // Opens a stream to `dest` ("host:port", an IPv6 host in brackets) through
  // the current server: TCP, or UDP with one datagram per Write. The server's
  // data for the stream is written into `local`; the caller writes its data
  // to the returned connection and closes it when done. Fails with
  // Errc::no_server, Errc::refused, Errc::gave_up (nothing within SlotWait).
  // `local` is closed only when the returned stream closes, and reset
  // (core::Conn::Reset) when the stream is cut short: its session was lost
  // or the application stopped reading. On failure it stays with the caller.
  asio::awaitable<ConnResult> getProxyConnWs3(std::string dest, bool udp, core::ConnPtr local);
  asio::awaitable<ConnResult> getProxyConnWs3(std::string dest, bool udp, core::ConnPtr local,
                                              OpenWait wait);

  // True while the tunnel cannot be reached: no session of the current
  // server is up, the last session opening failed less than
  // UnreachableHold ago, and none has succeeded since. False without a
  // current server (there is no tunnel to reach) and before the first
  // opening. After the hold, the next stream request tries an opening
  // again, so a server that comes back is found within about the hold.
  bool Unreachable() const;

  // Sessions in the fast and slow lists, for diagnostics and tests.
  std::size_t FastSessions() const;
  std::size_t SlowSessions() const;
  // Streams open on those sessions.
  std::size_t OpenStreams() const;
  // Closes every session (for tools that end, and after a resume).
  void CloseAll();
  // Ends the sessions bound to a local source address that is gone (not in
  // `sources`): their streams are reset, new streams open new sessions.
  // How many were closed.
  std::size_t CloseSessionsNotFrom(const std::vector<asio::ip::address>& sources);

  const TunnelTimes& Times() const;
  Registry& Impl() { return *impl_; }

 private:
  std::shared_ptr<Registry> impl_;
};

// The process's tunnel.
Tunnel& Default();

void SetCurrent(const CdnInfo& serverListEntry);
std::shared_ptr<const CdnInfo> Current();
void SetSessionQuery(std::string_view id, std::string_view token);
std::string SessionQuery();
asio::awaitable<ConnResult> getProxyConnWs3(std::string dest, bool udp, core::ConnPtr local);

}  // namespace tunnel

template <>
struct std::is_error_code_enum<tunnel::Errc> : std::true_type {};
