#include "util/relay.h"
#include "core/sleep.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <exception>
#include <mutex>
#include <tuple>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "core/runtime.h"
#include "util/bytes_pool.h"

namespace util {
namespace asio = boost::asio;

namespace {

const auto kToken = asio::as_tuple(asio::use_awaitable);

enum class End { eof, readError, writeError };

// Copies from `from` to `to` until either side fails. Bytes that arrive with
// an error are still forwarded.
// `count` (may be null) gets every byte read. The buffer is taken only once
// bytes are there (where `from` can tell) and given back after each write,
// so a quiet direction holds none.
asio::awaitable<End> copy(core::Conn& from, core::Conn& to, const RelayTimes& times,
                          std::atomic<std::uint64_t>* count) {
  for (;;) {
    from.SetReadDeadline(core::SteadyClock::now() + times.idle);
    if (auto werr = co_await from.WaitReadable()) {
      co_return core::IsEof(werr) ? End::eof : End::readError;
    }
    auto buf = RelayPool().Borrow();
    auto [rerr, n] = co_await from.Read(asio::buffer(buf.data(), buf.size()));
    if (n > 0) {
      if (count) count->fetch_add(n, std::memory_order_relaxed);
      auto [werr, w] = co_await to.Write(asio::buffer(buf.data(), n));
      if (werr) co_return End::writeError;
    }
    if (rerr) co_return core::IsEof(rerr) ? End::eof : End::readError;
  }
}

// ---- splice ----

// Pipes of ended relays that were left empty, kept for the next relays: a
// short connection then makes and closes no pipe. At most a few are kept,
// so the descriptors held stay bounded.
struct PipeCache {
  std::mutex mu;
  std::vector<std::pair<int, int>> free;

