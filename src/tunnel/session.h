// Inside the tunnel: the sessions (websocketConn) and their streams
// (localConn). The registry that holds the sessions is in registry.h. Only
// the tunnel's own sources and its tests include these.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/async_mutex.h"
#include "core/channel.h"
#include "core/published.h"
#include "tunnel/tunnel.h"
#include "util/bytes_pool.h"

namespace tunnel {

class websocketConn;

// Nanoseconds on the steady clock: the session's bookkeeping times.
std::int64_t NowNs();

// One stream in a session slot. The session's reader queues the server's
// data for the stream, and a task of the stream's own writes it into `oc`
// (the reader never waits for an application); the caller writes through
// Write. Read waits until the stream ends and reports how: the stream has
// nothing to read.
class localConn final : public core::Conn, public std::enable_shared_from_this<localConn> {
 public:
  // Where the open request stands. Changes only away from pending.
  enum class State { pending, open, refused, timedOut, orphaned };

  localConn(core::ConnPtr local, std::shared_ptr<websocketConn> session, std::string dest,
            std::uint8_t id, bool udp);

  asio::awaitable<core::IoResult> Read(asio::mutable_buffer buf) override;
  asio::awaitable<core::IoResult> Write(asio::const_buffer buf) override;
  void Close() override;
  core::Endpoint LocalAddr() const override;
  core::Endpoint RemoteAddr() const override;
  // Accepted and ignored: the session's deadlines are its own.
  void SetReadDeadline(core::Deadline) override {}
  void SetWriteDeadline(core::Deadline) override {}
  void SetDeadline(core::Deadline) override {}

  // The reader: the server answered the open request (empty: opened).
  void answer(std::string reason);
  // The session closed: a pending opener is woken with its connection intact
  // (true); an answered stream is not touched (false).
  bool orphan();
  // Closes because the server ended the stream; what it sent before still
  // reaches the application.
  void closeByServer();
  // Closes because its session closed under it: what is queued is dropped
  // and the application's connection reset; no frame goes out.
  void closeWithSession();
  // The reader: queues a data payload for the application. False when the
  // queue has no room for it.
  bool deliver(std::span<const std::byte> payload);
  // The reader, after deliver failed: waits for room while the application
  // takes data (see TunnelTimes::StreamStall) and queues the payload. False
  // when it stalled; the reader then resets the stream.
  asio::awaitable<bool> deliverWhenRoom(std::span<const std::byte> payload);
  // Ends the stream with a reset of the application's connection and a
  // close request to the server.
  void reset();
  // Sends the open request and waits for the answer. The stream when opened;
  // `final` when no other session is to be tried. With a deadline the wait
  // ends there at the latest; a wait cut short by it does not mark the
  // session slow.
  asio::awaitable<std::pair<std::shared_ptr<localConn>, bool>> connect(bool udp);
  asio::awaitable<std::pair<std::shared_ptr<localConn>, bool>> connect(bool udp,
                                                                       core::Deadline giveUp);
  // Frees the slot if it still holds this stream; with `quarantine` the id
  // is not handed out again until the server has been quiet about it.
  void recycleId(bool quarantine = false);
  bool closed() const { return c.load(); }
  State state();

  const core::ConnPtr oc;
  const std::shared_ptr<websocketConn> ws;
  const std::string h;
  const std::uint8_t id;
  const bool udp;

 private:
  // Pooled buffers of the server's data, in order. On a TCP stream the bytes
  // are packed, so every buffer but the last is full; on a UDP stream each
  // datagram is a record of a 2-byte length and its bytes, never split.
  struct Chunk {
    util::bytesPool::Buffer buf;
    std::size_t used = 0;
  };
  enum class Ending { caller, reset, server, session };
  void end(Ending how);
  // The writer task: empties the queue into `oc`, then ends.
  asio::awaitable<void> drain();
  asio::awaitable<std::error_code> writeChunk(const Chunk& ch);
  // Drops what is queued; the writer ends at its next look.
  void dropQueue();

  std::mutex mu_;
  State state_ = State::pending;
  std::string err_;
  // One message: the answer, or the session's close.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> cc_;
  // Closed when the stream closes; Read waits on it.
  core::Signal ended_;
  std::atomic<bool> c{false};
  std::atomic<bool> byServer_{false};

