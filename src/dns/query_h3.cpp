// DNS over HTTPS over HTTP/3: one GET on a fresh QUIC connection.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>

#include "core/address.h"
#include "core/error.h"
#include "core/runtime.h"
#include "dialer/dialer.h"
#include "dns/message.h"
#include "dns/query.h"
#include "dns/url.h"
#include "util/crypto.h"

namespace dnsq {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Errors of the QUIC, HTTP/3 and TLS libraries, with their own texts.
enum class Lib { ngtcp2 = 1, nghttp3, gnutls, h3 };

// Error category for the QUIC, HTTP/3 and TLS failures. Each value packs the library in the top 8
// bits and the negated library code in the low 24 bits, so message() can call the matching
// strerror.
class H3Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "h3"; }
  std::string message(int ev) const override {
    // Unpacks what libError packed. For example, libError(Lib::ngtcp2, -203) stores (1 << 24) |
    // 203; here lib is 1 and code is -203, which is handed to ngtcp2_strerror.
    int lib = ev >> 24, code = -(ev & 0xffffff);
    switch (static_cast<Lib>(lib)) {
      case Lib::ngtcp2: return std::string("quic: ") + ngtcp2_strerror(code);
      case Lib::nghttp3: return std::string("http3: ") + nghttp3_strerror(code);
      case Lib::gnutls: return std::string("tls: ") + gnutls_strerror(code);
      // This module's own failures come from ownError(n), which stores n in the low bits. Here
      // -code gives n back, from 1 to 4.
      case Lib::h3:
        switch (-code) {
          case 1: return "tls: certificate verification failed";
          case 2: return "http3: the request was reset";
          case 3: return "quic: the peer closed the connection";
          case 4: return "quic: no usable address";
        }
    }
    // Reached for an unknown library tag or an own code outside 1 to 4.
    return "h3 error";
  }
};
// A function-local static, so every error_code of this file shares one category object and
// compares equal across calls.
const std::error_category& h3Category() {
  static const H3Category c;
  return c;
}
// Library codes are negative. Negating keeps the low 24 bits positive, and the library tag goes
// above them.
std::error_code libError(Lib lib, long code) {
  return {static_cast<int>((static_cast<int>(lib) << 24) | (static_cast<int>(-code) & 0xffffff)),
          h3Category()};
}
// Passes -n so that libError's negation stores n. For example, ownError(2) becomes (4 << 24) | 2,
// "http3: the request was reset".
std::error_code ownError(int n) { return libError(Lib::h3, -n); }

// QUIC timestamps in nanoseconds since the steady clock's epoch. Expiry() converts back on the
// same clock, so both agree.
ngtcp2_tstamp nowTs() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        core::SteadyClock::now().time_since_epoch())
                                        .count());
}

// Built once on first call from the system trust store, then shared by every query's TLS session.
gnutls_certificate_credentials_t systemCredentials() {
  static gnutls_certificate_credentials_t cred = [] {
    gnutls_certificate_credentials_t c = nullptr;
    gnutls_certificate_allocate_credentials(&c);
    gnutls_certificate_set_x509_system_trust(c);
    return c;
  }();
  return cred;
}

// One HTTP/3 GET over a new QUIC connection on a borrowed UDP socket. The caller calls Init once,
// then loops: Flush, wait for a datagram or Expiry(), feed it to OnPacket or OnExpiry, until
// Done(). Then it calls Close(). The TLS session, the QUIC connection and, after the handshake,
// the HTTP/3 connection are owned here. Library callbacks reach this object through the `this`
// pointer given as user data, so it must stay at one address while conn_ lives.
class H3Query {
 public:
  H3Query(asio::ip::udp::socket& sock, asio::ip::udp::endpoint remote, HttpsUrl url,
          std::string target)
      : sock_(sock), remote_(remote), url_(std::move(url)), target_(std::move(target)) {}
  // Frees the HTTP/3 layer first, then the QUIC connection that uses the session as its native
  // handle, then the session.
  ~H3Query() {
    if (h3_) nghttp3_conn_del(h3_);
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
  }

