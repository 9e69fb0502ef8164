/*
 * Wraps an accepted lwIP pcb as a core::Conn. lwIP's callbacks run under the core lock, append
 * received bytes to rx_ and wake the waiting direction. Read and Write run on the executor, taking
 * mu_ for the buffered state and the core lock for each lwIP call. Received bytes go back to
 * lwIP's window at once while at most kRxBuffer is buffered; beyond that they are deferred until
 * Read drains the buffer. selfRef_ keeps the object alive from Attach until finish or onErr lets
 * go, and finish detaches the callbacks, closes or aborts the pcb and releases the translation
 * entry.
 */
#include "capture/lwip_tcp_conn.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "capture/lwip_conn.h"
#include "core/error.h"

namespace tun2socks {
namespace {

namespace asio = boost::asio;

// Received data that a connection buffers beyond what its reader took: lwIP's
// window is opened again at once up to this much, later only as the reader
// catches up.
constexpr std::size_t kRxBuffer = 1 << 20;

// TCP keep-alive of accepted connections.
constexpr std::uint32_t kKeepIdleMs = 60'000;
constexpr std::uint32_t kKeepIntvlMs = 60'000;
constexpr std::uint32_t kKeepCnt = 9;

// The application's side of an accepted TCP connection.
class LwipTcpConn final : public LwipConn<LwipTcpConn> {
 public:
  LwipTcpConn(tcp_pcb* pcb, LwipNatTable::EntryPtr t, std::shared_ptr<LwipStack> stack,
              const asio::any_io_executor& ex)
      : LwipConn(std::move(t), std::move(stack), ex), pcb_(pcb) {}

