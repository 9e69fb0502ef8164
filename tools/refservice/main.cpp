// refservice: the reference service that the client's exchanges are tested
// against and that the demo runs on. Serves the API host's endpoints.
//
//   refservice --data DIR [--http ADDR:PORT]... [--zone FILE --dns-udp ADDR:PORT...]
//
// Prints one JSON line per listener ({"http":"127.0.0.1:PORT"},
// {"dns-udp":"..."}) and serves until SIGTERM or SIGINT.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "core/conn.h"
#include "dialer/dialer.h"
#include "server.h"
#include "util/json_file.h"
#include "util/process_info.h"

namespace asio = boost::asio;

int main(int argc, char** argv) {
  std::string data = ".";
  std::vector<std::string> http, dnsUdp;
  std::string zoneFile;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--version") {
      std::cout << "refservice for voxtera " << util::VersionText() << std::endl;
      return 0;
    }
    if (i + 1 >= argc) {
      std::cerr << "usage: refservice --data DIR [--http ADDR:PORT]... [--zone FILE --dns-udp ADDR:PORT...]\n";
      return 2;
    }
    if (a == "--data") {
      data = argv[++i];
    } else if (a == "--http") {
      http.push_back(argv[++i]);
    } else if (a == "--dns-udp") {
      dnsUdp.push_back(argv[++i]);
    } else if (a == "--zone") {
      zoneFile = argv[++i];
    } else {
      std::cerr << "refservice: unknown option " << a << "\n";
      return 2;
    }
  }
  if (http.empty() && dnsUdp.empty()) http.push_back("127.0.0.1:8080");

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
  auto api = std::make_shared<const refservice::Api>(data);
  for (const auto& addr : http) {
    std::string host, port;
    if (dialer::SplitHostPort(addr, host, port)) {
      std::cerr << "refservice: bad address " << addr << "\n";
      return 2;
    }
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
    if (ec) {
      std::cerr << "refservice: bad address " << addr << "\n";
      return 2;
    }
    asio::ip::tcp::acceptor acc(io);
    asio::ip::tcp::endpoint ep(ip, static_cast<unsigned short>(std::stoul(port)));
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::cerr << "refservice: listen " << addr << ": " << ec.message() << "\n";
      return 1;
    }
    auto local = acc.local_endpoint();
    std::cout << util::Json{{"http", core::Endpoint{local.address(), local.port()}.String()}}.dump() << std::endl;
    asio::co_spawn(io, refservice::ServeHttp(std::move(acc), api), asio::detached);
  }
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](auto, int) { io.stop(); });
  io.run();
  return 0;
}
