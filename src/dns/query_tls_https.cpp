// DNS over TLS and DNS over HTTPS (HTTP/1.1).
#include <algorithm>

#include <boost/asio/buffer.hpp>

#include "core/error.h"
#include "dialer/dialer.h"
#include "dns/message.h"
#include "dns/query.h"
#include "dns/url.h"
#include "tls/http.h"
#include "tls/methods.h"

namespace dnsq {
namespace asio = boost::asio;

namespace {

// A child context that ends after QueryTimeout or when ctx ends, whichever is first.
core::ContextPtr queryContext(const core::ContextPtr& ctx, const QueryTimes& t) {
  return core::Context::WithTimeout(ctx, t.QueryTimeout);
}

// The shared HTTPS client: connections bound to the local source address,
// keep-alive probes off, HTTP/1.1 over TLS, idle ones kept 20 seconds.
tlsconn::HttpTransport& httpsClient() {
  static auto t = tlsconn::NewHttp1Transport(tlsconn::AddressDial(tlsconn::DefaultMethods()));
  return *t;
}

}  // namespace

// Sends one DoT question: TCP dial, TLS handshake, then a length-prefixed question. Reads framed
// replies until one carries the question's identifier.
asio::awaitable<QueryResult> QueryByTls(core::ContextPtr ctx, std::string server, std::string name,
                                        std::uint16_t type, QueryTimes times) {
  std::uint16_t id = RandomId();
  std::vector<std::uint8_t> question;
  if (auto ec = BuildQuestion(name, type, id, question)) co_return QueryResult{ec, {}};
  std::string host, port;
  if (auto ec = dialer::SplitHostPort(server, host, port)) co_return QueryResult{ec, {}};
  auto qctx = queryContext(ctx, times);

  auto [dec, raw] = co_await dialer::DialTcpByAddr(qctx, server, times.QueryTimeout);
  if (dec) co_return QueryResult{dec, {}};
  auto [hec, handshaken] =
      co_await tlsconn::DefaultMethods().tlsHandshake(qctx, raw, host, true, true);
  if (hec) co_return QueryResult{hec, {}};
  // A named copy: lambdas may not capture structured bindings (clang 14).
  core::ConnPtr conn = handshaken;
  // The connection's deadline is the query context's, so a stalled read ends at QueryTimeout. A
  // cancellation closes the connection to break a pending read.
  conn->SetDeadline(qctx->GetDeadline());
  auto reg = qctx->OnCancel([conn] { conn->Close(); });

  // A two-byte big-endian length prefix. For example, a 300-byte question gives 0x01, 0x2C.
  std::vector<std::uint8_t> framed(2 + question.size());
  framed[0] = static_cast<std::uint8_t>(question.size() >> 8);
  framed[1] = static_cast<std::uint8_t>(question.size());
  std::copy(question.begin(), question.end(), framed.begin() + 2);
  QueryResult r;
  auto w = co_await conn->Write(asio::buffer(framed));
  if (w.ec) {
    r.ec = w.ec;
  } else {
    for (;;) {
      std::uint8_t len[2];
      if ((r.ec = co_await core::ReadFull(*conn, asio::buffer(len)))) break;
      std::vector<std::uint8_t> reply((len[0] << 8) | len[1]);
      if ((r.ec = co_await core::ReadFull(*conn, asio::buffer(reply)))) break;
      // Replies carrying another identifier are skipped. The loop reads the next framed message,
      // until the deadline closes the connection.
      if (MessageId(reply.data(), reply.size()) != id) continue;
      r.ec = AnswerTexts(reply.data(), reply.size(), type, r.answers);
      break;
    }
  }
  conn->Close();
  // A read or write that failed because of ctx's end reports ctx's error. One that failed because
  // only the query context ended reports timeout.
  if (r.ec) {
    // A connection closed by the deadline or a cancellation reports that.
    if (auto cerr = ctx->Err()) {
      r.ec = cerr;
    } else if (qctx->Err()) {
      r.ec = core::Errc::timeout;
    }
    r.answers.clear();
  }
  co_return r;
}

// Sends one DoH GET through the shared HTTP/1.1 client. The whole round trip is bounded by the
// query context.
asio::awaitable<QueryResult> QueryByHttps(core::ContextPtr ctx, std::string url, std::string name,
                                          std::uint16_t type, QueryTimes times) {
  std::vector<std::uint8_t> question;
  if (auto ec = BuildQuestion(name, type, RandomId(), question)) co_return QueryResult{ec, {}};
  HttpsUrl u;
  if (!ParseHttpsUrl(url, u)) co_return QueryResult{core::Errc::bad_address, {}};
  auto qctx = queryContext(ctx, times);
  tlsconn::HttpRequest req;
  req.Method = "GET";
  // The question is appended as "?dns=" and the unpadded base64url message.
  req.Url = url + "?dns=" + Base64UrlNoPad(question);
  auto [ec, res] = co_await httpsClient().RoundTrip(qctx, std::move(req));
  if (ec) {
    // Same mapping as in QueryByTls: the parent's error wins, and otherwise an expired query
    // context becomes timeout.
    if (auto cerr = ctx->Err()) {
      ec = cerr;
    } else if (qctx->Err()) {
      ec = core::Errc::timeout;
    }
    co_return QueryResult{ec, {}};
  }
  // The status code is not looked at: a body that is no DNS message fails.
  QueryResult r;
  r.ec = AnswerTexts(reinterpret_cast<const std::uint8_t*>(res.Body.data()), res.Body.size(), type,
                     r.answers);
  co_return r;
}

}  // namespace dnsq
