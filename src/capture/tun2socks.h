// Start and stop of TUN mode's capture: the packet dispatcher
// (packet_dispatcher.h) on the TUN device, turning every TCP connection and
// UDP flow of the machine into a connection for its handler.
#pragma once

#include <cstdint>

#include "capture/device.h"
#include "capture/packet_dispatcher.h"

namespace tun2socks {

// The device slot: the device the next Start uses. TUN start fills it;
// Stop closes the device and empties it.
void SetDevice(vpn::PacketDevicePtr dev);

// The handlers of new TCP connections and UDP flows (route selection
// installs its own). Takes effect at the next Start.
void SetHandlers(TcpHandler handleTCP, UdpHandler handleUDP);

// Builds and starts the capture on the device in the slot, its TCP path as the
// TunKernelTcp setting says. False when the slot is empty, the link endpoint is refused (MTU 0,
// negative offset) or the capture cannot be made; the device then stays open and idle until Stop.
bool Start(std::uint32_t mtu, int offset);

// Closes the running capture (its connections get resets), then closes the
// device and waits for the link endpoint's tasks. Safe when nothing runs and
// when called twice.
void Stop();

}  // namespace tun2socks
