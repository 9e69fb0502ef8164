/*
 * Terminates the TCP and UDP flows of a packet endpoint in a user-space lwIP stack and hands each
 * one to a handler as a core::Conn. Each packet from the endpoint is parsed, and TCP may go to the
 * kernel path. Otherwise a Translation gives the flow a virtual peer address and port, and the
 * packet is rewritten so lwIP sees peer -> stack port 7; what lwIP sends is looked up by peer in
 * byPeer_ and rewritten back to the original addresses. Accepted TCP pcbs become tcpConn, and the
 * first UDP datagram of a translation starts a udpConn. lwIP state and the translation maps change
 * only under the core lock; a connection's own mutex is always taken after it, never before. A
 * periodic sweep drops stale translations, and gStackOpen allows one open stack per process.
 */
#include "capture/stack.h"

// lwipopts.h declares the core-lock functions outside lwIP's own C guards.
extern "C" {
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/timeouts.h>
#include <lwip/udp.h>
}

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "capture/kernel_tcp.h"
#include "capture/nat_table.h"
#include "capture/packet.h"
#include "core/channel.h"
#include "core/error.h"
#include "core/runtime.h"
#include "util/log.h"

namespace tun2socks {
namespace {

namespace asio = boost::asio;

// The one port lwIP listens on. Its own addresses and its virtual peers
// (nat_table.h) never leave the process: every packet is translated on its
// way in and out.
constexpr std::uint16_t kStackPort = 7;

// Received data that a connection buffers beyond what its reader took: lwIP's
// window is opened again at once up to this much, later only as the reader
// catches up.
constexpr std::size_t kRxBuffer = 1 << 20;

// TCP keep-alive of accepted connections.
constexpr std::uint32_t kKeepIdleMs = 60'000;
constexpr std::uint32_t kKeepIntvlMs = 60'000;
// With these values a silent peer is probed after 60 s of idleness and then 9 times, 60 s apart,
// so it is given up on after about 600 s.
constexpr std::uint32_t kKeepCnt = 9;

// Holds lwIP's core lock: every lwIP call is made under it, and lwIP's own
// thread (timers) and callbacks run under it.
struct CoreLock {
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
  // A copy would unlock the core twice.
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

// Both NewStack and Counts call this, so lwIP's thread exists before Counts reads lwIP's lists,
// even when no stack was ever opened.
void ensureLwip() {
  static std::once_flag once;
  // lwIP's thread runs the callback first: it starts as the runtime's
  // threads do.
  std::call_once(once,
                 [] { tcpip_init([](void*) { core::Runtime::RunThreadStartHook(); }, nullptr); });
}

// Text for logs; an err_t outside the listed cases gives "unknown error".
const char* errText(err_t e) {
  switch (e) {
    case ERR_OK: return "no error";
    case ERR_MEM: return "out of memory";
    case ERR_BUF: return "no buffer space";
    case ERR_TIMEOUT: return "timeout";
    case ERR_RTE: return "routing problem";
    case ERR_INPROGRESS: return "operation in progress";
    case ERR_VAL: return "illegal value";
    case ERR_WOULDBLOCK: return "operation would block";
    case ERR_USE: return "address in use";
    case ERR_ALREADY: return "already connecting";
    case ERR_ISCONN: return "already connected";
    case ERR_CONN: return "not connected";
    case ERR_IF: return "low-level netif error";
    case ERR_ABRT: return "connection aborted";
    case ERR_RST: return "connection reset";
    case ERR_CLSD: return "connection closed";
    case ERR_ARG: return "illegal argument";
  }
  return "unknown error";
}

// Only reset, abort, closed and the two buffer errors keep a distinct code; every other lwIP error
// becomes io_error.
std::error_code toErrorCode(err_t e) {
  switch (e) {
    case ERR_RST: return std::make_error_code(std::errc::connection_reset);
    case ERR_ABRT: return std::make_error_code(std::errc::connection_aborted);
    case ERR_CLSD: return core::Errc::closed;
    case ERR_MEM:
    case ERR_BUF: return std::make_error_code(std::errc::no_buffer_space);
    default: return std::make_error_code(std::errc::io_error);
  }
}

// For IPv4 the four address bytes are copied as lwIP stores them, in network order, and version
// keeps IpAddr's default.
IpAddr fromLwip(const ip_addr_t& a) {
  IpAddr out;
  if (IP_IS_V6_VAL(a)) {
    out.version = 6;
    std::memcpy(out.b.data(), ip_2_ip6(&a)->addr, 16);
  } else {
    std::memcpy(out.b.data(), &ip_2_ip4(&a)->addr, 4);
  }
  return out;
}

// The 16 IPv6 bytes are copied into the words unchanged, which matches lwIP's network-order
// storage; IPv4 bytes are passed to IP_ADDR4 with b[0] first.
ip_addr_t toLwip(const IpAddr& a) {
  ip_addr_t out;
  if (a.version == 6) {
    u32_t w[4];
    std::memcpy(w, a.b.data(), 16);
    IP_ADDR6(&out, w[0], w[1], w[2], w[3]);
  } else {
    IP_ADDR4(&out, a.b[0], a.b[1], a.b[2], a.b[3]);
  }
  return out;
}

core::Endpoint toEndpoint(const AddrPort& a) { return {a.ip.ToAsio(), a.port}; }

// The key of a virtual peer in the translation table.
FlowKey peerKey(std::uint8_t proto, const AddrPort& peer) {
  FlowKey k;
  k.proto = proto;
  k.src = peer;
  return k;
}

// State runs pending (SYN seen) -> active (accepted, or first datagram delivered) -> done
// (ReleaseTcp). Only pending and active TCP translations count in inFlight_.
struct Translation {
  enum class State { pending, active, done };
  FlowKey orig;  // application -> destination
  AddrPort peer;
  State state = State::pending;
  // Set by onUdp when it starts a handler; later datagrams of the translation that find no live
  // udpConn are dropped instead of starting a second handler.
  bool udpStarted = false;
  // A UDP translation whose first datagram lwIP never delivered (it dropped
  // it) is found by two sweeps in a row and dropped.
  bool sweptOnce = false;
};
using TranslationPtr = std::shared_ptr<Translation>;

// One direction of a connection: its deadline, a timer that wakes the waiter
// when it passes, and the signal a waiter sleeps on. Changed under the
// owner's lock.
struct Direction {
  // Every waiter rechecks its state after waking, so a notification that try_send drops, or one
  // that arrives early, only costs another pass of its loop.
  explicit Direction(const asio::any_io_executor& ex) : timer(ex), sig(ex, 1) {}
  // kNoDeadline means Arm never starts the timer.
  core::Deadline deadline = core::kNoDeadline;
  // armed and armedAt record which deadline the timer currently waits for, so Arm can skip
  // restarting it.
  bool armed = false;
  core::Deadline armedAt{};
  asio::steady_timer timer;
  core::Signal sig;