  // Sets up the TLS client session and creates the QUIC connection. No packet is sent until the
  // first Flush.
  std::error_code Init(const QueryTimes& times) {
    int rv = gnutls_init(&session_,
                         GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv != 0) return libError(Lib::gnutls, rv);
    // Only TLS 1.3, with a fixed set of ciphers and groups. QUIC carries only TLS 1.3 handshakes,
    // and compatibility mode is turned off.
    rv = gnutls_priority_set_direct(
        session_,
        "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
        "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
        "%DISABLE_TLS13_COMPAT_MODE",
        nullptr);
    if (rv != 0) return libError(Lib::gnutls, rv);
    // Installs ngtcp2's TLS hooks on the session. They find the connection through the conn_ref
    // set below.
    if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0)
      return libError(Lib::gnutls, -1);
    // conn_ is read at call time. It is still null here, but it is set by ngtcp2_conn_client_new
    // below, before any handshake data is processed.
    connRef_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
      return static_cast<H3Query*>(ref->user_data)->conn_;
    };
    connRef_.user_data = this;
    gnutls_session_set_ptr(session_, &connRef_);
    rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, systemCredentials());
    if (rv != 0) return libError(Lib::gnutls, rv);
    gnutls_datum_t alpn{const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("h3")),
                        2};
    // ALPN is mandatory, so a server that does not select "h3" fails the handshake.
    gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    // SNI carries only DNS names, so an IP literal host sends none.
    if (!core::IsIpLiteral(url_.host)) {
      gnutls_server_name_set(session_, GNUTLS_NAME_DNS, url_.host.data(), url_.host.size());
    }
    // Host name or IP address, checked against the certificate.
    gnutls_session_set_verify_cert(session_, url_.host.c_str(), 0);

    // Random destination and source connection IDs of fixed lengths.
    ngtcp2_cid dcid, scid;
    dcid.datalen = 18;
    scid.datalen = 17;
    gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);

    // Kept as a member so that OnPacket can rebuild the same local/remote path for every received
    // datagram.
    local_ = sock_.local_endpoint();
    ngtcp2_path path{
        {const_cast<sockaddr*>(local_.data()), static_cast<ngtcp2_socklen>(local_.size())},
        {const_cast<sockaddr*>(remote_.data()), static_cast<ngtcp2_socklen>(remote_.size())},
        nullptr};

    // The cryptographic callbacks are ngtcp2's stock GnuTLS helpers. The lambdas below connect
    // stream events to the HTTP/3 layer and to this object's flags.
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
      gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
    };
    // Each new connection ID and its stateless reset token are random. A random source failure
    // fails the callback.
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                  void*) {
      if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      cid->datalen = cidlen;
      if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* user) {
      static_cast<H3Query*>(user)->handshakeDone_ = true;
      return 0;
    };
    // Stream data that arrives before startRequest has created h3_ is dropped without being passed
    // on.
    cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t,
                             const uint8_t* data, size_t len, void* user, void*) {
      auto* q = static_cast<H3Query*>(user);
      if (!q->h3_) return 0;
      // A negative result is an HTTP/3 error. It is saved in h3Error_ so that failure() reports it
      // instead of ngtcp2's generic callback failure.
      auto consumed =
          nghttp3_conn_read_stream(q->h3_, sid, data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
      if (consumed < 0) {
        q->h3Error_ = static_cast<int>(consumed);
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      // Returns the consumed bytes as flow-control credit. Body bytes are credited later, in
      // recv_data and deferred_consume.
      ngtcp2_conn_extend_max_stream_offset(q->conn_, sid, static_cast<uint64_t>(consumed));
      ngtcp2_conn_extend_max_offset(q->conn_, static_cast<uint64_t>(consumed));
      return 0;
    };
    // Lets nghttp3 release request bytes the server has acknowledged.
    cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t sid, uint64_t, uint64_t datalen,
                                     void* user, void*) {
      auto* q = static_cast<H3Query*>(user);
      if (q->h3_ && nghttp3_conn_add_ack_offset(q->h3_, sid, datalen) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
      return 0;
    };
    // A close without an application code is treated as no error. A stream nghttp3 does not know
    // is ignored.
    cb.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t code, void* user,
                         void*) {
      auto* q = static_cast<H3Query*>(user);
      if (!q->h3_) return 0;
      if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
      int rv = nghttp3_conn_close_stream(q->h3_, sid, code);
      if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
      return 0;
    };
    // A reset on the request stream marks the query reset. Done() then ends the loop, and
    // h3Exchange reports ownError(2).
    cb.stream_reset = [](ngtcp2_conn*, int64_t sid, uint64_t, uint64_t, void* user, void*) {
      auto* q = static_cast<H3Query*>(user);
      if (sid == q->streamId_) q->reset_ = true;
      if (q->h3_) nghttp3_conn_shutdown_stream_read(q->h3_, sid);
      return 0;
    };
    cb.stream_stop_sending = [](ngtcp2_conn*, int64_t sid, uint64_t, void* user, void*) {
      auto* q = static_cast<H3Query*>(user);
      if (q->h3_) nghttp3_conn_shutdown_stream_read(q->h3_, sid);
      return 0;
    };
    // Resumes a stream that Flush marked blocked after the server raised its window.
    cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t sid, uint64_t, void* user, void*) {
      auto* q = static_cast<H3Query*>(user);
      if (q->h3_ && nghttp3_conn_unblock_stream(q->h3_, sid) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
      return 0;
    };

    // The handshake must finish within QueryTimeout. For example, 3 s becomes 3,000,000,000 ns.
    // Windows start at 4096 bytes and may not grow beyond that.
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = nowTs();
    settings.handshake_timeout = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(times.QueryTimeout).count());
    settings.max_window = kWindow;
    settings.max_stream_window = kWindow;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = kWindow;
    params.initial_max_stream_data_bidi_remote = kWindow;
    params.initial_max_stream_data_uni = kWindow;
    params.initial_max_data = kWindow;
    // The server may open no bidirectional streams, but it may open three unidirectional ones.
    params.initial_max_streams_bidi = 0;
    params.initial_max_streams_uni = 3;
    params.max_idle_timeout = 60 * NGTCP2_SECONDS;
    params.max_datagram_frame_size = 65535;

    // `this` becomes the user data that every QUIC callback casts back to H3Query.
    rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                &params, nullptr, this);
    if (rv != 0) return libError(Lib::ngtcp2, rv);
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    return {};
  }

  // Sends what the connection has to send.
  std::error_code Flush() {
    // The request starts on the first Flush after the handshake completes. Before that, only
    // handshake packets go out.
    if (handshakeDone_ && !h3_) {
      if (auto ec = startRequest()) return ec;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    uint8_t buf[1452];
    // Each pass builds at most one packet. The loop ends when ngtcp2 has nothing more to write.
    for (;;) {
      int64_t sid = -1;
      int fin = 0;
      nghttp3_vec vec[16];
      nghttp3_ssize veccnt = 0;
      // nghttp3 is asked for stream data only while connection-level credit remains. Otherwise sid
      // stays -1, and only non-stream frames are written.
      if (h3_ && ngtcp2_conn_get_max_data_left(conn_)) {
        veccnt = nghttp3_conn_writev_stream(h3_, &sid, &fin, vec, 16);
        if (veccnt < 0) return libError(Lib::nghttp3, veccnt);
      }
      ngtcp2_ssize ndatalen = -1;
      // The MORE flag lets ngtcp2 answer WRITE_MORE and keep filling the same packet with further
      // stream data. FIN ends the stream when nghttp3 says so.
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
      auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, sizeof buf, &ndatalen, flags,
                                         sid, reinterpret_cast<const ngtcp2_vec*>(vec),
                                         static_cast<size_t>(veccnt), nowTs());
      if (n < 0) {
        // The stream has no credit left. nghttp3 holds it until extend_max_stream_data unblocks
        // it.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          nghttp3_conn_block_stream(h3_, sid);
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
          nghttp3_conn_shutdown_stream_write(h3_, sid);
          continue;
        }
        // The stream data went into a packet that is still open. The bytes are recorded as
        // written, and the loop adds more data to that packet.
        if (n == NGTCP2_ERR_WRITE_MORE) {
          if (nghttp3_conn_add_write_offset(h3_, sid, static_cast<size_t>(ndatalen)) != 0) {
            return libError(Lib::nghttp3, -1);
          }
          continue;
        }
        return libError(Lib::ngtcp2, n);
      }
      // ndatalen counts the stream bytes placed in the packet just built. nghttp3 must learn of
      // them, or it would offer them again.
      if (ndatalen >= 0 && h3_ &&
          nghttp3_conn_add_write_offset(h3_, sid, static_cast<size_t>(ndatalen)) != 0) {
        return libError(Lib::nghttp3, -1);
      }
      // Zero bytes means nothing is left to send for now.
      if (n == 0) return {};
      boost::system::error_code ec;
      // Sent synchronously, so each datagram is out before the next one is built in the same
      // buffer.
      sock_.send_to(asio::buffer(buf, static_cast<size_t>(n)), remote_, 0, ec);
      if (ec) return ec;
    }
  }

  // Errors go through failure(), so a rejected certificate or a closing peer get their own texts.
  std::error_code OnPacket(const uint8_t* data, size_t n) {
    ngtcp2_path path{
        {const_cast<sockaddr*>(local_.data()), static_cast<ngtcp2_socklen>(local_.size())},
        {const_cast<sockaddr*>(remote_.data()), static_cast<ngtcp2_socklen>(remote_.size())},
        nullptr};
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, n, nowTs());
    if (rv != 0) return failure(rv);
    return {};
  }

  std::error_code OnExpiry() {
    int rv = ngtcp2_conn_handle_expiry(conn_, nowTs());
    if (rv != 0) return failure(rv);
    return {};
  }

  // The QUIC timer in the same nanosecond clock as nowTs. For example, a timestamp 250 ms after
  // now maps back to the time point 250 ms from now. UINT64_MAX means no timer is set.
  core::Deadline Expiry() const {
    auto ts = ngtcp2_conn_get_expiry(conn_);
    if (ts == UINT64_MAX) return core::Deadline::max();
    return core::Deadline(
        std::chrono::duration_cast<core::SteadyClock::duration>(std::chrono::nanoseconds(ts)));
  }

  // Ends the connection with application error 0 and an empty reason.
  void Close() {
    // A connection that is already closing or draining must not send another close.
    if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) ||
        ngtcp2_conn_is_in_draining_period(conn_))
      return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    uint8_t buf[1452];
    auto n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &ccerr, nowTs());
    if (n > 0) {
      boost::system::error_code ec;
      sock_.send_to(asio::buffer(buf, static_cast<size_t>(n)), remote_, 0, ec);
    }
  }

  // The loop ends once the response stream has ended or been reset.
  bool Done() const { return ended_ || reset_; }
  bool WasReset() const { return reset_; }
  const std::string& Body() const { return body_; }

 private:
  static constexpr uint64_t kWindow = 4096;

  // Chooses the most telling error, in order: an HTTP/3 error saved by a callback; a certificate
  // check that failed before the handshake; a peer that closed the connection; and last, the raw
  // QUIC code.
  std::error_code failure(int rv) {
    if (h3Error_ != 0) return libError(Lib::nghttp3, h3Error_);
    if (session_ && !handshakeDone_ && gnutls_session_get_verify_cert_status(session_) != 0)
      return ownError(1);
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) return ownError(3);
    return libError(Lib::ngtcp2, rv);
  }

  // Creates the HTTP/3 client, opens its control stream and QPACK encoder and decoder streams,
  // then opens one bidirectional stream and submits the GET on it with no body.
  std::error_code startRequest() {
    nghttp3_callbacks cb{};
    // Only the request stream's data forms the body. Data on every stream is credited back to the
    // QUIC windows.
    cb.recv_data = [](nghttp3_conn*, int64_t sid, const uint8_t* data, size_t len, void* user,
                      void*) {
      auto* q = static_cast<H3Query*>(user);
      if (sid == q->streamId_) q->body_.append(reinterpret_cast<const char*>(data), len);
      ngtcp2_conn_extend_max_stream_offset(q->conn_, sid, len);
      ngtcp2_conn_extend_max_offset(q->conn_, len);
      return 0;
    };
    cb.deferred_consume = [](nghttp3_conn*, int64_t sid, size_t consumed, void* user, void*) {
      auto* q = static_cast<H3Query*>(user);
      ngtcp2_conn_extend_max_stream_offset(q->conn_, sid, consumed);
      ngtcp2_conn_extend_max_offset(q->conn_, consumed);
      return 0;
    };
    cb.end_stream = [](nghttp3_conn*, int64_t sid, void* user, void*) {
      auto* q = static_cast<H3Query*>(user);
      if (sid == q->streamId_) q->ended_ = true;
      return 0;
    };
    // A stream that closes with an error code before its end was seen counts as reset.
    cb.stream_close = [](nghttp3_conn*, int64_t sid, uint64_t code, void* user, void*) {
      auto* q = static_cast<H3Query*>(user);
      if (sid == q->streamId_ && !q->ended_ && code != NGHTTP3_H3_NO_ERROR) q->reset_ = true;
      return 0;
    };
    cb.reset_stream = [](nghttp3_conn*, int64_t sid, uint64_t, void* user, void*) {
      auto* q = static_cast<H3Query*>(user);
      if (sid == q->streamId_) q->reset_ = true;
      return 0;
    };
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    int rv = nghttp3_conn_client_new(&h3_, &cb, &settings, nghttp3_mem_default(), this);
    if (rv != 0) return libError(Lib::nghttp3, rv);
    // The three unidirectional streams are opened in order and bound to nghttp3.
    // initial_max_streams_uni does not limit them, because it governs the server's streams.
    int64_t ctrl, enc, dec;
    if ((rv = ngtcp2_conn_open_uni_stream(conn_, &ctrl, nullptr)) != 0)
      return libError(Lib::ngtcp2, rv);
    if ((rv = nghttp3_conn_bind_control_stream(h3_, ctrl)) != 0) return libError(Lib::nghttp3, rv);
    if ((rv = ngtcp2_conn_open_uni_stream(conn_, &enc, nullptr)) != 0)
      return libError(Lib::ngtcp2, rv);
    if ((rv = ngtcp2_conn_open_uni_stream(conn_, &dec, nullptr)) != 0)
      return libError(Lib::ngtcp2, rv);
    if ((rv = nghttp3_conn_bind_qpack_streams(h3_, enc, dec)) != 0)
      return libError(Lib::nghttp3, rv);
    if ((rv = ngtcp2_conn_open_bidi_stream(conn_, &streamId_, nullptr)) != 0)
      return libError(Lib::ngtcp2, rv);
    std::string authority = url_.Authority();
    // The pair points into the strings without copying, so each string must outlive the submit
    // call.
    auto nv = [](const char* n, const std::string& v) {
      return nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), std::strlen(n),
                        v.size(), NGHTTP3_NV_FLAG_NONE};
    };
    static const std::string get = "GET", https = "https", accept = "application/dns-message";
    nghttp3_nv headers[] = {nv(":method", get), nv(":scheme", https), nv(":authority", authority),
                            nv(":path", target_), nv("accept", accept)};
    // Null data reader: the request has headers only, and the stream ends after them.
    rv = nghttp3_conn_submit_request(h3_, streamId_, headers, std::size(headers), nullptr, nullptr);
    if (rv != 0) return libError(Lib::nghttp3, rv);
    return {};
  }

  asio::ip::udp::socket& sock_;
  asio::ip::udp::endpoint remote_, local_;
  HttpsUrl url_;
  std::string target_;
  gnutls_session_t session_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  ngtcp2_crypto_conn_ref connRef_{};
  bool handshakeDone_ = false;
  bool ended_ = false;
  bool reset_ = false;
  int h3Error_ = 0;
  int64_t streamId_ = -1;
  std::string body_;
};

