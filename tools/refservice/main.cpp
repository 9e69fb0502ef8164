// refservice: the reference service that the client's exchanges are tested
// against and that the demo runs on. Serves the API host's endpoints.
//
//   refservice --data DIR [--http ADDR:PORT]... [--zone FILE --dns-udp ADDR:PORT...]
//              [--cert CHAIN.pem --key KEY.pem [--https ADDR:PORT]... [--dns-tls ADDR:PORT]...]
//
// Prints one JSON line per listener ({"dns-udp":"..."}, {"http":"127.0.0.1:PORT"},
// {"https":"..."}, {"dns-tls":"..."}, in that order) and serves until SIGTERM
// or SIGINT. HTTPS listeners speak HTTP/2 or HTTP/1.1 as ALPN decides and also
// answer DNS over HTTPS at /dns-query.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "core/conn.h"
#include "dialer/dialer.h"
#include "server.h"
#include "tls_server.h"
#include "util/json_file.h"
#include "util/process_info.h"

namespace asio = boost::asio;

int main(int argc, char** argv) {
  std::string data = ".";
  std::vector<std::string> http, dnsUdp, https, dnsTls;
  std::string zoneFile, certFile, keyFile;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--version") {
      std::cout << "refservice for voxtera " << util::VersionText() << std::endl;
      return 0;
    }
    if (i + 1 >= argc) {
      std::cerr << "usage: refservice --data DIR [--http ADDR:PORT]... [--zone FILE --dns-udp ADDR:PORT...]\n"
                   "                  [--cert CHAIN.pem --key KEY.pem [--https ADDR:PORT]... [--dns-tls ADDR:PORT]...]\n";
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
    } else {
      std::cerr << "refservice: unknown option " << a << "\n";
      return 2;
    }
  }
  if (http.empty() && dnsUdp.empty() && https.empty() && dnsTls.empty()) http.push_back("127.0.0.1:8080");
  std::shared_ptr<const refservice::TlsContext> httpsTls, dnsTlsCtx;
  if (!https.empty() || !dnsTls.empty()) {
    if (certFile.empty() || keyFile.empty()) {
      std::cerr << "refservice: --https and --dns-tls need --cert and --key\n";
      return 2;
    }
    std::string error;
    httpsTls = refservice::TlsContext::Load(certFile, keyFile, refservice::TlsContext::Alpn::kHttp, error);
    if (httpsTls) dnsTlsCtx = refservice::TlsContext::Load(certFile, keyFile, refservice::TlsContext::Alpn::kNone, error);
    if (!httpsTls || !dnsTlsCtx) {
      std::cerr << "refservice: " << error << "\n";
      return 2;
    }
  }

  // A peer that goes away in the middle of a TLS write must cost its
  // connection, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io;
  auto zone = std::make_shared<refservice::Zone>();
  if (!zoneFile.empty()) {
    std::string text, error;
    if (util::ReadFile(zoneFile, text) || !zone->Load(text, error)) {
      std::cerr << "refservice: zone " << zoneFile << ": " << (error.empty() ? "cannot read" : error) << "\n";
      return 2;
    }
  }
  auto endpointOf = [](const std::string& addr, asio::ip::address& ip, unsigned short& port) {
    std::string h, p;
    if (dialer::SplitHostPort(addr, h, p)) return false;
    boost::system::error_code ec;
    ip = asio::ip::make_address(h.empty() ? "0.0.0.0" : h, ec);
    if (ec || p.empty() || p.find_first_not_of("0123456789") != std::string::npos || std::stoul(p) > 65535) return false;
    port = static_cast<unsigned short>(std::stoul(p));
    return true;
  };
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
    auto local = sock.local_endpoint();
    std::cout << util::Json{{"dns-udp", core::Endpoint{local.address(), local.port()}.String()}}.dump() << std::endl;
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
    std::cout << util::Json{{kind, core::Endpoint{local.address(), local.port()}.String()}}.dump() << std::endl;
  };
  auto api = std::make_shared<const refservice::Api>(data, zone);
  int code = 0;
  for (const auto& addr : http) {
    asio::ip::tcp::acceptor acc(io);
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
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](auto, int) { io.stop(); });
  io.run();
  return 0;
}