  void Notify() { sig.try_send(boost::system::error_code{}); }
  // The handler checks the weak owner before touching this, so a timer that fires after its
  // connection is gone does nothing; a restarted timer's earlier wait ends with operation_aborted
  // and is ignored.
  void Arm(std::weak_ptr<void> owner) {
    if (deadline == core::kNoDeadline) return;
    // Example: the timer is set for T=10 and the deadline moves to 20; it is kept, fires at 10,
    // and the woken waiter finds the deadline unexpired and arms again for 20. If the deadline
    // moves to 5, the timer is restarted.
    if (armed && armedAt <= deadline && !core::Expired(armedAt)) return;
    armed = true;
    armedAt = deadline;
    timer.expires_at(deadline);
    timer.async_wait([owner = std::move(owner), this](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      if (auto o = owner.lock()) Notify();
    });
  }
  // Cancels the timer and wakes any waiter so it sees closed_ and returns.
  void Stop() {
    timer.cancel();
    Notify();
  }
  asio::awaitable<void> Wait() { co_await sig.async_receive(asio::as_tuple(asio::use_awaitable)); }
};

class StackImpl;
// Set by NewStack's exchange and cleared at the end of Close: lwIP's pcb lists are global, so only
// one stack may be open at a time.
std::atomic<bool> gStackOpen{false};
// The open stack, for Counts.
std::mutex gCurrentMu;
// Weak, so Counts does not keep a stack alive.
std::weak_ptr<StackImpl> gCurrent;

class tcpConn;
class udpConn;

class StackImpl final : public Stack,
                        public iobased::NetworkDispatcher,
                        public std::enable_shared_from_this<StackImpl> {
 public:
  StackImpl(std::shared_ptr<iobased::Endpoint> ep, StackOptions opts)
      : ep_(std::move(ep)), opts_(std::move(opts)) {}
  // The last connection may let go of the stack inside an lwIP callback,
  // under the core lock: only an open stack takes the lock here.
  ~StackImpl() override {
    if (!closedFlag_.load()) Close();
  }

  std::error_code Open();
  void OpenKernelPath();
  void Close() override;
  void DeliverNetworkPacket(std::uint16_t protocol, iobased::Frame& frame) override;
  // All zeros when no kernel path was opened.
  KernelTcpCounts KernelCounts() { return kernel_ ? kernel_->Counts() : KernelTcpCounts{}; }

  // Under the core lock.
  void ReleaseTcp(const TranslationPtr& t);
  void RemoveUdp(const TranslationPtr& t);
  err_t SendUdp(const TranslationPtr& t, std::span<const std::byte> data);
  // Counts reads these three while holding CoreLock.
  bool ClosedLocked() const { return closed_; }
  std::size_t TranslationsLocked() const { return byPeer_.size(); }
  std::size_t InFlightLocked() const { return inFlight_; }
  const StackOptions& Options() const { return opts_; }

 private:
  static err_t netifInit(netif* n);
  static err_t output4(netif* n, pbuf* p, const ip4_addr_t*);
  static err_t output6(netif* n, pbuf* p, const ip6_addr_t*);
  static err_t onAccept(void* arg, tcp_pcb* pcb, err_t err);
  static void onUdp(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port);
  static void onSweep(void* arg);

  err_t output(pbuf* p);
  void deliverLwip(std::span<const std::byte> packet, const PacketInfo& info);
  TranslationPtr newTranslation(const FlowKey& flow);
  void forget(const TranslationPtr& t);
  void sweep();

  std::shared_ptr<iobased::Endpoint> ep_;
  StackOptions opts_;
  // The kernel-terminated TCP path; set before the endpoint is attached.
  std::shared_ptr<KernelTcp> kernel_;

  // All below under the core lock.
  netif netif_{};
  // Open can fail after netif_add, so Close removes the interface only when this is set.
  bool netifAdded_ = false;
  tcp_pcb* listener_ = nullptr;
  udp_pcb* udp_ = nullptr;
  // The sweep timer is armed only at the end of a successful Open, so Close cancels it only then.
  bool opened_ = false;
  bool closed_ = false;
  // Keyed by the application's original flow; incoming packets find their translation here.
  std::unordered_map<FlowKey, TranslationPtr, FlowKeyHash> byFlow_;
  // Keyed by peerKey of the virtual peer; output, onAccept, onUdp and sweep look translations up
  // here, and its size is the translation count.
  std::unordered_map<FlowKey, TranslationPtr, FlowKeyHash> byPeer_;
  // Keyed by raw Translation pointer; the weak reference leaves each udpConn owned by its handler.
  std::unordered_map<Translation*, std::weak_ptr<udpConn>> udpConns_;
  // TCP translations that are pending or active; a new SYN is dropped when it reaches
  // opts_.maxInFlight.
  std::size_t inFlight_ = 0;
  // Each new translation takes the next value; its low 16 bits become the peer's port and the high
  // 16 bits the end of the peer's address.
  std::uint32_t nextPeer_ = 1;
  // Mirrors closed_ so the destructor and Close can check it without the core lock.
  std::atomic<bool> closedFlag_{false};
};

// The application's side of an accepted TCP connection.
class tcpConn final : public core::Conn, public std::enable_shared_from_this<tcpConn> {
 public:
  // local_ is the destination the application dialed and remote_ is the application itself, both
  // from the original flow.
  tcpConn(tcp_pcb* pcb, TranslationPtr t, std::shared_ptr<StackImpl> stack,
          const asio::any_io_executor& ex)
      : pcb_(pcb),
        t_(std::move(t)),
        stack_(std::move(stack)),
        local_(toEndpoint(t_->orig.dst)),
        remote_(toEndpoint(t_->orig.src)),
        rd_(ex),
        wr_(ex) {}

