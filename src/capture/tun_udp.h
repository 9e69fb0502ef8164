// TUN mode's UDP path: datagrams go from the device to flows and back
// without a TCP/IP stack in between. Each datagram read from the device is
// checked (lengths, checksum), its flow found in the flow table
// (udp_flow_table.h) and its payload queued for the flow's reader, or sent
// at once to the flow's socket while the flow forwards (datagram.h). A new
// key starts a flow and hands it to the UDP handler. What the handler writes
// goes back as one packet built here (addresses and ports swapped), written
// to the device on the writer's own thread.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>

#include "capture/endpoint.h"
#include "capture/handlers.h"
#include "capture/packet.h"
#include "capture/udp_flow_table.h"

namespace tun2socks {

class TunUdpFlow;

struct TunUdpOptions {
  HandlersPtr handlers;
  boost::asio::any_io_executor executor;
  // Datagrams waiting per flow for its reader; more are dropped.
  std::size_t queue = 256;
  // Flows at once; datagrams of new flows beyond it are dropped.
  std::size_t maxFlows = 16384;
};

class TunUdp final : public std::enable_shared_from_this<TunUdp> {
 public:
  TunUdp(std::shared_ptr<iobased::Endpoint> ep, TunUdpOptions opts);

  // One UDP packet read from the device (info from ParsePacket of its
  // packet), on the dispatch task.
  void Handle(const iobased::Frame& frame, const PacketInfo& info);
  // Closes every flow (their readers see the end once the queue is read) and
  // drops what still comes. Idempotent.
  void Close();
  std::size_t Flows() const;

  // For the flows: sends `payload` to the application of `key` as a
  // datagram from the destination it sent to; a device too busy drops it.
  std::error_code Send(const FlowKey& key, std::span<const std::byte> payload);
  void Remove(const FlowKey& key, const TunUdpFlow* flow);
  std::size_t Queue() const { return opts_.queue; }

 private:
  void deliver(std::span<const std::byte> packet, const PacketInfo& info, bool checksumTrusted);

  const std::shared_ptr<iobased::Endpoint> ep_;
  const TunUdpOptions opts_;
  std::atomic<bool> closedFlag_{false};
  std::atomic<std::uint16_t> ipId_{0};

  mutable std::mutex mu_;
  bool closed_ = false;
  bool fullLogged_ = false;
  UdpFlowTable<TunUdpFlow> table_;
};

}  // namespace tun2socks
