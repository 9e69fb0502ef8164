/*
 * Wraps an nghttp2 client session around H2Session. newSession registers static callbacks that
 * receive this as user data and sends the initial settings. Each callback looks up its stream by
 * id in streams_ and fills that stream's response. A stream that ends, by error or close, is
 * erased from streams_, added to completed_, and followed by a releaseLocked call. readBody feeds
 * a request body out of its H2Stream.
 */
#include "tls/h2_session.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "tls/error.h"

namespace tlsconn {
namespace {

constexpr std::uint32_t kStreamWindow = 4 * 1024 * 1024;
constexpr std::int32_t kConnWindow = 16 * 1024 * 1024;

}  // namespace

H2Session::~H2Session() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

std::error_code H2Session::newSession() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return Errc::engine;
  nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrame);
  int rv = nghttp2_session_client_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return Errc::engine;
  // Server push is turned off, and each stream's receive window is raised to 4 MiB.
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
  // Stream id 0 sets the connection-wide receive window to 16 MiB.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  return {};
}

int H2Session::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                        size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                        void* user) {
  auto* self = static_cast<H2Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end()) return 0;
  // A header list past the limit resets the stream (nghttp2 answers the
  // callback failure with RST_STREAM).
  it->second->headerBytes += namelen + valuelen + 32;
  if (it->second->headerBytes > self->limits_.MaxHeader)
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    // Only exactly three digits give a status, and anything else gives 0. Example: "204" gives
    // 204, while "20x" or "2040" give 0.
    int status = v.size() == 3 && std::all_of(v.begin(), v.end(),
                                              [](unsigned char c) { return std::isdigit(c); })
                     ? std::atoi(v.c_str())
                     : 0;
    // Informational answers precede the real one.
    it->second->resp.StatusCode = status;
    // A 1xx answer drops its headers, so only the final answer's headers remain.
    if (status >= 100 && status < 200) it->second->resp.Headers.clear();
  } else {
    it->second->resp.Headers.emplace_back(std::move(n), std::move(v));
  }
  return 0;
}

int H2Session::onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                      void* user) {
  auto* self = static_cast<H2Session*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  auto st = it->second;
  std::error_code ec;
  if (st->sink) {
    ec = st->sink(st->resp.StatusCode, std::string_view(reinterpret_cast<const char*>(data), len));
  } else if (st->resp.Body.size() + len > self->limits_.MaxBody) {
    ec = Errc::body_too_large;
  }
  if (ec) {
    // The caller gets the error now, the server a reset.
    self->streams_.erase(it);
    st->finished = true;
    st->ec = ec;
    st->resp = HttpResponse{};
    self->completed_.push_back(st);
    self->releaseLocked();
    nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    return 0;
  }
  if (!st->sink) st->resp.Body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int H2Session::onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
  auto* self = static_cast<H2Session*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  auto st = it->second;
  self->streams_.erase(it);
  if (!st->finished) {
    st->finished = true;
    if (code != NGHTTP2_NO_ERROR) {
      // A refused stream becomes going_away; any other error code becomes stream_reset.
      st->ec = code == NGHTTP2_REFUSED_STREAM ? std::error_code(Errc::going_away)
                                              : std::error_code(Errc::stream_reset);
    } else if (st->resp.StatusCode < 200) {
      st->ec = Errc::protocol;
    }
    self->completed_.push_back(st);
    self->releaseLocked();
  }
  return 0;
}

int H2Session::onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Session*>(user);
  // Set once a GOAWAY arrives; nothing here clears it.
  if (frame->hd.type == NGHTTP2_GOAWAY) self->goaway_ = true;
  return 0;
}

ssize_t H2Session::readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
  auto* st = static_cast<H2Stream*>(source->ptr);
  // Copies the next unsent part of the body. Example: for a 40000-byte body with length 16384, the
  // calls return 16384, 16384, then 7232 with EOF. An empty body ends on its first call.
  std::size_t n = std::min(length, st->body.size() - st->sent);
  std::copy_n(st->body.data() + st->sent, n, buf);
  st->sent += n;
  if (st->sent == st->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace tlsconn