  // Under the core lock: takes over the pcb's callbacks.
  void Attach() {
    // Keeps the connection alive for as long as lwIP may call back into it; onErr or Close drops
    // this reference.
    selfRef_ = shared_from_this();
    tcp_arg(pcb_, this);
    tcp_recv(pcb_, onRecv);
    tcp_sent(pcb_, onSent);
    tcp_err(pcb_, onErr);
    // Nagle is off so each Write goes out at once.
    tcp_nagle_disable(pcb_);
    ip_set_option(pcb_, SOF_KEEPALIVE);
    pcb_->keep_idle = kKeepIdleMs;
    pcb_->keep_intvl = kKeepIntvlMs;
    pcb_->keep_cnt = kKeepCnt;
  }

  // The checks run in a fixed order: closed, buffered data, stored error, deadline, then wait.
  // Data buffered before a FIN or error is therefore delivered before the EOF or error.
  asio::awaitable<core::IoResult> Read(asio::mutable_buffer buf) override {
    for (;;) {
      std::size_t n = 0, ack = 0;
      std::error_code err;
      {
        std::lock_guard lock(mu_);
        if (closed_) {
          err = core::Errc::closed;
        } else if (rxOff_ < rx_.size()) {
          n = std::min(buf.size(), rx_.size() - rxOff_);
          std::memcpy(buf.data(), rx_.data() + rxOff_, n);
          rxOff_ += n;
          // Emptying the buffer once it is fully read lets onRecv append at the start again
          // without compacting.
          if (rxOff_ == rx_.size()) {
            rx_.clear();
            rxOff_ = 0;
          }
          // Once unread data falls below kRxBuffer, every deferred byte is returned to lwIP's
          // window at once.
          if (deferred_ > 0 && rx_.size() - rxOff_ < kRxBuffer) {
            ack = deferred_;
            deferred_ = 0;
          }
        } else if (rxErr_) {
          err = rxErr_;
        } else if (core::Expired(rd_.deadline)) {
          err = core::Errc::timeout;
        } else {
          rd_.Arm(weak_from_this());
        }
      }
      // acknowledge takes the core lock, so it must run after mu_ is released: onRecv holds the
      // core lock while it takes mu_, and the opposite order could deadlock.
      if (ack > 0) acknowledge(ack);
      if (n > 0) co_return core::IoResult{{}, n};
      if (err) co_return core::IoResult{err, 0};
      co_await rd_.Wait();
    }
  }

  // Each pass checks closed_ and the deadline, then writes as much as lwIP takes and loops until
  // all of buf is queued; on error it returns how many bytes were queued before the failure.
  asio::awaitable<core::IoResult> Write(asio::const_buffer buf) override {
    const auto* data = static_cast<const std::uint8_t*>(buf.data());
    std::size_t done = 0;
    while (done < buf.size()) {
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return core::IoResult{core::Errc::closed, done};
        if (core::Expired(wr_.deadline)) co_return core::IoResult{core::Errc::timeout, done};
      }
      std::size_t wrote = 0;
      std::error_code err;
      {
        CoreLock core;
        if (pcb_ == nullptr) {
          std::lock_guard lock(mu_);
          err = txErr_ ? txErr_ : std::error_code(core::Errc::closed);
        } else {
          // tcp_write takes a u16 length; example: 100,000 bytes left with 8,192 of send buffer
          // queue 8,192 now, and a later pass with no room arms and waits for onSent.
          std::size_t room = std::min<std::size_t>({tcp_sndbuf(pcb_), buf.size() - done, 0xffff});
          if (room > 0 && tcp_sndqueuelen(pcb_) < TCP_SND_QUEUELEN) {
            // TCP_WRITE_FLAG_COPY makes lwIP copy the bytes, so buf does not have to outlive this
            // call.
            err_t e = tcp_write(pcb_, data + done, static_cast<u16_t>(room), TCP_WRITE_FLAG_COPY);
            if (e == ERR_OK) {
              wrote = room;
              tcp_output(pcb_);
            } else if (e != ERR_MEM) {
              err = toErrorCode(e);
            }
          }
        }
      }
      if (err) co_return core::IoResult{err, done};
      if (wrote > 0) {
        done += wrote;
        continue;
      }
      {
        std::lock_guard lock(mu_);
        wr_.Arm(weak_from_this());
      }
      co_await wr_.Wait();
    }
    co_return core::IoResult{{}, done};
  }

  // closed_ makes Close run only once. The pcb's callbacks are detached under the core lock before
  // closing, so lwIP never calls into this object again.
  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    // Declared before the lock below, so selfRef_'s last reference, moved here, is released only
    // after mu_ is unlocked and the waiters are stopped.
    std::shared_ptr<tcpConn> self;
    {
      CoreLock core;
      if (pcb_ != nullptr) {
        tcp_arg(pcb_, nullptr);
        tcp_recv(pcb_, nullptr);
        tcp_sent(pcb_, nullptr);
        tcp_err(pcb_, nullptr);
        // Unread data is taken as read, so that closing sends a FIN and
        // not a reset.
        std::size_t unacked;
        {
          std::lock_guard lock(mu_);
          unacked = deferred_;
          deferred_ = 0;
          rx_.clear();
          rxOff_ = 0;
        }
        recved(unacked);
        // When tcp_close fails the pcb is aborted, so it never outlives the detached connection.
        if (tcp_close(pcb_) != ERR_OK) tcp_abort(pcb_);
        pcb_ = nullptr;
      }
      // Called even when onErr already cleared pcb_, so the translation still leaves the active
      // state.
      stack_->ReleaseTcp(t_);
      self = std::move(selfRef_);
    }
    std::lock_guard lock(mu_);
    rd_.Stop();
    wr_.Stop();
  }