  // Under the core lock: takes over the pcb's callbacks.
  void Attach() {
    // The self reference is what keeps the object alive while lwIP holds only the raw pointer
    // passed to tcp_arg.
    selfRef_ = shared_from_this();
    tcp_arg(pcb_, this);
    tcp_recv(pcb_, onRecv);
    tcp_sent(pcb_, onSent);
    tcp_err(pcb_, onErr);
    // Nagle is off, so small writes go out without waiting for earlier data to be acknowledged.
    tcp_nagle_disable(pcb_);
    ip_set_option(pcb_, SOF_KEEPALIVE);
    pcb_->keep_idle = kKeepIdleMs;
    pcb_->keep_intvl = kKeepIntvlMs;
    pcb_->keep_cnt = kKeepCnt;
  }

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
          // A fully read buffer is emptied, so onRecv appends from the start again.
          if (rxOff_ == rx_.size()) {
            rx_.clear();
            rxOff_ = 0;
          }
          // Once the unread data falls below kRxBuffer, every deferred byte is given back to the
          // window in one step.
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
      // The window is reopened outside mu_, because acknowledge takes the core lock.
      if (ack > 0) acknowledge(ack);
      if (n > 0) co_return core::IoResult{{}, n};
      if (err) co_return core::IoResult{err, 0};
      // Woken by onRecv, onErr, a deadline or stopWaits, after which the state is checked again.
      co_await rd_.Wait();
    }
  }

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
          // tcp_write takes a 16-bit length, so each step is limited to 0xffff as well as to the
          // send buffer and what is left.
          std::size_t room = std::min<std::size_t>({tcp_sndbuf(pcb_), buf.size() - done, 0xffff});
          // A full send buffer or queue, or ERR_MEM, writes nothing and waits for onSent to report
          // freed space.
          if (room > 0 && tcp_sndqueuelen(pcb_) < TCP_SND_QUEUELEN) {
            err_t e = tcp_write(pcb_, data + done, static_cast<u16_t>(room), TCP_WRITE_FLAG_COPY);
            if (e == ERR_OK) {
              wrote = room;
              tcp_output(pcb_);
            } else if (e != ERR_MEM) {
              err = LwipErrorCode(e);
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
        // Armed under mu_ before waiting, so a deadline set meanwhile still applies.
        wr_.Arm(weak_from_this());
      }
      co_await wr_.Wait();
    }
    co_return core::IoResult{{}, done};
  }

  void Close() override { finish(false); }
  // The application sees a reset: what lwIP still holds for it is dropped.
  void Reset() override { finish(true); }

  void SetWriteDeadline(core::Deadline t) override {
    std::lock_guard lock(mu_);
    wr_.deadline = t;
    wr_.Arm(weak_from_this());
  }

 private:
  void finish(bool reset) {
    {
      std::lock_guard lock(mu_);
      // Only the first Close or Reset does anything.
      if (closed_) return;
      closed_ = true;
    }
    std::shared_ptr<LwipTcpConn> self;
    {
      CoreLock core;
      if (pcb_ != nullptr) {
        tcp_arg(pcb_, nullptr);
        tcp_recv(pcb_, nullptr);
        tcp_sent(pcb_, nullptr);
        tcp_err(pcb_, nullptr);
        // Unread data is taken as read, so that a plain close sends a FIN
        // and not a reset.
        std::size_t unacked;
        {
          std::lock_guard lock(mu_);
          unacked = deferred_;
          deferred_ = 0;
          rx_.clear();
          rxOff_ = 0;
        }
        recved(unacked);
        // A failed tcp_close falls back to an abort, so the pcb is freed either way.
        if (reset || tcp_close(pcb_) != ERR_OK) tcp_abort(pcb_);
        pcb_ = nullptr;
      }
      // Runs even after onErr has cleared pcb_, so the entry is always released by finish.
      stack_->ReleaseTcp(t_);
      // The reference moves to a local that outlives the core lock and stopWaits, so the object is
      // destroyed only after both.
      self = std::move(selfRef_);
    }
    stopWaits();
  }

  // Under the core lock.
  void recved(std::size_t n) {
    while (n > 0 && pcb_ != nullptr) {
      // tcp_recved takes 16 bits, so larger counts are given back in steps of at most 0xffff.
      auto step = static_cast<u16_t>(std::min<std::size_t>(n, 0xffff));
      tcp_recved(pcb_, step);
      n -= step;
    }
  }

  void acknowledge(std::size_t n) {
    CoreLock core;
    recved(n);
  }

  static err_t onRecv(void* arg, tcp_pcb*, pbuf* p, err_t) {
    auto* self = static_cast<LwipTcpConn*>(arg);
    if (self == nullptr) {
      if (p) pbuf_free(p);
      return ERR_OK;
    }
    std::size_t ack = 0;
    {
      std::lock_guard lock(self->mu_);
      if (p == nullptr) {
        if (!self->rxErr_) self->rxErr_ = core::Errc::eof;
      } else {
        // When at least half the buffer has been read, the read part is erased before appending.
        // Example: with 1000 bytes and rxOff_ at 600, 400 remain and new data follows them.
        if (self->rxOff_ > 0 && self->rxOff_ * 2 >= self->rx_.size()) {
          self->rx_.erase(self->rx_.begin(),
                          self->rx_.begin() + static_cast<std::ptrdiff_t>(self->rxOff_));
          self->rxOff_ = 0;
        }
        std::size_t old = self->rx_.size();
        self->rx_.resize(old + p->tot_len);
        pbuf_copy_partial(p, self->rx_.data() + old, p->tot_len, 0);
        // Example: with 900 KiB unread, a 64 KiB pbuf is acknowledged at once; a further 100 KiB
        // pbuf goes over the limit and is deferred. Once anything is deferred, every later pbuf is
        // deferred too, until Read gives it all back.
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

  static err_t onSent(void* arg, tcp_pcb*, u16_t) {
    auto* self = static_cast<LwipTcpConn*>(arg);
    if (self != nullptr) self->wr_.Notify();
    return ERR_OK;
  }

  // lwIP has freed the pcb.
  static void onErr(void* arg, err_t err) {
    auto* self = static_cast<LwipTcpConn*>(arg);
    if (self == nullptr) return;
    // lwIP has freed the pcb. The local reference keeps the object alive until this callback
    // returns.
    auto keep = std::move(self->selfRef_);
    self->pcb_ = nullptr;
    std::lock_guard lock(self->mu_);
    auto ec = LwipErrorCode(err);
    // An error replaces nothing or a plain end of stream, so a reset after a FIN reaches the
    // reader as the reset.
    if (!self->rxErr_ || core::IsEof(self->rxErr_)) self->rxErr_ = ec;
    self->txErr_ = ec;
    self->rd_.Notify();
    self->wr_.Notify();
  }

  // Under the core lock.
  tcp_pcb* pcb_;
  std::shared_ptr<LwipTcpConn> selfRef_;

  // Under mu_.
  std::vector<std::uint8_t> rx_;
  std::size_t rxOff_ = 0;
  std::size_t deferred_ = 0;  // received bytes not yet given back to lwIP's window
  std::error_code rxErr_;
  std::error_code txErr_;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<core::Conn> AttachLwipTcpConn(tcp_pcb* pcb, LwipNatTable::EntryPtr t,
                                              std::shared_ptr<LwipStack> stack,
                                              const boost::asio::any_io_executor& ex) {
  auto conn = std::make_shared<LwipTcpConn>(pcb, std::move(t), std::move(stack), ex);
  conn->Attach();
  return conn;
}

}  // namespace tun2socks