  bool take(int& r, int& w) {
    std::lock_guard lock(mu);
    if (free.empty()) return false;
    std::tie(r, w) = free.back();
    free.pop_back();
    return true;
  }
  bool give(int r, int w) {
    std::lock_guard lock(mu);
    if (free.size() >= kMax) return false;
    free.emplace_back(r, w);
    return true;
  }
  static constexpr std::size_t kMax = 16;
};
PipeCache& pipeCache() {
  static auto* cache = new PipeCache;  // never destroyed: relays may end during exit
  return *cache;
}

// Pipes grown past the default size. A pipe's pages count against a per-user
// limit (pipe-user-pages-soft, 64 MiB by default) past which every new pipe
// of the user gets two pages, so only a bounded number of bulk transfers get
// a large pipe; the rest keep the default 64 KiB.
std::atomic<int> bigPipes{0};
constexpr int kMaxBigPipes = 16;
constexpr int kBigPipeSize = 1 << 20;

struct Pipe {
  int r = -1, w = -1;
  // Nothing spliced in is still waiting in it.
  bool empty = true;
  bool big = false;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() { release(); }
  // Gives the pipe back (to the cache when nothing waits in it and it has its
  // default size).
  void release() {
    if (r < 0) return;
    if (!(empty && !big && pipeCache().give(r, w))) {
      ::close(r);
      ::close(w);
    }
    if (big) bigPipes.fetch_sub(1, std::memory_order_relaxed);
    r = w = -1;
    empty = true;
    big = false;
  }
  // Takes a pipe unless one is held.
  bool open() {
    if (r >= 0 || pipeCache().take(r, w)) return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  // Grows the held pipe to the large size if the budget allows (a stream
  // that fills the default pipe in one step moves a 64 KiB chunk per two
  // system calls; a large pipe moves up to 1 MiB). Stays as it is otherwise.
  void grow() {
    if (big || r < 0) return;
    if (bigPipes.fetch_add(1, std::memory_order_relaxed) >= kMaxBigPipes ||
        ::fcntl(w, F_SETPIPE_SZ, kBigPipeSize) < 0) {
      bigPipes.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    big = true;
  }
};

// One direction's idle watch: a timer that is moved only lazily (it fires at
// the last activity plus the idle time and re-arms if there was activity
// since), so that moving bytes costs no timer operation.
struct Idle {
  explicit Idle(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  asio::cancellation_signal cancel;
  core::Deadline last = core::SteadyClock::now();
  bool waiting = false;
  bool expired = false;
  bool done = false;
};

void armIdle(const std::shared_ptr<Idle>& s, std::chrono::steady_clock::duration idle) {
  s->timer.expires_at(s->last + idle);
  s->timer.async_wait([s, idle](boost::system::error_code ec) {
    if (ec || s->done) return;
    if (core::SteadyClock::now() < s->last + idle) {
      armIdle(s, idle);
      return;
    }
    s->expired = true;
    if (s->waiting) s->cancel.emit(asio::cancellation_type::terminal);
  });
}

// Waits until the socket is ready; false when the wait was cancelled (idle,
// close) or failed.
asio::awaitable<bool> ready(core::TcpConn& s, asio::socket_base::wait_type w, Idle& idle) {
  if (idle.expired) co_return false;
  idle.waiting = true;
  auto [ec] =
      co_await s.AsyncWaitReady(w, asio::bind_cancellation_slot(idle.cancel.slot(), kToken));
  idle.waiting = false;
  co_return !ec && !idle.expired;
}

constexpr std::size_t kSpliceChunk = 1 << 20;
constexpr std::size_t kDefaultPipe = 1 << 16;

asio::awaitable<End> spliceCopy(core::TcpConn& from, core::TcpConn& to, const RelayTimes& times,
                                std::atomic<std::uint64_t>* count) {
  auto idle = std::make_shared<Idle>(co_await asio::this_coro::executor);
  armIdle(idle, times.idle);
  struct Done {
    Idle& s;
    ~Done() {
      s.done = true;
      s.timer.cancel();
    }
  } done{*idle};

  // The pipe is taken when bytes are ready and goes back (to the cache, or
  // closed) whenever the direction has to wait for more with the pipe empty:
  // a quiet pair holds no pipe, so thousands of held connections cost two
  // descriptors each, not six. A grown pipe (a bulk transfer; a bounded
  // number of them) is kept across the waits.
  if (!co_await ready(from, asio::socket_base::wait_read, *idle)) co_return End::readError;
  Pipe pipe;
  bool triedGrow = false;
  std::size_t inPipe = 0;
  for (;;) {
    if (inPipe == 0) {
      if (!pipe.open()) co_return End::readError;
      ssize_t n = from.WithDescriptor([&](int fd) {
        return ::splice(fd, nullptr, pipe.w, nullptr, kSpliceChunk,
                        SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      });
      if (n == 0) co_return End::eof;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) co_return End::readError;
        if (!pipe.big) pipe.release();
        if (!co_await ready(from, asio::socket_base::wait_read, *idle)) co_return End::readError;
        continue;
      }
      inPipe = static_cast<std::size_t>(n);
      if (count) count->fetch_add(inPipe, std::memory_order_relaxed);
      // The first step that fills the default pipe marks a bulk transfer.
      if (!triedGrow && inPipe >= kDefaultPipe) {
        triedGrow = true;
        pipe.grow();
      }
      pipe.empty = false;
      idle->last = core::SteadyClock::now();
    }
    while (inPipe > 0) {
      ssize_t m = to.WithDescriptor([&](int fd) {
        return ::splice(pipe.r, nullptr, fd, nullptr, inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      });
      if (m > 0) {
        inPipe -= static_cast<std::size_t>(m);
        pipe.empty = inPipe == 0;
        continue;
      }
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && errno == EAGAIN) {
        if (!co_await ready(to, asio::socket_base::wait_write, *idle)) co_return End::writeError;
        continue;
      }
      co_return End::writeError;
    }
  }
}

asio::awaitable<void> spliceDown(std::shared_ptr<core::TcpConn> local,
                                 std::shared_ptr<core::TcpConn> remote, RelayTimes times) {
  co_await spliceCopy(*remote, *local, times, times.counters ? &times.counters->down : nullptr);
  remote->Close();
  local->Close();
}

}  // namespace

asio::awaitable<void> Local2Remote(core::ConnPtr local, core::ConnPtr remote, RelayTimes times) {
  auto end = co_await copy(*local, *remote, times, times.counters ? &times.counters->up : nullptr);
  if (end == End::eof && !remote->CloseWrite()) {
    // A direct connection closes abortively, which would drop what has not
    // been sent yet: end the stream first and close after the wait.
    co_await core::SleepFor(times.closeWait);
    remote->Close();
    local->Close();
    co_return;
  }
  remote->Close();
  co_await core::SleepFor(times.closeWait);
  local->Close();
}

asio::awaitable<void> Remote2Local(core::ConnPtr local, core::ConnPtr remote, RelayTimes times) {
  co_await copy(*remote, *local, times, times.counters ? &times.counters->down : nullptr);
  remote->Close();
  local->Close();
}

asio::awaitable<void> RelayTcp(std::shared_ptr<core::TcpConn> local,
                               std::shared_ptr<core::TcpConn> remote, RelayTimes times) {
  // splice(2) into a socket whose peer has gone raises SIGPIPE (it has no
  // MSG_NOSIGNAL), which would end the whole process: a peer closing in the
  // middle of a transfer must only end this pair, with EPIPE.
  static std::once_flag noSigpipe;
  std::call_once(noSigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  auto ex = co_await asio::this_coro::executor;
  // Both directions on this strand: the sockets are used by one thread at a
  // time. The pair ends when both directions have: a caller that closes its
  // connections once this returns must not cut a half-closed stream short.
  struct Down {
    explicit Down(const asio::any_io_executor& ex) : done(ex, 1), closeWait(ex) {}
    core::Signal done;
    asio::steady_timer closeWait;
    bool ended = false;
  };
  auto down = std::make_shared<Down>(ex);
  asio::co_spawn(ex, spliceDown(local, remote, times), [down](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    down->ended = true;
    down->closeWait.cancel();
    down->done.try_send(boost::system::error_code{});
  });
  auto end =
      co_await spliceCopy(*local, *remote, times, times.counters ? &times.counters->up : nullptr);
  if (end != End::eof || remote->CloseWrite()) {
    remote->Close();
    // The other direction may still be delivering what it read: it gets the
    // close wait to finish, and nobody waits once it has (it closed both).
    if (!down->ended) {
      down->closeWait.expires_after(times.closeWait);
      co_await down->closeWait.async_wait(kToken);
    }
    local->Close();
  }
  // Otherwise spliceDown closes both when the remote side ends.
  co_await down->done.async_receive(kToken);
}

asio::awaitable<void> Relay(core::ConnPtr local, core::ConnPtr remote, RelayTimes times) {
  auto nativeLocal = local->NativeSocket();
  auto nativeRemote = remote->NativeSocket();
  if (nativeLocal && nativeRemote) {
    co_await RelayTcp(std::move(nativeLocal), std::move(nativeRemote), times);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto down = std::make_shared<core::Signal>(ex, 1);
  auto remote2Local = [](core::ConnPtr local, core::ConnPtr remote, RelayTimes times,
                         std::shared_ptr<core::Signal> done) -> asio::awaitable<void> {
    co_await Remote2Local(std::move(local), std::move(remote), times);
    done->try_send(boost::system::error_code{});
  };
  core::Spawn(ex, remote2Local(local, remote, times, down));
  co_await Local2Remote(std::move(local), std::move(remote), times);
  co_await down->async_receive(kToken);
}

}  // namespace util