  core::Endpoint LocalAddr() const override { return local_; }
  core::Endpoint RemoteAddr() const override { return remote_; }
  void SetReadDeadline(core::Deadline t) override {
    std::lock_guard lock(mu_);
    rd_.deadline = t;
    rd_.Arm(weak_from_this());
  }
  void SetWriteDeadline(core::Deadline t) override {
    std::lock_guard lock(mu_);
    wr_.deadline = t;
    wr_.Arm(weak_from_this());
  }

 private:
  // Under the core lock.
  void recved(std::size_t n) {
    // tcp_recved takes a u16; example: n = 200,000 gives steps of 65,535 three times and then
    // 3,395.
    while (n > 0 && pcb_ != nullptr) {
      auto step = static_cast<u16_t>(std::min<std::size_t>(n, 0xffff));
      tcp_recved(pcb_, step);
      n -= step;
    }
  }

  void acknowledge(std::size_t n) {
    CoreLock core;
    recved(n);
  }

  // Called under the core lock. A null arg means Close detached the connection, and the data is
  // freed and dropped.
  static err_t onRecv(void* arg, tcp_pcb*, pbuf* p, err_t) {
    auto* self = static_cast<tcpConn*>(arg);
    if (self == nullptr) {
      if (p) pbuf_free(p);
      return ERR_OK;
    }
    std::size_t ack = 0;
    {
      std::lock_guard lock(self->mu_);
      if (p == nullptr) {
        // A null pbuf is the peer's FIN; an error set earlier is kept instead of EOF.
        if (!self->rxErr_) self->rxErr_ = core::Errc::eof;
      } else {
        // The buffer is compacted once half or more of it is read; example: 1,000 bytes with
        // rxOff_ 600 drop the first 600 before appending.
        if (self->rxOff_ > 0 && self->rxOff_ * 2 >= self->rx_.size()) {
          self->rx_.erase(self->rx_.begin(),
                          self->rx_.begin() + static_cast<std::ptrdiff_t>(self->rxOff_));
          self->rxOff_ = 0;
        }
        std::size_t old = self->rx_.size();
        self->rx_.resize(old + p->tot_len);
        pbuf_copy_partial(p, self->rx_.data() + old, p->tot_len, 0);
        // The window opens at once only when nothing is already deferred and unread data stays
        // within kRxBuffer; otherwise the bytes wait for Read, lwIP's window shrinks and the
        // sender slows down.
        if (self->deferred_ == 0 && self->rx_.size() - self->rxOff_ <= kRxBuffer) {
          ack = p->tot_len;
        } else {
          self->deferred_ += p->tot_len;
        }
      }
      self->rd_.Notify();
    }
    if (p) {
      if (ack > 0) self->recved(ack);
      pbuf_free(p);
    }
    return ERR_OK;
  }

  // lwIP calls this when sent data is acknowledged and send buffer space is freed, so a waiting
  // Write tries again.
  static err_t onSent(void* arg, tcp_pcb*, u16_t) {
    auto* self = static_cast<tcpConn*>(arg);
    if (self != nullptr) self->wr_.Notify();
    return ERR_OK;
  }

  // lwIP has freed the pcb.
  static void onErr(void* arg, err_t err) {
    auto* self = static_cast<tcpConn*>(arg);
    if (self == nullptr) return;
    // Moving the self reference out lets the object live to the end of this callback and then be
    // destroyed if nothing else holds it.
    auto keep = std::move(self->selfRef_);
    self->pcb_ = nullptr;
    std::lock_guard lock(self->mu_);
    auto ec = toErrorCode(err);
    // An earlier EOF is replaced because the stream did not end cleanly; any other earlier error
    // is kept.
    if (!self->rxErr_ || core::IsEof(self->rxErr_)) self->rxErr_ = ec;
    self->txErr_ = ec;
    self->rd_.Notify();
    self->wr_.Notify();
  }

  // Under the core lock.
  tcp_pcb* pcb_;
  std::shared_ptr<tcpConn> selfRef_;

  const TranslationPtr t_;
  const std::shared_ptr<StackImpl> stack_;
  const core::Endpoint local_;
  const core::Endpoint remote_;

  mutable std::mutex mu_;
  std::vector<std::uint8_t> rx_;
  std::size_t rxOff_ = 0;
  std::size_t deferred_ = 0;  // received bytes not yet given back to lwIP's window
  std::error_code rxErr_;
  std::error_code txErr_;
  bool closed_ = false;
  Direction rd_;
  Direction wr_;
};

// The application's side of a UDP flow: one datagram per Read and Write.
class udpConn final : public core::Conn, public std::enable_shared_from_this<udpConn> {
 public:
  // maxQueue_ bounds the datagrams waiting for Read.
  udpConn(TranslationPtr t, std::shared_ptr<StackImpl> stack, const asio::any_io_executor& ex)
      : t_(std::move(t)),
        stack_(std::move(stack)),
        local_(toEndpoint(t_->orig.dst)),
        remote_(toEndpoint(t_->orig.src)),
        maxQueue_(stack_->Options().udpQueue),
        rd_(ex),
        wr_(ex) {}

  // Under the core lock.
  void Push(pbuf* p) {
    // A datagram that arrives when closed or when the queue is full is dropped; the payload is
    // copied because onUdp frees the pbuf right after.
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= maxQueue_) return;
    std::vector<std::uint8_t> d(p->tot_len);
    pbuf_copy_partial(p, d.data(), p->tot_len, 0);
    queue_.push_back(std::move(d));
    rd_.Notify();
  }

  // Under the core lock.
  void StackClosed() {
    // Read still drains the datagrams already queued and only then reports closed.
    std::lock_guard lock(mu_);
    stackClosed_ = true;
    rd_.Notify();
  }

