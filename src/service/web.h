// Requests to the service's web hosts, and the local relay through which the
// user's browser reaches them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tls/http.h"

namespace service {

namespace asio = boost::asio;
using tlsconn::HttpRequest;
using tlsconn::HttpResponse;

// The base of every service URL: scheme, "://", host, optional port, "/".
std::string ApiBaseUrl();
void SetApiBaseUrl(std::string url);
// "http://" + the relay's address + "/", empty until the relay listens.
std::string RelayBaseUrl();

enum class TransportKind { Address, CloudFront, Cloudflare };

// The transport for a request's host (host[:port] as in the Host header):
// literals and hosts without a lowercase letter go direct, hosts inside
// CloudFront's distribution domain through CloudFront edges, the rest through
// Cloudflare edges.
TransportKind ChooseTransport(std::string_view host, std::string_view cloudFrontDomain);

// The three transports requests may take.
struct WebTransports {
  tlsconn::HttpTransport* Address = nullptr;
  tlsconn::HttpTransport* CloudFront = nullptr;
  tlsconn::HttpTransport* Cloudflare = nullptr;
  static WebTransports Default();
};

// One request through the transport chosen for its host, bounded as a whole
// by `timeout`.
asio::awaitable<std::pair<std::error_code, HttpResponse>> doClientRequest(
    std::shared_ptr<const HttpRequest> req, std::chrono::steady_clock::duration timeout,
    WebTransports transports = WebTransports::Default());

// Up to `attempts` tries; the body of the first response read whole, whatever
// its status. Otherwise (or for no request) the end-of-stream error, "EOF".
asio::awaitable<std::pair<std::error_code, std::string>> TryGetClientUrl(
    std::shared_ptr<const HttpRequest> req, int attempts,
    std::chrono::steady_clock::duration timeout,
    WebTransports transports = WebTransports::Default());

struct RelayTimes {
  int attempts = 3;
  std::chrono::steady_clock::duration perAttempt = std::chrono::seconds(60);
};

// Starts the relay on `address` (an IP, port chosen by the system) and sets
// the relay base URL; a failure to listen leaves it empty. It forwards only
// requests whose Host is its own address and whose Origin, when sent, is its
// own: anything else (another site's page, a name rebound to loopback) gets
// 403.
void StartHttpServer(std::string address, RelayTimes times = {},
                     WebTransports transports = WebTransports::Default());

// "content-type" → "Content-Type".
std::string CanonicalHeaderKey(std::string_view key);

}  // namespace service
