// Any bytes a server may send to the HTTP/2 transport, in pieces of any size,
// into a client session set up as the transport sets it up, with a GET whose
// body is kept and a POST whose large body is sent as the server's windows
// allow and whose answer goes to a sink. Every stream ends once, with a
// final status when it ends without error, and no header list or body
// passes its limit.
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tls/h2_session.h"

namespace {

class Session final : public tlsconn::H2Session {
 public:
  explicit Session(tlsconn::TransportLimits limits) : H2Session(limits) {}

  bool Start() { return !newSession(); }

  // As the transport submits a request.
  std::shared_ptr<tlsconn::H2Stream> Submit(const std::string& method, std::string body,
                                            tlsconn::BodySink sink) {
    static boost::asio::io_context io;
    auto st = std::make_shared<tlsconn::H2Stream>(io.get_executor());
    st->body = std::move(body);
    st->sink = std::move(sink);
    const std::string scheme = "https", authority = "api.example:8443", path = "/cdn.php?v=1";
    const std::string length = std::to_string(st->body.size());
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", scheme}, {":authority", authority}, {":path", path}};
    if (!st->body.empty()) fields.emplace_back("content-length", length);
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()),
                     k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider prd{};
    prd.source.ptr = st.get();
    prd.read_callback = readBody;
    std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                             st->body.empty() ? nullptr : &prd, st.get());
    if (id < 0) std::abort();
    streams_[id] = st;
    return st;
  }

  // What the transport writes after each read; false when the session fails.
  bool Flush() {
    for (;;) {
      const uint8_t* out = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &out);
      if (n < 0) return false;
      if (n == 0) return true;
    }
  }
  bool Recv(const std::uint8_t* p, std::size_t n) {
    return nghttp2_session_mem_recv(session_, p, n) >= 0;
  }
  bool Wants() {
    return nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_);
  }

  const std::vector<std::shared_ptr<tlsconn::H2Stream>>& Completed() const { return completed_; }
  bool Open(const tlsconn::H2Stream* st) const {
    for (const auto& [id, s] : streams_)
      if (s.get() == st) return true;
    return false;
  }
  int released = 0;

 private:
  void releaseLocked() override { ++released; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte: bit 0 tight limits, bit 1 a sink that fails after 100
  // bytes, bits 4-7 how the bytes are cut.
  const std::uint8_t opt = data[0];
  const std::size_t sent = size;
  ++data;
  --size;
  tlsconn::TransportLimits limits;
  if ((opt & 1) != 0) {
    limits.MaxBody = 64;
    limits.MaxHeader = 256;
  } else {
    limits.MaxBody = 1 << 20;  // the transport's own is 64 MiB; the same code with less memory
  }
  Session s(limits);
  if (!s.Start()) std::abort();
  auto get = s.Submit("GET", {}, {});
  std::size_t sunk = 0;
  const bool failing = (opt & 2) != 0;
  auto post = s.Submit("POST", std::string(100000, 'x'),
                       [&sunk, failing](int, std::string_view piece) -> std::error_code {
                         sunk += piece.size();
                         if (failing && sunk > 100)
                           return std::make_error_code(std::errc::no_buffer_space);
                         return {};
                       });
  if (!s.Flush()) std::abort();
  std::minstd_rand rng(opt | 1u);
  const std::size_t maxRead = (opt >> 4) == 0 ? size + 1 : (opt >> 4);
  while (size > 0) {
    std::size_t n = std::min<std::size_t>(size, 1 + rng() % maxRead);
    bool ok = s.Recv(data, n);
    data += n;
    size -= n;
    if (!ok || !s.Flush() || !s.Wants()) break;
  }

  // Each stream either waits or has ended exactly once.
  if (s.released != static_cast<int>(s.Completed().size())) std::abort();
  for (const auto* st : {get.get(), post.get()}) {
    int ended = 0;
    for (const auto& c : s.Completed()) ended += c.get() == st ? 1 : 0;
    if (ended > 1 || (ended == 1) == s.Open(st) || st->finished != (ended == 1)) std::abort();
    if (ended == 1 && !st->ec && st->resp.StatusCode < 200) std::abort();
    // A header past the limit is never kept.
    std::size_t kept = 0;
    for (const auto& [k, v] : st->resp.Headers) kept += k.size() + v.size() + 32;
    if (kept > limits.MaxHeader) std::abort();
  }
  if (get->resp.Body.size() > limits.MaxBody || !post->resp.Body.empty()) std::abort();
  if (sunk > sent) std::abort();
  return 0;
}