  // One datagram per call; a buffer smaller than the datagram receives its first bytes and the
  // rest is dropped.
  asio::awaitable<core::IoResult> Read(asio::mutable_buffer buf) override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_ || (stackClosed_ && queue_.empty()))
          co_return core::IoResult{core::Errc::closed, 0};
        if (!queue_.empty()) {
          auto& d = queue_.front();
          std::size_t n = std::min(buf.size(), d.size());
          std::memcpy(buf.data(), d.data(), n);
          queue_.pop_front();
          co_return core::IoResult{{}, n};
        }
        if (core::Expired(rd_.deadline)) co_return core::IoResult{core::Errc::timeout, 0};
        rd_.Arm(weak_from_this());
      }
      co_await rd_.Wait();
    }
  }

  // One datagram per call, sent under the core lock; on success the whole buffer is reported as
  // written.
  asio::awaitable<core::IoResult> Write(asio::const_buffer buf) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return core::IoResult{core::Errc::closed, 0};
      if (core::Expired(wr_.deadline)) co_return core::IoResult{core::Errc::timeout, 0};
    }
    err_t e;
    {
      CoreLock core;
      e = stack_->SendUdp(t_, {static_cast<const std::byte*>(buf.data()), buf.size()});
    }
    if (e != ERR_OK)
      co_return core::IoResult{e == ERR_CLSD ? std::error_code(core::Errc::closed) : toErrorCode(e),
                               0};
    co_return core::IoResult{{}, buf.size()};
  }

  // Clears the queue and removes the translation, so a later packet of the same flow starts a new
  // translation and handler.
  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      queue_.clear();
    }
    {
      CoreLock core;
      stack_->RemoveUdp(t_);
    }
    std::lock_guard lock(mu_);
    rd_.Stop();
    wr_.Stop();
  }

  core::Endpoint LocalAddr() const override { return local_; }
  core::Endpoint RemoteAddr() const override { return remote_; }
  void SetReadDeadline(core::Deadline t) override {
    std::lock_guard lock(mu_);
    rd_.deadline = t;
    rd_.Arm(weak_from_this());
  }
  // Write never waits, so the write deadline is only checked at Write's start and no timer is
  // armed.
  void SetWriteDeadline(core::Deadline t) override {
    std::lock_guard lock(mu_);
    wr_.deadline = t;
  }

 private:
  const TranslationPtr t_;
  const std::shared_ptr<StackImpl> stack_;
  const core::Endpoint local_;
  const core::Endpoint remote_;
  const std::size_t maxQueue_;

  std::mutex mu_;
  std::deque<std::vector<std::uint8_t>> queue_;
  bool closed_ = false;
  bool stackClosed_ = false;
  Direction rd_;
  Direction wr_;
};

// The connection is closed after the handler ends, or at once when there is no handler, so its pcb
// or translation is always released.
asio::awaitable<void> runHandler(std::function<asio::awaitable<void>(core::ConnPtr)> handler,
                                 std::shared_ptr<core::Conn> conn) {
  if (handler) co_await handler(conn);
  conn->Close();
}

// Under the core lock. On any failure NewStack calls Close, which removes whatever was created,
// using netifAdded_, listener_ and udp_.
std::error_code StackImpl::Open() {
  CoreLock core;
  ip4_addr_t addr, mask, gw;
  std::memcpy(&addr.addr, kStack4.b.data(), 4);
  // A host mask and no gateway: the interface holds only the stack's own address.
  IP4_ADDR(&mask, 255, 255, 255, 255);
  ip4_addr_set_zero(&gw);
  if (netif_add(&netif_, &addr, &mask, &gw, this, netifInit, ip_input) == nullptr) {
    return std::make_error_code(std::errc::no_such_device);
  }
  netifAdded_ = true;
  ip_addr_t a6 = toLwip(kStack6);
  s8_t idx = -1;
  if (netif_add_ip6_address(&netif_, ip_2_ip6(&a6), &idx) != ERR_OK) {
    return std::make_error_code(std::errc::no_such_device);
  }
  // Marked preferred at once so lwIP uses the address without waiting in a tentative state.
  netif_ip6_addr_set_state(&netif_, idx, IP6_ADDR_PREFERRED);
#if LWIP_IPV6_SEND_ROUTER_SOLICIT
  // Keeps lwIP from sending router solicitations on this interface.
  netif_.rs_count = 0;
#endif
  // As the default interface it carries all of lwIP's output, which reaches output4/output6.
  netif_set_default(&netif_);
  netif_set_link_up(&netif_);
  netif_set_up(&netif_);

  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (pcb == nullptr) return std::make_error_code(std::errc::not_enough_memory);
  // TCP and UDP are both bound to any address on kStackPort, so every rewritten packet, whatever
  // its original destination, reaches one listener or the one UDP pcb.
  ip_set_option(pcb, SOF_REUSEADDR);
  if (err_t e = tcp_bind(pcb, IP_ANY_TYPE, kStackPort); e != ERR_OK) {
    tcp_abort(pcb);
    return toErrorCode(e);
  }
  err_t e = ERR_OK;
  listener_ = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &e);
  if (listener_ == nullptr) {
    tcp_abort(pcb);
    return toErrorCode(e);
  }
  tcp_arg(listener_, this);
  tcp_accept(listener_, onAccept);

  udp_ = udp_new_ip_type(IPADDR_TYPE_ANY);
  if (udp_ == nullptr) return std::make_error_code(std::errc::not_enough_memory);
  if (err_t ue = udp_bind(udp_, IP_ANY_TYPE, kStackPort); ue != ERR_OK) return toErrorCode(ue);
  udp_recv(udp_, onUdp, this);

  // sys_timeout fires once; onSweep arms the next timeout itself.
  sys_timeout(static_cast<u32_t>(opts_.sweepInterval.count()), onSweep, this);
  opened_ = true;
  return {};
}

