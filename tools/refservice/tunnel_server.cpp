#include "tunnel_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "util/crypto.h"
#include "util/json_file.h"

namespace refservice {
namespace asio = boost::asio;

namespace {

// A session silent both ways this long is dropped.
constexpr int kIdleMs = 3600 * 1000;
// Per connection, before the head is complete.
constexpr int kHeadSeconds = 10;
constexpr std::size_t kMaxHead = 65536;
// Backpressure: stop reading upstreams while this much waits for the client,
// and stop reading the client while one stream has this much for its upstream.
constexpr std::size_t kOutLimit = 1 << 20;
constexpr std::size_t kUpLimit = 1 << 20;
constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
std::atomic<int> gConnIds{0};

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string errText(int e) { return std::strerror(e); }

// The byte stream under the session: TLS or plain, non-blocking once the
// session runs.
class Link {
 public:
  Link(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }
  // >0 bytes, 0 at the end, -1 would block, -2 error.
  long Read(void* p, std::size_t n) {
    if (ssl_) {
      ERR_clear_error();
      int r = SSL_read(ssl_, p, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      if (r > 0) return r;
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return -1;
      return e == SSL_ERROR_ZERO_RETURN ? 0 : -2;
    }
    ssize_t r = ::recv(fd_, p, n, 0);
    if (r >= 0) return r;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
  }
  long Write(const void* p, std::size_t n) {
    if (ssl_) {
      ERR_clear_error();
      int r = SSL_write(ssl_, p, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      if (r > 0) return r;
      int e = SSL_get_error(ssl_, r);
      return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? -1 : -2;
    }
    ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (r >= 0) return r;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
  }
  bool Pending() const { return ssl_ && SSL_pending(ssl_) > 0; }
  // Blocking mode: whole writes.
  bool WriteAll(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      long n = Write(s.data() + off, s.size() - off);
      if (n < 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// A byte queue with room at its end: frames are read into it and written out
// of it where they lie.
class ByteBuf {
 public:
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  char* data() { return buf_.get() + begin_; }
  // Room for n more bytes at the end, moving or growing the storage if needed.
  char* Room(std::size_t n) {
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

std::string pctDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) {
      return c >= '0' && c <= '9'   ? c - '0'
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                    : -1;
    };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

// The value of `name` in a query text "a=1&b=2", percent-decoded.
std::string queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    auto eq = part.find('=');
    if (part.substr(0, eq) == name)
      return eq == std::string_view::npos ? "" : pctDecode(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string headerValue(std::string_view head, std::string_view name) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    std::size_t start = pos + 2, end = head.find("\r\n", start);
    if (end == std::string_view::npos) break;
    std::string_view line = head.substr(start, end - start);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      return std::string(v);
    }
    pos = end;
  }
  return {};
}

std::string accept(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::uint8_t d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const std::uint8_t*>(in.data()), in.size(), d);
  return util::Base64Encode({d, sizeof d});
}

std::string plainAnswer(int status, const char* reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nServer: refservice\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// "ADDR:PORT" -> sockaddr; only literal addresses.
bool toSockaddr(const std::string& addr, sockaddr_storage& ss, socklen_t& len) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  unsigned p = static_cast<unsigned>(std::stoul(port));
  if (p == 0 || p > 65535) return false;
  std::memset(&ss, 0, sizeof ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(p));
    len = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(p));
    len = sizeof *v6;
    return true;
  }
  return false;
}

// A write-only BIO appending to a ByteBuf.
BIO_METHOD* queueBioMethod() {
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
    int flags = ::fcntl(link_.fd(), F_GETFL);
    ::fcntl(link_.fd(), F_SETFL, flags | O_NONBLOCK);
    if (link_.ssl()) {
      // Records are gathered and sent many at a time, not one send each: the
      // queue takes every record, so SSL_write seals the whole batch.
      BIO* bio = BIO_new(queueBioMethod());
      if (!bio) return;
      BIO_set_data(bio, &cipher_);
      BIO_set_init(bio, 1);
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
        if (!s.connecting && out_.size() < kOutLimit) ev |= POLLIN;
        if (s.connecting || !s.toUp.empty()) ev |= POLLOUT;
        fds.push_back({s.fd, ev, 0});
        owner.push_back(id);
      }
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
        ssize_t n = ::send(link_.fd(), cipher_.data(), cipher_.size(), MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        cipher_.Consume(static_cast<std::size_t>(n));
        if (!cipher_.empty()) return true;
      }
      if (out_.empty()) return true;
      long n = link_.Write(out_.data(), link_.ssl() ? std::min(out_.size(), kBatch) : out_.size());
      if (n == -1) return true;
      if (n < 0) return false;
      out_.Consume(static_cast<std::size_t>(n));
    }
  }

