// refservice: the reference service that the client's exchanges are tested
// against and that the demo runs on. Serves the API host's endpoints.
//
//   refservice --data DIR [--http ADDR:PORT]... [--zone FILE --dns-udp ADDR:PORT...]
//              [--cert CHAIN.pem --key KEY.pem [--https ADDR:PORT]... [--dns-tls ADDR:PORT]...]
//
// Prints one JSON line per listener ({"dns-udp":"..."}, {"http":"127.0.0.1:PORT"},
// {"https":"..."}, {"dns-tls":"..."}, in that order) and serves until SIGTERM
// or SIGINT; then {"tunnel-tls":...} and {"tunnel-plain":...} for the tunnel
// server (--tunnel-tls/--tunnel-plain ADDR:PORT, --tunnel-account ID:TOKEN,
// --tunnel-map HOST:PORT=ADDR:PORT, --tunnel-refuse HOST:PORT, --tunnel-allow
// ADDR, --tunnel-trace FILE, --tunnel-strict-alpn, and the faults
// --tunnel-no-pong, --tunnel-no-answer, --tunnel-close-after N). HTTPS listeners speak HTTP/2 or
// HTTP/1.1 as ALPN decides and also answer DNS over HTTPS at /dns-query.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "accounts.h"
#include "core/conn.h"
#include "dialer/dialer.h"
#include "server.h"
#include "tls_server.h"
#include "tunnel_server.h"
#include "util/json_file.h"
#include "util/process_info.h"

namespace asio = boost::asio;