// Runs once. Aborting each pcb invokes its onErr, so readers and writers of open tcpConns wake
// with connection_aborted, and open udpConns are told through StackClosed.
void StackImpl::Close() {
  // Outside the core lock: it waits for the dispatch task to pass the
  // resets on.
  if (kernel_ && !closedFlag_.load()) kernel_->Close();
  std::unordered_map<Translation*, std::weak_ptr<udpConn>> udps;
  {
    CoreLock core;
    if (closed_) return;
    closed_ = true;
    closedFlag_.store(true);
    if (opened_) sys_untimeout(onSweep, this);
    // Every connection of the process is this stack's: lwIP runs one stack.
    while (tcp_active_pcbs != nullptr) tcp_abort(tcp_active_pcbs);
    while (tcp_tw_pcbs != nullptr) tcp_abort(tcp_tw_pcbs);
    if (listener_ != nullptr) {
      tcp_arg(listener_, nullptr);
      tcp_accept(listener_, nullptr);
      tcp_close(listener_);
      listener_ = nullptr;
    }
    if (udp_ != nullptr) {
      udp_remove(udp_);
      udp_ = nullptr;
    }
    // The map is swapped out so the udpConns can be notified without it changing underneath, and
    // so later RemoveUdp calls find nothing.
    udps.swap(udpConns_);
    for (auto& [t, weak] : udps) {
      if (auto c = weak.lock()) c->StackClosed();
    }
    byFlow_.clear();
    byPeer_.clear();
    inFlight_ = 0;
    if (netifAdded_) {
      netif_remove(&netif_);
      netifAdded_ = false;
    }
  }
  // Cleared last so a new stack can open only after this one's pcbs and interface are gone.
  gStackOpen.store(false);
}

void StackImpl::OpenKernelPath() {
  KernelTcpOptions k;
  k.executor = opts_.executor;
  k.handleTCP = opts_.handleTCP;
  k.maxInFlight = opts_.maxInFlight;
  k.times = opts_.natTimes;
  k.sweepInterval = opts_.sweepInterval;
  // Failure is logged and kernel_ stays empty, so DeliverNetworkPacket gives TCP to lwIP.
  auto [ec, kernel] = OpenKernelTcp(ep_, ep_->InterfaceIndex(), std::move(k));
  // lwIP takes TCP as well then.
  if (ec) {
    util::WriteStrLog("[TCP]kernel path:", ec.message());
    return;
  }
  kernel_ = std::move(kernel);
}

err_t StackImpl::netifInit(netif* n) {
  auto* self = static_cast<StackImpl*>(n->state);
  n->name[0] = 'v';
  n->name[1] = 'x';
  n->output = output4;
  n->output_ip6 = output6;
  // lwIP's mtu field is 16 bits, so a larger value is clamped; example: 70,000 becomes 65,535.
  n->mtu = static_cast<u16_t>(std::min<std::uint32_t>(self->opts_.mtu, 0xffff));
#if LWIP_ND6_ALLOW_RA_UPDATES
  n->mtu6 = n->mtu;
#endif
  // No link-layer flags: a plain IP interface with no ARP or broadcast.
  n->flags = 0;
  return ERR_OK;
}

err_t StackImpl::output4(netif* n, pbuf* p, const ip4_addr_t*) {
  return static_cast<StackImpl*>(n->state)->output(p);
}

err_t StackImpl::output6(netif* n, pbuf* p, const ip6_addr_t*) {
  return static_cast<StackImpl*>(n->state)->output(p);
}

// Under the core lock, as lwIP's output. The pbuf chain is copied flat after the header room, then
// the destination (a virtual peer) is looked up and the packet rewritten to go from the original
// destination to the application.
err_t StackImpl::output(pbuf* p) {
  // Room for the device's header (all zero: the packet is complete).
  const std::size_t hdr = ep_->HeaderSize();
  std::vector<std::byte> frame(hdr + p->tot_len);
  pbuf_copy_partial(p, frame.data() + hdr, p->tot_len, 0);
  std::span<std::byte> pkt(frame.data() + hdr, p->tot_len);
  PacketInfo info;
  // What the stack sends on its own (ICMP, neighbour discovery, fragments)
  // has no translation and stays inside.
  if (!ParsePacket(pkt, info)) return ERR_OK;
  auto it = byPeer_.find(peerKey(info.flow.proto, info.flow.dst));
  if (it == byPeer_.end()) return ERR_OK;
  const auto& orig = it->second->orig;
  RewritePacket(pkt, info, orig.dst, orig.src);
  // A true result from the endpoint is reported to lwIP as ERR_BUF.
  if (ep_->WriteFrameQueued(std::move(frame))) return ERR_BUF;
  return ERR_OK;
}

// Example: id 0x00030005 gives port 5 with address bytes 0 and 3. Ids whose low 16 bits are zero
// are skipped, as are peers already in byPeer_ once the counter wraps.
TranslationPtr StackImpl::newTranslation(const FlowKey& flow) {
  auto t = std::make_shared<Translation>();
  t->orig = flow;
  for (;;) {
    std::uint32_t id = nextPeer_++;
    auto port = static_cast<std::uint16_t>(id & 0xffff);
    if (port == 0) continue;
    AddrPort peer;
    peer.port = port;
    if (flow.src.ip.version == 4) {
      peer.ip = kPeerBase4;
      peer.ip.b[2] = static_cast<std::uint8_t>(id >> 24);
      peer.ip.b[3] = static_cast<std::uint8_t>(id >> 16);
    } else {
      peer.ip = kPeerBase6;
      peer.ip.b[14] = static_cast<std::uint8_t>(id >> 24);
      peer.ip.b[15] = static_cast<std::uint8_t>(id >> 16);
    }
    if (byPeer_.count(peerKey(flow.proto, peer)) != 0) continue;
    t->peer = peer;
    break;
  }
  // A flow whose old translation is done is overwritten here; the old one stays in byPeer_ until
  // sweep drops it.
  byFlow_[flow] = t;
  byPeer_[peerKey(flow.proto, t->peer)] = t;
  return t;
}

// The byFlow_ entry is erased only while it still points to this translation; a newer translation
// of the same flow may have replaced it.
void StackImpl::forget(const TranslationPtr& t) {
  byPeer_.erase(peerKey(t->orig.proto, t->peer));
  auto it = byFlow_.find(t->orig);
  if (it != byFlow_.end() && it->second == t) byFlow_.erase(it);
}