// Performs one DoH GET over HTTP/3. It builds the question, resolves the host to an IPv4 address,
// then drives H3Query until the response ends or the deadline, a cancellation or an error stops
// it. At the end it parses the body.
asio::awaitable<QueryResult> h3Exchange(core::ContextPtr ctx, std::string url, std::string name,
                                        std::uint16_t type, QueryTimes times) {
  std::vector<std::uint8_t> question;
  if (auto ec = BuildQuestion(name, type, RandomId(), question)) co_return QueryResult{ec, {}};
  HttpsUrl u;
  if (!ParseHttpsUrl(url, u)) co_return QueryResult{core::Errc::bad_address, {}};
  // The GET target is the URL's path followed by "?dns=" and the unpadded base64url question.
  std::string target = u.path + "?dns=" + Base64UrlNoPad(question);

  core::Deadline deadline = core::SteadyClock::now() + times.QueryTimeout;
  // The deadline is the earlier of now plus QueryTimeout and the context's own deadline.
  if (auto cd = ctx->GetDeadline(); cd != core::kNoDeadline && cd < deadline) deadline = cd;

  auto ex = co_await asio::this_coro::executor;
  // The socket is IPv4, so only an IPv4 address can be dialled below.
  auto [sec, sock] = dialer::GetPacketConnV4(ex);
  if (sec) co_return QueryResult{sec, {}};
  // The first IPv4 address of the host (the socket is IPv4), by the lookup
  // every dial of the client uses.
  // ParseHttpsUrl has checked the port: digits, at most 65535.
  const auto port = static_cast<std::uint16_t>(std::stoul(u.port));
  // Any lookup error is reported as ownError(4), "no usable address", and the lookup's own error
  // is not kept.
  auto [rerr, ips] = co_await dialer::LookupHost(ctx, u.host, deadline);
  if (rerr) co_return QueryResult{ownError(4), {}};
  // IPv4-mapped IPv6 addresses count as IPv4 after unmapping.
  auto v4 = std::find_if(ips.begin(), ips.end(),
                         [](const asio::ip::address& ip) { return core::Unmapped(ip).is_v4(); });
  if (v4 == ips.end()) co_return QueryResult{ownError(4), {}};
  asio::ip::udp::endpoint remote(core::Unmapped(*v4), port);

  H3Query q(sock, remote, u, target);
  if (auto ec = q.Init(times)) co_return QueryResult{ec, {}};

  // Held by shared_ptr so the cancel hook can keep the timer alive. The hook posts to this
  // coroutine's strand executor, so the timer is touched only there.
  auto timer = std::make_shared<asio::steady_timer>(ex);
  auto reg = ctx->OnCancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  const auto token = asio::as_tuple(asio::use_awaitable);
  std::vector<std::uint8_t> buf(65536);
  std::error_code failure;
  for (;;) {
    // Flush runs before every wait, so the first pass sends the Initial packet. Later passes send
    // whatever a packet or an expiry produced.
    if ((failure = q.Flush())) break;
    if (q.Done()) break;
    if (auto cerr = ctx->Err()) {
      failure = cerr;
      break;
    }
    auto now = core::SteadyClock::now();
    if (now >= deadline) {
      failure = core::Errc::timeout;
      break;
    }
    // Wakes at whichever comes first, the query deadline or the next QUIC timer.
    timer->expires_at(std::min(deadline, q.Expiry()));
    asio::ip::udp::endpoint from;
    auto result = co_await (sock.async_receive_from(asio::buffer(buf), from, token) ||
                            timer->async_wait(token));
    // The timer fired or was cancelled. The context and the deadline are checked first; otherwise
    // this was a QUIC timer, and the loop handles it.
    if (result.index() == 1) {
      if (auto cerr = ctx->Err()) {
        failure = cerr;
        break;
      }
      if (core::SteadyClock::now() >= deadline) {
        failure = core::Errc::timeout;
        break;
      }
      if ((failure = q.OnExpiry())) break;
      continue;
    }
    auto [rec, n] = std::get<0>(result);
    if (rec) {
      failure = rec;
      break;
    }
    // Datagrams from any other endpoint are ignored.
    if (from != remote) continue;
    if ((failure = q.OnPacket(buf.data(), n))) break;
  }
  // Sends a connection close when the connection is still open. This happens on success and on
  // failure alike.
  q.Close();
  boost::system::error_code ignored;
  sock.close(ignored);
  if (failure) co_return QueryResult{failure, {}};
  // A reset stream may still have left a partial body, which is not parsed.
  if (q.WasReset()) co_return QueryResult{ownError(2), {}};
  QueryResult r;
  const auto& body = q.Body();
  r.ec =
      AnswerTexts(reinterpret_cast<const std::uint8_t*>(body.data()), body.size(), type, r.answers);
  co_return r;
}

}  // namespace

// Runs the exchange on its own strand so the receive, the timer and the posted cancel never run at
// once.
asio::awaitable<QueryResult> QueryByH3(core::ContextPtr ctx, std::string url, std::string name,
                                       std::uint16_t type, QueryTimes times) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(ex),
                                    h3Exchange(ctx, std::move(url), std::move(name), type, times),
                                    asio::use_awaitable);
}

}  // namespace dnsq
