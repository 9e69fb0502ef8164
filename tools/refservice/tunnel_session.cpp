/*
 * Runs one tunnel session on a single thread: frames from the client open, feed and close up to 32
 * upstream TCP or UDP sockets, and data from the upstreams goes back as frames. Run sets the
 * client socket non-blocking and loops on poll over the client and every open stream, reading
 * client bytes into in_, handling whole frames and queueing outgoing frames in out_. Over TLS the
 * SSL write BIO is replaced by a queue into cipher_, so flushClient seals out_ in batches and then
 * sends cipher_ itself. Each frame has a 4-byte header (command, stream id, 16-bit big-endian
 * length) and a payload whose first 1024 bytes are XORed with the length's low byte.
 */
#include "tunnel_session.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <variant>
#include <vector>

#include "tunnel_routes.h"
#include "util/json_file.h"

namespace refservice {

namespace {

// A session silent both ways this long is dropped.
constexpr int kIdleMs = 3600 * 1000;
// Backpressure: stop reading upstreams while this much waits for the client,
// and stop reading the client while one stream has this much for its upstream.
constexpr std::size_t kOutLimit = 1 << 20;
// Both limits are checked only when the poll events are chosen, so a queue may pass its limit by
// one read's worth before reading stops.
constexpr std::size_t kUpLimit = 1 << 20;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string errText(int e) { return std::strerror(e); }

// A byte queue with room at its end: frames are read into it and written out
// of it where they lie.
class ByteBuf {
 public:
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  char* data() { return buf_.get() + begin_; }
  // Room for n more bytes at the end, moving or growing the storage if needed.
  char* Room(std::size_t n) {
    // Slides the live bytes to the front when that frees enough space, and otherwise grows the
    // storage to at least double. E.g. cap 100, begin 60, end 90, n 50: 30 bytes are live and 70
    // would be free after moving, so they are moved. Pointers from data() or Room() are invalid
    // after any later Room.
    if (cap_ - end_ < n) {
      const std::size_t len = size();
      if (begin_ > 0 && cap_ - len >= n) {
        std::memmove(buf_.get(), data(), len);
      } else {
        const std::size_t cap = std::max(cap_ * 2, len + n);
        auto grown = std::make_unique_for_overwrite<char[]>(cap);
        if (len) std::memcpy(grown.get(), data(), len);
        buf_ = std::move(grown);
        cap_ = cap;
      }
      begin_ = 0;
      end_ = len;
    }
    return buf_.get() + end_;
  }
  void Commit(std::size_t n) { end_ += n; }
  void Append(std::string_view s) {
    if (s.empty()) return;
    std::memcpy(Room(s.size()), s.data(), s.size());
    Commit(s.size());
  }
  void Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

 private:
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
};

// The frame header for a payload of len bytes at p, and the payload's mask.
void sealFrame(char* p, int cmd, int id, std::size_t len) {
  // Expects the payload already in place at p+4. The length field has two bytes, so a payload must
  // stay under 65536. The mask key is the length's low byte: a 300-byte payload gets key 0x2C over
  // all its bytes, while a 2000-byte one is masked only in its first 1024.
  p[0] = static_cast<char>(cmd);
  p[1] = static_cast<char>(id);
  p[2] = static_cast<char>((len >> 8) & 0xFF);
  p[3] = static_cast<char>(len & 0xFF);
  const char key = static_cast<char>(len & 0xFF);
  for (std::size_t i = 0; i < len && i < 1024; ++i) p[4 + i] ^= key;
}

void putFrame(ByteBuf& out, int cmd, int id, std::string_view payload) {
  char* p = out.Room(4 + payload.size());
  if (!payload.empty()) std::memcpy(p + 4, payload.data(), payload.size());
  sealFrame(p, cmd, id, payload.size());
  out.Commit(4 + payload.size());
}

// A write-only BIO appending to a ByteBuf.
BIO_METHOD* queueBioMethod() {
  // Created once per process and shared by every TLS session. Its write appends to the ByteBuf set
  // as the BIO's data and takes all n bytes; its ctrl reports success only for a flush.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "refservice-queue");
    if (!m) return m;
    BIO_meth_set_write(m, [](BIO* b, const char* p, int n) {
      if (n <= 0) return 0;
      auto* q = static_cast<ByteBuf*>(BIO_get_data(b));
      q->Append(std::string_view(p, static_cast<std::size_t>(n)));
      return n;
    });
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH; });
    return m;
  }();
  return method;
}