// Options are read first. TLS contexts and the zone are then loaded, each listener is bound and
// announced, and the io_context runs until a signal. Usage errors and bad addresses exit with
// status 2, and socket errors with status 1.
int main(int argc, char** argv) {
  std::string data = ".";
  std::vector<std::string> http, dnsUdp, https, dnsTls;
  std::string zoneFile, certFile, keyFile;
  // The tunnel server: listeners, accounts given here, destinations, faults.
  std::vector<std::string> tunnelTls, tunnelPlain;
  std::map<std::string, std::string> tunnelAccounts;
  auto tunnelOpt = std::make_shared<refservice::TunnelOptions>();
  // Each option is checked in turn, and a repeated option that takes a list adds another listener.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--version") {
      std::cout << "refservice for voxtera " << util::VersionText() << std::endl;
      return 0;
    }
    // These three options take no value; each sets its own flag on the tunnel options.
    if (a == "--tunnel-strict-alpn" || a == "--tunnel-no-pong" || a == "--tunnel-no-answer") {
      (a == "--tunnel-strict-alpn" ? tunnelOpt->StrictAlpn
       : a == "--tunnel-no-pong"   ? tunnelOpt->NoPong
                                   : tunnelOpt->NoAnswer) = true;
      continue;
    }
    // Every other option needs a value after it. When none follows, the usage text is printed,
    // even for an unknown option.
    if (i + 1 >= argc) {
      std::cerr << "usage: refservice --data DIR [--http ADDR:PORT]... [--zone FILE --dns-udp "
                   "ADDR:PORT...]\n"
                   "                  [--cert CHAIN.pem --key KEY.pem [--https ADDR:PORT]... "
                   "[--dns-tls ADDR:PORT]...]\n";
      return 2;
    }
    if (a == "--data") {
      data = argv[++i];
    } else if (a == "--http") {
      http.push_back(argv[++i]);
    } else if (a == "--dns-udp") {
      dnsUdp.push_back(argv[++i]);
    } else if (a == "--https") {
      https.push_back(argv[++i]);
    } else if (a == "--dns-tls") {
      dnsTls.push_back(argv[++i]);
    } else if (a == "--cert") {
      certFile = argv[++i];
    } else if (a == "--key") {
      keyFile = argv[++i];
    } else if (a == "--zone") {
      zoneFile = argv[++i];
    } else if (a == "--tunnel-tls") {
      tunnelTls.push_back(argv[++i]);
    } else if (a == "--tunnel-plain") {
      tunnelPlain.push_back(argv[++i]);
    } else if (a == "--tunnel-account") {
      std::string id, token;
      if (!refservice::ParseAccount(argv[++i], id, token)) {
        std::cerr << "refservice: --tunnel-account takes ID:TOKEN\n";
        return 2;
      }
      tunnelAccounts[id] = token;
    } else if (a == "--tunnel-map") {
      std::string m = argv[++i];
      auto eq = m.find('=');
      if (eq == std::string::npos) {
        std::cerr << "refservice: --tunnel-map takes HOST:PORT=ADDR:PORT\n";
        return 2;
      }
      tunnelOpt->Map[m.substr(0, eq)] = m.substr(eq + 1);
    } else if (a == "--tunnel-refuse") {
      tunnelOpt->Refuse.insert(argv[++i]);
    } else if (a == "--tunnel-allow") {
      tunnelOpt->AllowAddrs.insert(argv[++i]);
    } else if (a == "--tunnel-trace") {
      tunnelOpt->TracePath = argv[++i];
    } else if (a == "--tunnel-close-after") {
      // atoi gives 0 for a value that is not a number.
      tunnelOpt->CloseAfter = std::atoi(argv[++i]);
    } else {
      std::cerr << "refservice: unknown option " << a << "\n";
      return 2;
    }
  }
  if (http.empty() && dnsUdp.empty() && https.empty() && dnsTls.empty() && tunnelTls.empty() &&
      tunnelPlain.empty()) {
    http.push_back("127.0.0.1:8080");
  }
  // Accounts given as options, then the tokens the API host's logins issued
  // (the store in the data directory, read per request).
  auto store = std::make_shared<const refservice::Accounts>(data);
  // The option accounts are copied into the check, so it does not depend on main's map. A token
  // matching an option account is accepted without consulting the store.
  tunnelOpt->CheckAccount = [accounts = tunnelAccounts, store](std::string_view id,
                                                               std::string_view token) {
    auto it = accounts.find(std::string(id));
    if (it != accounts.end() && it->second == token) return true;
    return store->TokenValid(id, token);
  };
  // The tunnel's TLS context advertises HTTP ALPN, like the HTTPS listeners'.
  std::shared_ptr<const refservice::TlsContext> tunnelTlsCtx;
  if (!tunnelTls.empty()) {
    if (certFile.empty() || keyFile.empty()) {
      std::cerr << "refservice: --tunnel-tls needs --cert and --key\n";
      return 2;
    }
    std::string error;
    tunnelTlsCtx =
        refservice::TlsContext::Load(certFile, keyFile, refservice::TlsContext::Alpn::kHttp, error);
    if (!tunnelTlsCtx) {
      std::cerr << "refservice: " << error << "\n";
      return 2;
    }
  }
  // Two contexts come from the same certificate and key: one with HTTP ALPN for HTTPS, and one
  // with no ALPN for DNS over TLS.
  std::shared_ptr<const refservice::TlsContext> httpsTls, dnsTlsCtx;
  if (!https.empty() || !dnsTls.empty()) {
    if (certFile.empty() || keyFile.empty()) {
      std::cerr << "refservice: --https and --dns-tls need --cert and --key\n";
      return 2;
    }
    std::string error;
    httpsTls =
        refservice::TlsContext::Load(certFile, keyFile, refservice::TlsContext::Alpn::kHttp, error);
    // The second context is loaded only after the first succeeds, so `error` describes whichever
    // load failed.
    if (httpsTls)
      dnsTlsCtx = refservice::TlsContext::Load(certFile, keyFile,
                                               refservice::TlsContext::Alpn::kNone, error);
    if (!httpsTls || !dnsTlsCtx) {
      std::cerr << "refservice: " << error << "\n";
      return 2;
    }
  }

  // A peer that goes away in the middle of a TLS write must cost its
  // connection, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io;
  // Without --zone the zone stays empty, so the DNS listeners and the API get NXDOMAIN for every
  // name.
  auto zone = std::make_shared<refservice::Zone>();
  if (!zoneFile.empty()) {
    std::string text, error;
    // A read failure leaves `error` empty, which the message below reports as "cannot read".
    if (util::ReadFile(zoneFile, text) || !zone->Load(text, error)) {
      std::cerr << "refservice: zone " << zoneFile << ": "
                << (error.empty() ? "cannot read" : error) << "\n";
      return 2;
    }
  }
  auto endpointOf = [](const std::string& addr, asio::ip::address& ip, unsigned short& port) {
    std::string h, p;
    if (dialer::SplitHostPort(addr, h, p)) return false;
    boost::system::error_code ec;
    ip = asio::ip::make_address(h.empty() ? "0.0.0.0" : h, ec);
    if (ec || p.empty() || p.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(p) > 65535)
      return false;
    port = static_cast<unsigned short>(std::stoul(p));
    return true;
  };
  // UDP listeners are opened before any TCP listener, which puts their JSON lines first.
  for (const auto& addr : dnsUdp) {
    asio::ip::address ip;
    unsigned short port = 0;
    if (!endpointOf(addr, ip, port)) {
      std::cerr << "refservice: bad address " << addr << "\n";
      return 2;
    }
    boost::system::error_code ec;
    asio::ip::udp::socket sock(io);
    asio::ip::udp::endpoint ep(ip, port);
    sock.open(ep.protocol(), ec);
    if (!ec) sock.bind(ep, ec);
    if (ec) {
      std::cerr << "refservice: listen " << addr << ": " << ec.message() << "\n";
      return 1;
    }
    // The bound endpoint is printed, not the requested one, so port 0 shows the port the system
    // chose.
    auto local = sock.local_endpoint();
    std::cout
        << util::Json{{"dns-udp", core::Endpoint{local.address(), local.port()}.String()}}.dump()
        << std::endl;
    // The socket is moved into the detached coroutine; it starts running only in io.run below.
    asio::co_spawn(io, refservice::ServeDnsUdp(std::move(sock), zone), asio::detached);
  }
  // A TCP listener on `addr`; false after saying why on stderr (`code`: exit status).
  auto listen = [&](const std::string& addr, asio::ip::tcp::acceptor& acc, int& code) {
    asio::ip::address ip;
    unsigned short port = 0;
    if (!endpointOf(addr, ip, port)) {
      std::cerr << "refservice: bad address " << addr << "\n";
      code = 2;
      return false;
    }
    boost::system::error_code ec;
    asio::ip::tcp::endpoint ep(ip, port);
    acc.open(ep.protocol(), ec);
    // Address reuse lets a restarted service bind a port whose old connections are still closing.
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::cerr << "refservice: listen " << addr << ": " << ec.message() << "\n";
      code = 1;
      return false;
    }
    return true;
  };
  auto announce = [](const char* kind, const asio::ip::tcp::acceptor& acc) {
    auto local = acc.local_endpoint();
    std::cout << util::Json{{kind, core::Endpoint{local.address(), local.port()}.String()}}.dump()
              << std::endl;
  };
  // One API object serves both the plain HTTP and the HTTPS listeners.
  auto api = std::make_shared<const refservice::Api>(data, zone);
  int code = 0;
  for (const auto& addr : http) {
    asio::ip::tcp::acceptor acc(io);
    // The announcement follows a successful bind, so each printed line names a listener that is
    // bound and listening.
    if (!listen(addr, acc, code)) return code;
    announce("http", acc);
    asio::co_spawn(io, refservice::ServeHttp(std::move(acc), api), asio::detached);
  }
  for (const auto& addr : https) {
    asio::ip::tcp::acceptor acc(io);
    if (!listen(addr, acc, code)) return code;
    announce("https", acc);
    asio::co_spawn(io, refservice::ServeHttps(std::move(acc), httpsTls, api), asio::detached);
  }
  for (const auto& addr : dnsTls) {
    asio::ip::tcp::acceptor acc(io);
    if (!listen(addr, acc, code)) return code;
    announce("dns-tls", acc);
    asio::co_spawn(io, refservice::ServeDnsTls(std::move(acc), dnsTlsCtx, zone), asio::detached);
  }
  // TLS tunnel listeners come after the DNS-over-TLS ones, then the plain tunnel listeners,
  // matching the order of the printed lines.
  for (const auto& addr : tunnelTls) {
    asio::ip::tcp::acceptor acc(io);
    if (!listen(addr, acc, code)) return code;
    announce("tunnel-tls", acc);
    asio::co_spawn(io, refservice::ServeTunnel(std::move(acc), tunnelTlsCtx, tunnelOpt),
                   asio::detached);
  }
  for (const auto& addr : tunnelPlain) {
    asio::ip::tcp::acceptor acc(io);
    if (!listen(addr, acc, code)) return code;
    announce("tunnel-plain", acc);
    // A null context makes this tunnel listener accept without TLS.
    asio::co_spawn(io, refservice::ServeTunnel(std::move(acc), nullptr, tunnelOpt), asio::detached);
  }
  // Either signal stops the io_context, which makes io.run return and main exit with 0.
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](auto, int) { io.stop(); });
  io.run();
  return 0;
}