  // The receive queue; qmu_ guards it and the flags below. It holds at most
  // kStreamQueueBytes of buffers, counting the one being written; an idle
  // stream holds none and has no writer.
  std::mutex qmu_;
  std::vector<Chunk> q_;
  bool inFlight_ = false;  // the writer holds a buffer taken from q_
  bool writing_ = false;   // a writer task runs
  bool dropped_ = false;   // the queue was thrown away: nothing more is taken
  bool closeAfterDrain_ = false;
  // When the application last took data: a chunk written, or the queue
  // found empty (NowNs; 0 never).
  std::atomic<std::int64_t> progress_{0};
  // Signalled when the writer frees a buffer or the stream ends.
  core::Signal room_;
};

class Registry;

// One session: a connection to the current server carrying up to 32 streams.
class websocketConn final : public std::enable_shared_from_this<websocketConn> {
 public:
  websocketConn(std::shared_ptr<Registry> reg, core::ConnPtr conn, std::string sid);

  // Sends one frame per 65535 bytes of payload (at least one), with padding
  // behind short ones, each frame whole and in order through the session's
  // one writer. Any failure closes the session.
  asio::awaitable<std::error_code> writeData(std::uint8_t cmd, std::uint8_t id,
                                             std::span<const std::byte> payload);
  // Queue a close frame for `id` or a ping; they go out through the same
  // writer without the caller waiting.
  void queueClose(std::uint8_t id);
  void queuePing();

  std::error_code Close();
  bool moveToSlow();
  int getConnCount() const { return cc.load(); }
  bool closed() const { return c.load(); }

  // The reader, starting with the bytes [begin, end) of `buf` that came with
  // the upgrade answer; and the keep-alive.
  asio::awaitable<void> readLoop(util::bytesPool::Lease buf, std::size_t begin, std::size_t end);
  asio::awaitable<void> writeLoop();

  // Puts a new stream into a free slot; null after 32 slots held or
  // quarantined, or when the session is closed.
  std::shared_ptr<localConn> allocate(core::ConnPtr local, const std::string& dest, bool udp);
  // Whether allocate would find a slot now.
  bool hasFreeSlot();
  // Empties slot `id` if it holds `s`; true if it did. With `quarantine` the
  // id stays out of use until the server has been quiet about it for
  // IdQuiet; `closeSent` says whether the client has asked the server to
  // close it (if not, the first late frame does).
  bool freeSlot(std::uint8_t id, const localConn* s, bool quarantine = false,
                bool closeSent = true);
  std::shared_ptr<localConn> slot(std::uint8_t id);
  // The reader: the open stream for a frame with command `cmd` on `id`, or
  // null, and then whether a close request is to go back for it.
  std::shared_ptr<localConn> streamFor(std::uint8_t id, std::uint8_t cmd, bool& sendClose);

  const core::ConnPtr conn;
  const std::string sid;
  const std::shared_ptr<Registry> reg;
  // Where its tasks run: the registry's executor unless set before they
  // start (a new session runs on its first opener's loop).
  asio::any_io_executor loop;

  // When the server's last pong (lpt), last other frame (ldt) arrived and
  // when the client last wrote (lwt), NowNs; the keep-alive reads them.
  std::atomic<std::int64_t> lpt{0};
  std::atomic<std::int64_t> ldt;
  std::atomic<std::int64_t> lwt;
  // Position in the fast list, or in the slow list when inSlow; list lock.
  int index = -1;
  bool inSlow = false;
  // Closed: set once, by Close.
  std::atomic<bool> c{false};
  // Where the search for a free stream id starts next (it goes round).
  std::atomic<std::uint32_t> start{0};
  // Streams holding a slot.
  std::atomic<std::int32_t> cc{0};
  // The reader is in the middle of a frame (its payload has not all come):
  // new streams go to another session meanwhile.
  std::atomic<bool> reading{false};
  // A ping is waiting for its pong: new streams go elsewhere meanwhile.
  std::atomic<bool> blocking{false};

 private:
  asio::awaitable<void> flushControl();
  // Sleeps for d; false when the session closed meanwhile.
  asio::awaitable<bool> sleep(std::chrono::steady_clock::duration d);
  bool leftFastList();
  void logWriteError(const std::error_code& ec);

  std::mutex slotMu_;
  std::array<std::shared_ptr<localConn>, kSlots> lcs_;
  // Per id not held by a stream: until when it stays out of use (NowNs; 0
  // for a free id), and whether a close request for it has gone out.
  std::array<std::int64_t, kSlots> quietUntil_{};
  std::uint32_t closeSent_ = 0;
  core::AsyncMutex writeMu_;
  std::mutex ctlMu_;
  std::uint32_t pendingCloses_ = 0;
  bool pendingPing_ = false;
  bool flushing_ = false;
  // Closed when the session closes.
  core::Signal done_;
};

}  // namespace tunnel