class Session {
 public:
  Session(Link link, std::shared_ptr<const TunnelOptions> opt, std::shared_ptr<TunnelTrace> trace,
          int conn)
      : link_(link), opt_(std::move(opt)), trace_(std::move(trace)), conn_(conn) {}
  ~Session() {
    for (auto& s : streams_) closeStream(s);
  }

  void Run(std::string in) {
    in_.Append(in);
    // From here on the client socket is non-blocking, so Link's Read and Write return -1 instead
    // of waiting.
    int flags = ::fcntl(link_.fd(), F_GETFL);
    ::fcntl(link_.fd(), F_SETFL, flags | O_NONBLOCK);
    if (link_.ssl()) {
      // Records are gathered and sent many at a time, not one send each: the
      // queue takes every record, so SSL_write seals the whole batch.
      BIO* bio = BIO_new(queueBioMethod());
      if (!bio) return;
      BIO_set_data(bio, &cipher_);
      BIO_set_init(bio, 1);
      // The SSL object takes ownership of the BIO; from now on SSL_write only appends records to
      // cipher_, and flushClient writes the socket.
      SSL_set0_wbio(link_.ssl(), bio);
    }
    std::int64_t last = nowMs();
    if (!parse()) return;
    std::vector<pollfd> fds;
    std::vector<int> owner;  // -1 the client, else the stream id
    for (;;) {
      fds.clear();
      owner.clear();
      bool upFull = false;
      // A single stream holding more than kUpLimit bytes for its upstream stops all client reads,
      // so the client cannot queue without bound for a slow upstream.
      for (auto& s : streams_) upFull = upFull || s.toUp.size() > kUpLimit;
      short cev = 0;
      if (!upFull) cev |= POLLIN;
      if (outPending()) cev |= POLLOUT;
      fds.push_back({link_.fd(), cev, 0});
      owner.push_back(-1);
      for (int id = 0; id < 32; ++id) {
        auto& s = streams_[id];
        if (s.fd < 0) continue;
        short ev = 0;
        // A connecting stream waits only for POLLOUT; no stream is read while out_ holds kOutLimit
        // or more for the client.
        if (!s.connecting && out_.size() < kOutLimit) ev |= POLLIN;
        if (s.connecting || !s.toUp.empty()) ev |= POLLOUT;
        fds.push_back({s.fd, ev, 0});
        owner.push_back(id);
      }
      // SSL may hold decrypted bytes that poll cannot see on the socket; in that case poll only
      // checks without waiting, and the client is read anyway.
      int timeout = link_.Pending() && !upFull ? 0 : 1000;
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) return;
      const std::int64_t now = nowMs();
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) || (link_.Pending() && !upFull)) {
        last = now;
        if (!readClient()) return;
        if (!parse()) return;
      }
      if (outPending() && !flushClient()) return;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        auto& s = streams_[owner[i]];
        // A stream that was closed or reopened earlier in this round is skipped when its
        // descriptor no longer matches the polled one.
        if (s.fd != fds[i].fd || !fds[i].revents) continue;
        last = now;
        handleUpstream(owner[i], fds[i].revents);
      }
      if (outPending() && !flushClient()) return;
      if (now - last > kIdleMs) return;
    }
  }

 private:
  struct Stream {
    int fd = -1;
    bool udp = false;
    bool connecting = false;
    std::string dest;
    std::string toUp;
  };

  void trace(const std::string& json) {
    if (trace_ && trace_->enabled()) trace_->Line(json);
  }
  void traceFrame(const char* dir, int cmd, int id, std::size_t len) {
    if (!trace_ || !trace_->enabled()) return;
    trace(util::Json{{"conn", conn_}, {"dir", dir}, {"cmd", cmd}, {"id", id}, {"len", len}}.dump());
  }
  void traceEvent(const char* event, int id, const std::string& dest,
                  const std::string& detail = {}) {
    if (!trace_ || !trace_->enabled()) return;
    int open = 0;
    for (auto& s : streams_) open += s.fd >= 0;
    util::Json j{{"conn", conn_}, {"event", event}, {"id", id}, {"dest", dest}, {"streams", open}};
    if (!detail.empty()) j["detail"] = detail;
    trace(j.dump());
  }

  void send(int cmd, int id, std::string_view payload) {
    traceFrame("out", cmd, id, payload.size());
    putFrame(out_, cmd, id, payload);
  }

  bool readClient() {
    constexpr std::size_t kChunk = 65536;
    for (int i = 0; i < 64; ++i) {
      // Reads up to 64 chunks per call but stops once more than 262160 bytes are buffered, so that
      // parsing keeps up. A -1 means there is nothing more for now, while 0 (end) or -2 (error)
      // ends the session.
      long n = link_.Read(in_.Room(kChunk), kChunk);
      if (n == -1) return true;
      if (n <= 0) return false;
      in_.Commit(static_cast<std::size_t>(n));
      if (in_.size() > 4 * 65540) return true;
    }
    return true;
  }

  // Frames or sealed records wait for the client.
  bool outPending() const { return !out_.empty() || !cipher_.empty(); }

  // Writes what it can. Over TLS, frames are sealed a batch at a time into
  // cipher_, which goes out before the next batch is sealed.
  bool flushClient() {
    constexpr std::size_t kBatch = 256 * 1024;
    for (;;) {
      if (!cipher_.empty()) {
        // Sealed records go out first, and completely, before more frames are sealed, so records
        // leave in the order SSL produced them; after a partial send it returns and waits for
        // POLLOUT.
        ssize_t n = ::send(link_.fd(), cipher_.data(), cipher_.size(), MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        cipher_.Consume(static_cast<std::size_t>(n));
        if (!cipher_.empty()) return true;
      }
      if (out_.empty()) return true;
      // Over TLS each SSL_write seals at most 256 KiB into cipher_, which bounds how much
      // ciphertext waits at once; plain TCP writes out_ directly.
      long n = link_.Write(out_.data(), link_.ssl() ? std::min(out_.size(), kBatch) : out_.size());
      if (n == -1) return true;
      if (n < 0) return false;
      out_.Consume(static_cast<std::size_t>(n));
    }
  }

  // Handles every whole frame in in_; false ends the session.
  bool parse() {
    std::size_t pos = 0;
    // Frames are unmasked in place inside in_, and the payload views point into it, so in_ must
    // not grow while they are handled; only readClient grows it, and that happens outside parse.
    char* const base = in_.data();
    while (in_.size() - pos >= 4) {
      const auto* h = reinterpret_cast<const unsigned char*>(base + pos);
      const int cmd = h[0], id = h[1];
      const std::size_t len = std::size_t(h[2]) << 8 | h[3];
      // An incomplete frame stays in in_ for the next read; handled frames are dropped together at
      // the end.
      if (in_.size() - pos < 4 + len) break;
      char* const p = base + pos + 4;
      const std::string_view payload(p, len);
      pos += 4 + len;
      traceFrame("in", cmd, id, len);
      if (id == 100) continue;  // padding
      for (std::size_t i = 0; i < len && i < 1024; ++i) p[i] ^= static_cast<char>(h[3]);
      ++frames_;
      // CloseAfter counts every frame that is not padding, pings included; with a value of 3, the
      // third such frame ends the session before it is handled.
      if (opt_->CloseAfter > 0 && frames_ >= opt_->CloseAfter) {
        trace(util::Json{{"conn", conn_}, {"event", "fault-close"}}.dump());
        return false;
      }
      handleFrame(cmd, id, payload);
    }
    in_.Consume(pos);
    return true;
  }

  void handleFrame(int cmd, int id, std::string_view payload) {
    if (cmd == 5) {
      if (!opt_->NoPong) send(5, id, "");
      return;
    }
    if (id > 31) return;
    auto& s = streams_[id];
    switch (cmd) {
      case 1:
      case 6: open(id, cmd == 6, std::string(payload)); break;
      case 2:
        if (s.fd < 0) return;
        if (s.udp) {
          ::send(s.fd, payload.data(), payload.size(), MSG_NOSIGNAL);
        } else {
          // Straight to the upstream when nothing waits before it; what it
          // does not take (or a failure, seen again when polled) waits.
          std::size_t sent = 0;
          if (s.toUp.empty() && !s.connecting) {
            ssize_t n = ::send(s.fd, payload.data(), payload.size(), MSG_NOSIGNAL);
            if (n > 0) sent = static_cast<std::size_t>(n);
          }
          s.toUp.append(payload.substr(sent));
        }
        break;
      case 4:
        if (s.fd >= 0) traceEvent("close", id, s.dest);
        closeStream(s);
        break;
      default: break;
    }
  }

  void open(int id, bool udp, const std::string& dest) {
    auto& s = streams_[id];
    closeStream(s);
    if (opt_->NoAnswer) {
      traceEvent("ignored", id, dest);
      return;
    }
    // Refusals and socket errors are answered with the reason text as the open answer's payload;
    // an empty payload means the stream is open.
    auto route = RouteFor(*opt_, dest);
    if (auto* refusal = std::get_if<std::string>(&route)) {
      traceEvent("refused", id, dest);
      answer(id, *refusal);
      return;
    }
    auto& ss = std::get<UpstreamAddr>(route).addr;
    const socklen_t len = std::get<UpstreamAddr>(route).len;
    int fd =
        ::socket(ss.ss_family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      answer(id, errText(errno));
      return;
    }
    if (!udp) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    if (rc < 0 && errno != EINPROGRESS) {
      std::string e = errText(errno);
      ::close(fd);
      traceEvent("failed", id, dest, e);
      answer(id, e);
      return;
    }
    s.fd = fd;
    s.udp = udp;
    s.dest = dest;
    // A non-blocking TCP connect normally reports EINPROGRESS, and then the answer waits until
    // handleUpstream sees the connect finish; a UDP connect completes at once, so UDP streams are
    // answered here.
    s.connecting = rc < 0;
    if (!s.connecting) {
      traceEvent("open", id, dest);
      answer(id, "");
    }
  }

  void answer(int id, const std::string& reason) {
    send(1, id, reason);
    // Padding behind the answer, as the client pads: it must skip it.
    putFrame(out_, 0, 100, std::string(40, '\0'));
  }

  void handleUpstream(int id, short revents) {
    auto& s = streams_[id];
    if (s.connecting) {
      int err = 0;
      socklen_t l = sizeof err;
      ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &l);
      // SO_ERROR is checked on any event; with no error yet and no POLLOUT, the connect is still
      // in progress.
      if (err == 0 && !(revents & POLLOUT)) return;
      if (err) {
        traceEvent("failed", id, s.dest, errText(err));
        answer(id, errText(err));
        closeStream(s);
        return;
      }
      s.connecting = false;
      traceEvent("open", id, s.dest);
      answer(id, "");
      return;
    }
    // Queued bytes drain on POLLOUT; a hard write error sends command 103 with the error text and
    // closes the stream.
    if (revents & POLLOUT && !s.toUp.empty()) {
      ssize_t n = ::send(s.fd, s.toUp.data(), s.toUp.size(), MSG_NOSIGNAL);
      if (n > 0) {
        s.toUp.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        std::string e = errText(errno);
        traceEvent("write-failed", id, s.dest, e);
        send(103, id, e);
        closeStream(s);
        return;
      }
    }
    // Read straight into the client's queue, behind room for the header; a
    // full frame's worth suggests more is waiting, so read again (a few).
    for (int round = 0; round < 4 && revents & (POLLIN | POLLHUP | POLLERR); ++round) {
      constexpr std::size_t kMax = 65535;
      // The payload is received straight behind four reserved header bytes in out_ and then sealed
      // in place, so it is never copied.
      char* p = out_.Room(4 + kMax);
      ssize_t n = ::recv(s.fd, p + 4, kMax, 0);
      if (n > 0) {
        traceFrame("out", 2, id, static_cast<std::size_t>(n));
        sealFrame(p, 2, id, static_cast<std::size_t>(n));
        out_.Commit(4 + static_cast<std::size_t>(n));
        // Stops when a read comes back short, when the stream is UDP (one datagram per frame), or
        // when out_ has reached kOutLimit.
        if (static_cast<std::size_t>(n) < kMax || s.udp || out_.size() >= kOutLimit) break;
      } else if (n == 0 && !s.udp) {
        // The end of a TCP upstream is reported as command 102 with an empty payload; a read error
        // sends 102 with the error text instead.
        traceEvent("end", id, s.dest);
        send(102, id, "");
        closeStream(s);
        break;
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        std::string e = errText(errno);
        traceEvent("read-failed", id, s.dest, e);
        send(102, id, e);
        closeStream(s);
        break;
      } else {
        break;
      }
    }
  }

  void closeStream(Stream& s) {
    if (s.fd >= 0) ::close(s.fd);
    s = Stream{};
  }

  Link link_;
  std::shared_ptr<const TunnelOptions> opt_;
  std::shared_ptr<TunnelTrace> trace_;
  int conn_;
  ByteBuf in_, out_, cipher_;
  Stream streams_[32];
  int frames_ = 0;
};

}  // namespace

void RunSession(Link link, std::shared_ptr<const TunnelOptions> opt,
                std::shared_ptr<TunnelTrace> trace, int conn, std::string first) {
  // The session lives only for this call, and its destructor closes any upstreams still open; the
  // client descriptor and its SSL object stay with the caller, which frees them afterwards.
  Session(link, std::move(opt), std::move(trace), conn).Run(std::move(first));
}

}  // namespace refservice