  // Handles every whole frame in in_; false ends the session.
  bool parse() {
    std::size_t pos = 0;
    char* const base = in_.data();
    while (in_.size() - pos >= 4) {
      const auto* h = reinterpret_cast<const unsigned char*>(base + pos);
      const int cmd = h[0], id = h[1];
      const std::size_t len = std::size_t(h[2]) << 8 | h[3];
      if (in_.size() - pos < 4 + len) break;
      char* const p = base + pos + 4;
      const std::string_view payload(p, len);
      pos += 4 + len;
      traceFrame("in", cmd, id, len);
      if (id == 100) continue;  // padding
      for (std::size_t i = 0; i < len && i < 1024; ++i) p[i] ^= static_cast<char>(h[3]);
      ++frames_;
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
    std::string target;
    if (opt_->Refuse.count(dest)) {
      traceEvent("refused", id, dest);
      answer(id, "refused by the reference server");
      return;
    }
    if (auto it = opt_->Map.find(dest); it != opt_->Map.end()) {
      target = it->second;
    } else {
      auto colon = dest.rfind(':');
      std::string host = colon == std::string::npos ? dest : dest.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
      if (opt_->AllowAddrs.count(host)) target = dest;
    }
    sockaddr_storage ss;
    socklen_t len = 0;
    if (target.empty() || !toSockaddr(target, ss, len)) {
      traceEvent("refused", id, dest);
      answer(id, "unknown destination " + dest);
      return;
    }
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
      char* p = out_.Room(4 + kMax);
      ssize_t n = ::recv(s.fd, p + 4, kMax, 0);
      if (n > 0) {
        traceFrame("out", 2, id, static_cast<std::size_t>(n));
        sealFrame(p, 2, id, static_cast<std::size_t>(n));
        out_.Commit(4 + static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < kMax || s.udp || out_.size() >= kOutLimit) break;
      } else if (n == 0 && !s.udp) {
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

// Reads the request head with blocking reads; the bytes after it stay in
// `rest`. Empty on failure.
std::string readHead(Link& link, std::string& rest) {
  std::string got;
  char buf[4096];
  while (got.size() < kMaxHead) {
    long n = link.Read(buf, sizeof buf);
    if (n <= 0) return {};
    got.append(buf, static_cast<std::size_t>(n));
    auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      rest = got.substr(end + 4);
      got.resize(end + 4);
      return got;
    }
  }
  return {};
}

// The first bytes of a connection: the HTTP/2 preface or not.
bool startsWithPreface(Link& link) {
  char buf[sizeof kPreface - 1];
  for (;;) {
    int n;
    if (link.ssl()) {
      n = SSL_peek(link.ssl(), buf, sizeof buf);
    } else {
      n = static_cast<int>(::recv(link.fd(), buf, sizeof buf, MSG_PEEK));
    }
    if (n <= 0) return false;
    std::string_view got(buf, static_cast<std::size_t>(n));
    std::string_view want(kPreface, got.size());
    if (got != want) return false;
    if (got.size() == sizeof buf) return true;
    if (!link.ssl()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Response loginResponse(const Request& req, const TunnelOptions& opt) {
  std::string_view target = req.target();
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  Response res;
  res.version(11);
  res.set(http::field::server, "refservice");
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (path != "/login") {
    res.result(http::status::not_found);
    res.body() = "not found";
  } else {
    const bool ok =
        opt.CheckAccount && opt.CheckAccount(queryValue(query, "id"), queryValue(query, "token"));
    res.result(http::status::ok);
    res.body() = ok ? "ok" : "账号或令牌无效";
  }
  res.prepare_payload();
  return res;
}

// The login probe, with a trace line saying whose and whether it passed.
Response tracedLogin(const Request& req, const TunnelOptions& opt, TunnelTrace* trace, int conn) {
  Response res = loginResponse(req, opt);
  if (trace && res.result() == http::status::ok) {
    std::string_view target = req.target();
    auto q = target.find('?');
    std::string_view query =
        q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    trace->Line(util::Json{{"conn", conn},
                           {"event", "login"},
                           {"id", queryValue(query, "id")},
                           {"ok", res.body() == "ok"}}
                    .dump());
  }
  return res;
}

void serveConnection(int fd, std::shared_ptr<const TlsContext> tls,
                     std::shared_ptr<const TunnelOptions> opt, std::shared_ptr<TunnelTrace> trace) {
  timeval tv{kHeadSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = nullptr;
  if (tls) {
    ssl = SSL_new(tls->get());
    if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  Link link(fd, ssl);
  bool alpnH2 = false;
  if (ssl) {
    const std::uint8_t* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    alpnH2 = len == 2 && std::memcmp(proto, "h2", 2) == 0;
  }
  const int conn = ++gConnIds;
  if (ssl && startsWithPreface(link)) {
    // HTTP/2 only for the login probe; strictly, only when ALPN chose it.
    if (alpnH2 || !opt->StrictAlpn) {
      auto handle = [opt, trace, conn](const Request& req) {
        return tracedLogin(req, *opt, trace.get(), conn);
      };
      ServeHttp2Over(ssl, handle);
    }
  } else {
    std::string rest;
    std::string head = readHead(link, rest);
    std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 == std::string_view::npos ? 0 : sp1 + 1);
    std::string_view target = sp1 == std::string_view::npos || sp2 == std::string_view::npos
                                  ? std::string_view{}
                                  : line.substr(sp1 + 1, sp2 - sp1 - 1);
    auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query =
        q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    if (head.empty()) {
      // nothing to answer
    } else if (path == "/v3/ws1") {
      const std::string id = queryValue(query, "id"), token = queryValue(query, "token");
      const std::string key = headerValue(head, "Sec-WebSocket-Key");
      const bool upgrade = headerValue(head, "Upgrade") == "websocket" && !key.empty();
      const bool ok = upgrade && opt->CheckAccount && opt->CheckAccount(id, token);
      if (trace) {
        trace->Line(
            util::Json{{"conn", conn}, {"event", ok ? "session" : "rejected"}, {"id", id}}.dump());
      }
      if (!ok) {
        link.WriteAll(plainAnswer(403, "Forbidden", "forbidden\n"));
      } else if (link.WriteAll("HTTP/1.1 101 Switching Protocols\r\nUpgrade: "
                               "websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " +
                               accept(key) + "\r\n\r\n")) {
        Session(link, opt, trace, conn).Run(std::move(rest));
        if (trace) trace->Line(util::Json{{"conn", conn}, {"event", "session-end"}}.dump());
      }
    } else if (path == "/login" && !(alpnH2 && opt->StrictAlpn)) {
      Request req;
      req.method_string("GET");
      req.target(target);
      Response res = tracedLogin(req, *opt, trace.get(), conn);
      std::string body = res.body();
      link.WriteAll(
          plainAnswer(res.result_int(), res.result_int() == 200 ? "OK" : "Not Found", body));
    } else if (path != "/login") {
      link.WriteAll(plainAnswer(404, "Not Found", "not found\n"));
    }
  }
  if (ssl) {
    ERR_clear_error();
    SSL_free(ssl);
  }
  ::close(fd);
}

}  // namespace

TunnelTrace::TunnelTrace(const std::string& path) {
  if (!path.empty()) fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}
TunnelTrace::~TunnelTrace() {
  if (fd_ >= 0) ::close(fd_);
}
void TunnelTrace::Line(const std::string& json) {
  if (fd_ < 0) return;
  std::string l = json + "\n";
  std::lock_guard lock(mu_);
  (void)!::write(fd_, l.data(), l.size());
}

bool ParseAccount(std::string_view text, std::string& id, std::string& token) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  id = std::string(text.substr(0, colon));
  token = std::string(text.substr(colon + 1));
  return true;
}

asio::awaitable<void> ServeTunnel(asio::ip::tcp::acceptor acceptor,
                                  std::shared_ptr<const TlsContext> tls,
                                  std::shared_ptr<const TunnelOptions> options) {
  auto trace = std::make_shared<TunnelTrace>(options->TracePath);
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    boost::system::error_code rec;
    int fd = sock.release(rec);
    if (rec) continue;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    try {
      std::thread(serveConnection, fd, tls, options, trace).detach();
    } catch (const std::system_error&) {
      ::close(fd);
    }
  }
}

}  // namespace refservice