// Packets that do not parse are dropped. TCP goes to the kernel path when one is open.
void StackImpl::DeliverNetworkPacket(std::uint16_t, iobased::Frame& frame) {
  PacketInfo info;
  const auto packet = frame.Packet();
  if (!ParsePacket(packet, info)) return;
  if (info.flow.proto == kProtoTCP && kernel_) {
    kernel_->Handle(frame, info);
    return;
  }
  if (frame.hdr.IsGso() || frame.hdr.NeedsCsum()) {
    // lwIP takes whole, checksummed packets of at most its MTU.
    std::vector<std::vector<std::byte>> segments;
    // Each segment is parsed again because its lengths and checksums differ from the whole
    // frame's.
    if (!SegmentGso(packet, frame.hdr, segments)) return;
    for (const auto& seg : segments) {
      PacketInfo si;
      if (ParsePacket(seg, si)) deliverLwip(seg, si);
    }
    return;
  }
  deliverLwip(packet, info);
}

// A UDP datagram that lwIP would drop (bad checksum, bad length) must not
// leave a translation behind.
bool udpAcceptable(std::span<const std::byte> packet, const PacketInfo& info) {
  const std::size_t l4 = info.l4Offset;
  // The IP packet's end: the IPv4 total length, or 40 + the IPv6 payload length. Example: IPv4
  // total 48, l4 at 20 and UDP length 28 match.
  const std::size_t ipEnd =
      info.flow.src.ip.version == 4
          ? (std::to_integer<std::size_t>(packet[2]) << 8 | std::to_integer<std::size_t>(packet[3]))
          : 40 + (std::to_integer<std::size_t>(packet[4]) << 8 |
                  std::to_integer<std::size_t>(packet[5]));
  const std::size_t udpLen = std::to_integer<std::size_t>(packet[l4 + 4]) << 8 |
                             std::to_integer<std::size_t>(packet[l4 + 5]);
  return udpLen >= 8 && l4 + udpLen == ipEnd && ChecksumsValid(packet);
}

// Holds the core lock for the lookup, the translation and lwIP's input.
void StackImpl::deliverLwip(std::span<const std::byte> packet, const PacketInfo& info) {
  CoreLock core;
  if (closed_) return;
  TranslationPtr t;
  auto it = byFlow_.find(info.flow);
  if (info.flow.proto == kProtoTCP) {
    // A SYN is counted only without ACK or RST, so a SYN-ACK or RST never creates a translation.
    bool syn = (info.tcpFlags & (kTcpSyn | kTcpAck | kTcpRst)) == kTcpSyn;
    // A new SYN on a flow whose connection is done gets a fresh translation and peer instead of
    // reaching the old one's time-wait pcb.
    if (it != byFlow_.end() && !(syn && it->second->state == Translation::State::done)) {
      t = it->second;
    } else if (syn) {
      // A SYN beyond the limit is dropped; the application's retransmission
      // tries again.
      if (inFlight_ >= opts_.maxInFlight) return;
      t = newTranslation(info.flow);
      ++inFlight_;
    } else {
      return;
    }
  } else if (it != byFlow_.end()) {
    t = it->second;
  } else {
    if (!udpAcceptable(packet, info)) return;
    t = newTranslation(info.flow);
  }
  // The packet is copied because lwIP takes ownership of the pbuf.
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (p == nullptr) return;
  pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
  AddrPort self{info.flow.src.ip.version == 4 ? kStack4 : kStack6, kStackPort};
  // The packet is rewritten to come from the virtual peer and go to the stack's own address and
  // port.
  RewritePacket({static_cast<std::byte*>(p->payload), packet.size()}, info, t->peer, self);
  // lwIP frees the pbuf itself only when input succeeds.
  if (netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
}

// lwIP's accept callback, under the core lock. The pcb's remote is the virtual peer, which leads
// back to the translation.
err_t StackImpl::onAccept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* self = static_cast<StackImpl*>(arg);
  if (err != ERR_OK || pcb == nullptr) {
    util::WriteStrLog("[TCP]CreateEndpoint:",
                      errText(err != ERR_OK ? err : static_cast<err_t>(ERR_MEM)));
    return ERR_VAL;
  }
  if (self == nullptr || self->closed_) {
    // The pcb is aborted before returning ERR_ABRT, as lwIP expects of an accept callback that
    // refuses it.
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  auto it = self->byPeer_.find(peerKey(kProtoTCP, {fromLwip(pcb->remote_ip), pcb->remote_port}));
  if (it == self->byPeer_.end()) {
    util::WriteStrLog("[TCP]CreateEndpoint:", "no translation");
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  TranslationPtr t = it->second;
  // From here ReleaseTcp moves the translation to done and lowers inFlight_; a pending one is
  // counted down only by sweep.
  t->state = Translation::State::active;
  auto conn = std::make_shared<tcpConn>(pcb, t, self->shared_from_this(), self->opts_.executor);
  conn->Attach();
  core::Spawn(self->opts_.executor, runHandler(self->opts_.handleTCP, conn));
  return ERR_OK;
}

// lwIP's UDP receive callback, under the core lock. It must free p on every path; Push has made
// its own copy.
void StackImpl::onUdp(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* self = static_cast<StackImpl*>(arg);
  auto it = self->byPeer_.find(peerKey(kProtoUDP, {fromLwip(*addr), port}));
  if (self->closed_ || it == self->byPeer_.end()) {
    if (!self->closed_) util::WriteStrLog("[UDP]CreateEndpoint:", "no translation");
    pbuf_free(p);
    return;
  }
  TranslationPtr t = it->second;
  std::shared_ptr<udpConn> conn;
  if (auto u = self->udpConns_.find(t.get()); u != self->udpConns_.end()) conn = u->second.lock();
  if (!conn) {
    // The translation already started a handler whose udpConn is gone, so the datagram is dropped.
    if (t->udpStarted) {
      pbuf_free(p);
      return;
    }
    t->udpStarted = true;
    t->state = Translation::State::active;
    conn = std::make_shared<udpConn>(t, self->shared_from_this(), self->opts_.executor);
    self->udpConns_[t.get()] = conn;
    core::Spawn(self->opts_.executor, runHandler(self->opts_.handleUDP, conn));
  }
  conn->Push(p);
  pbuf_free(p);
}

// Sends from kStackPort to the virtual peer; lwIP's output then reaches output(), which rewrites
// the datagram to go from the original destination to the application.
err_t StackImpl::SendUdp(const TranslationPtr& t, std::span<const std::byte> data) {
  if (closed_ || udp_ == nullptr) return ERR_CLSD;
  // pbuf lengths are 16 bits, so a larger datagram is refused.
  if (data.size() > 0xffff) return ERR_VAL;
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(data.size()), PBUF_RAM);
  if (p == nullptr) return ERR_MEM;
  pbuf_take(p, data.data(), static_cast<u16_t>(data.size()));
  ip_addr_t to = toLwip(t->peer.ip);
  err_t e = udp_sendto(udp_, p, &to, t->peer.port);
  // udp_sendto does not take the pbuf, so it is freed here on success and on failure.
  pbuf_free(p);
  return e;
}

void StackImpl::RemoveUdp(const TranslationPtr& t) {
  udpConns_.erase(t.get());
  // After Close the maps are already empty.
  if (closed_) return;
  forget(t);
}

// Only active becomes done, so a second call does nothing. The done translation stays mapped so
// late packets of the old connection still reach lwIP until sweep finds no pcb for its peer.
void StackImpl::ReleaseTcp(const TranslationPtr& t) {
  if (closed_ || t->state != Translation::State::active) return;
  t->state = Translation::State::done;
  --inFlight_;
}

void StackImpl::onSweep(void* arg) {
  auto* self = static_cast<StackImpl*>(arg);
  self->sweep();
  // Re-armed only while open, so Close's sys_untimeout leaves no timeout behind.
  if (!self->closed_) {
    sys_timeout(static_cast<u32_t>(self->opts_.sweepInterval.count()), onSweep, self);
  }
}

// Drops the translations of TCP connections that lwIP no longer holds and
// whose handler has ended (or never started), and those of UDP flows whose
// first datagram lwIP dropped.
void StackImpl::sweep() {
  // The peers lwIP still holds a pcb for, in active or time-wait state.
  std::unordered_set<FlowKey, FlowKeyHash> live;
  for (auto* list : {tcp_active_pcbs, tcp_tw_pcbs}) {
    for (tcp_pcb* pcb = list; pcb != nullptr; pcb = pcb->next) {
      live.insert(peerKey(kProtoTCP, {fromLwip(pcb->remote_ip), pcb->remote_port}));
    }
  }
  for (auto it = byPeer_.begin(); it != byPeer_.end();) {
    const auto& t = it->second;
    if (t->orig.proto == kProtoUDP) {
      // A UDP translation that never started is kept through one sweep and dropped at the next, so
      // it lives between one and two intervals; a started one leaves only through RemoveUdp.
      if (t->udpStarted || !t->sweptOnce) {
        t->sweptOnce = true;
        ++it;
        continue;
      }
    } else if (t->state == Translation::State::active || live.count(it->first)) {
      ++it;
      continue;
    }
    // A pending TCP translation is one whose SYN never led to an accepted connection; it still
    // counted in inFlight_.
    if (t->orig.proto == kProtoTCP && t->state == Translation::State::pending) --inFlight_;
    auto f = byFlow_.find(t->orig);
    if (f != byFlow_.end() && f->second == t) byFlow_.erase(f);
    it = byPeer_.erase(it);
  }
}

// Counts the pcbs of one of lwIP's lists.
std::size_t listLength(tcp_pcb* pcb) {
  std::size_t n = 0;
  for (; pcb != nullptr; pcb = pcb->next) ++n;
  return n;
}

}  // namespace

