// The stack on a link endpoint, accepting TCP connections and UDP flows to
// any destination: TCP through the kernel's own TCP (kernel_tcp.h) where the
// device is a system interface, else through lwIP; UDP through lwIP.
//
// lwIP only accepts packets for its own address and ports. The stack
// therefore translates: the first packet of a flow (a TCP SYN, any UDP
// datagram) gets a virtual peer of its own, and every packet of the flow is
// rewritten from "application -> destination" to "virtual peer -> the stack's
// address and its one listening TCP port or bound UDP port"; packets the
// stack sends back are rewritten the other way. The translation table keeps
// the original destination, which the handlers see as the connection's local
// address.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "capture/endpoint.h"
#include "capture/handlers.h"
#include "capture/nat_table.h"
#include "core/conn.h"

namespace tun2socks {

struct StackOptions {
  std::uint32_t mtu = 1500;
  // TCP connections being handled at once; SYNs beyond it are dropped.
  std::size_t maxInFlight = 8000;
  // Datagrams waiting per UDP flow; more are dropped.
  std::size_t udpQueue = 256;
  TcpHandler handleTCP;
  UdpHandler handleUDP;
  // Where handlers run and connections wake their readers and writers.
  boost::asio::any_io_executor executor;
  // How often translations of finished connections are dropped.
  std::chrono::milliseconds sweepInterval{2000};
  // TCP terminated by the kernel's own TCP (kernel_tcp.h); lwIP takes it
  // when this is off or the device is no system interface.
  bool kernelTcp = true;
  NatTimes natTimes;
};

// Counts of the stack's live objects, for diagnostics and leak checks.
struct StackCounts {
  std::size_t tcpActive = 0;    // TCP pcbs in any state but TIME-WAIT and LISTEN
  std::size_t tcpTimeWait = 0;  // TCP pcbs in TIME-WAIT
  std::size_t tcpListen = 0;
  std::size_t tcpBound = 0;
  std::size_t udpPcbs = 0;
  std::size_t translations = 0;  // entries of lwIP's translation table
  std::size_t inFlight = 0;      // TCP connections counted against maxInFlight
  std::size_t netifs = 0;
  std::size_t natEntries = 0;   // entries of the kernel path's table
  std::size_t kernelConns = 0;  // accepted kernel connections not yet closed
};

class Stack;

// Creates the stack on the endpoint and attaches it (which starts the
// endpoint's tasks). Only one stack runs per process, since lwIP is one
// per process: a second one fails while the first is open.
std::pair<std::error_code, std::shared_ptr<Stack>> NewStack(std::shared_ptr<iobased::Endpoint> ep,
                                                            StackOptions opts);

class Stack {
 public:
  virtual ~Stack() = default;
  // Aborts every TCP connection (the applications get resets), closes every
  // UDP flow and removes the listeners and the network interface. Packets
  // that still arrive are dropped. Idempotent.
  virtual void Close() = 0;
};

// Counts of lwIP's objects of the whole process, taken under its lock.
StackCounts Counts();

}  // namespace tun2socks
