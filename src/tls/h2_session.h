// The nghttp2 side of an HTTP/2 client connection: the session with the
// client's settings, and the callbacks through which what the server sends
// fills each stream's response. No I/O: the connection feeds the session the
// bytes it reads and writes what the session produces, holding its lock
// around every call. Only the HTTP/2 transport and its tests include this.
#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/channel.h"
#include "tls/http.h"

namespace tlsconn {

struct H2Stream {
  explicit H2Stream(const boost::asio::any_io_executor& ex) : done(ex, 1) {}
  HttpResponse resp;
  std::size_t headerBytes = 0;
  std::string body;  // request body still to send
  std::size_t sent = 0;
  BodySink sink;  // where the response body goes, when not to resp.Body
  std::error_code ec;
  bool finished = false;
  core::Signal done;
};

class H2Session {
 public:
  explicit H2Session(TransportLimits limits) : limits_(limits) {}
  virtual ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

 protected:
  // Makes the client session and queues its settings: no server push, a
  // stream window of 4 MiB and a connection window of 16 MiB.
  std::error_code newSession();
  // A stream of streams_ has ended and left it (under the lock): one stream
  // fewer on the connection.
  virtual void releaseLocked() = 0;

  // The request body's source for nghttp2_submit_request (source.ptr: the
  // H2Stream).
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*);

  const TransportLimits limits_;
  nghttp2_session* session_ = nullptr;
  // Streams waiting for their answer, by stream id.
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  // Streams that ended since the connection last handed them out.
  std::vector<std::shared_ptr<H2Stream>> completed_;
  bool goaway_ = false;

 private:
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user);
  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user);
};

}  // namespace tlsconn