// A null endpoint is refused before gStackOpen is set; a second open stack gets
// device_or_resource_busy, and a failed Open clears the flag again through Close.
std::pair<std::error_code, std::shared_ptr<Stack>> NewStack(std::shared_ptr<iobased::Endpoint> ep,
                                                            StackOptions opts) {
  if (!ep) return {std::make_error_code(std::errc::invalid_argument), nullptr};
  ensureLwip();
  if (gStackOpen.exchange(true))
    return {std::make_error_code(std::errc::device_or_resource_busy), nullptr};
  if (!opts.executor) opts.executor = core::Runtime::Get().Executor();
  auto stack = std::make_shared<StackImpl>(ep, std::move(opts));
  if (auto ec = stack->Open()) {
    stack->Close();
    return {ec, nullptr};
  }
  // The kernel path and gCurrent are set before Attach, so the endpoint delivers packets only to a
  // fully set-up stack.
  if (stack->Options().kernelTcp) stack->OpenKernelPath();
  {
    std::lock_guard lock(gCurrentMu);
    gCurrent = stack;
  }
  ep->Attach(stack.get());
  return {{}, stack};
}

// The kernel path's counts are read before the core lock is taken, then lwIP's lists under it;
// translations and lwIP's in-flight count come only from an open stack, and in-flight sums both
// paths.
StackCounts Counts() {
  ensureLwip();
  std::shared_ptr<StackImpl> cur;
  {
    std::lock_guard lock(gCurrentMu);
    cur = gCurrent.lock();
  }
  StackCounts c;
  std::size_t kernelInFlight = 0;
  if (cur) {
    auto k = cur->KernelCounts();
    c.natEntries = k.entries;
    kernelInFlight = k.inFlight;
    c.kernelConns = k.conns;
  }
  CoreLock core;
  c.tcpActive = listLength(tcp_active_pcbs);
  c.tcpTimeWait = listLength(tcp_tw_pcbs);
  c.tcpBound = listLength(tcp_bound_pcbs);
  for (tcp_pcb_listen* l = tcp_listen_pcbs.listen_pcbs; l != nullptr; l = l->next) ++c.tcpListen;
  for (udp_pcb* u = udp_pcbs; u != nullptr; u = u->next) ++c.udpPcbs;
  for (netif* n = netif_list; n != nullptr; n = n->next) ++c.netifs;
  if (cur && !cur->ClosedLocked()) {
    c.translations = cur->TranslationsLocked();
    c.inFlight = cur->InFlightLocked();
  }
  c.inFlight += kernelInFlight;
  return c;
}

}  // namespace tun2socks
