// unbound on a loopback port, answering from a small local zone.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "common/test_dir.h"

class UnboundPeer {
 public:
  // The port is free for UDP and TCP when picked, but another test may take
  // it before unbound binds it: a start that fails is tried again on a new
  // port.
  UnboundPeer() {
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) start();
  }
  ~UnboundPeer() { stop(); }
  bool ok() const { return ready_; }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void start() {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket probe(io, {boost::asio::ip::address_v4::loopback(), 0});
    port_ = probe.local_endpoint().port();
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor tcpProbe(io);
    tcpProbe.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) tcpProbe.bind({boost::asio::ip::address_v4::loopback(), port_}, ec);
    if (ec) return;
    tcpProbe.close();
    probe.close();
    std::string conf = dir_.file("unbound.conf");
    std::ofstream(conf) << "server:\n"
                        << "  interface: 127.0.0.1@" << port_ << "\n"
                        << "  port: " << port_ << "\n"
                        << "  do-daemonize: no\n  use-syslog: no\n  logfile: \"\"\n"
                        << "  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n"
                        << "  directory: \"" << dir_.path() << "\"\n"
                        << "  do-ip6: no\n  do-tcp: yes\n  access-control: 127.0.0.0/8 allow\n"
                        << "  module-config: \"iterator\"\n  verbosity: 0\n"
                        << "  rrset-roundrobin: no\n"
                        << "  local-zone: \"test.\" static\n"
                        << "  local-data: \"a.test. 60 IN A 1.2.3.4\"\n"
                        << "  local-data: \"a.test. 60 IN A 1.2.3.5\"\n"
                        << "  local-data: \"c.test. 60 IN CNAME a.test.\"\n"
                        << "  local-data: \"six.test. 60 IN AAAA 2001:db8::1\"\n"
                        << "remote-control:\n  control-enable: no\n";
    std::string exe = "/usr/sbin/unbound";
    char* argv[] = {exe.data(), const_cast<char*>("-d"), const_cast<char*>("-c"), conf.data(),
                    nullptr};
    if (::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    // Ready when it answers (kdig is a third-party check of the zone too).
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {  // it could not open its ports
        pid_ = -1;
        return;
      }
      std::string cmd = "kdig +short +timeout=1 +retry=0 @127.0.0.1 -p " + std::to_string(port_) +
                        " a.test A >/dev/null 2>&1";
      if (std::system(cmd.c_str()) == 0) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop();
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  TestDir dir_;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
  bool ready_ = false;
};
