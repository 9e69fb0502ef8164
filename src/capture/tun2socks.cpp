#include "capture/tun2socks.h"

#include <mutex>

#include "capture/endpoint.h"
#include "util/settings.h"

namespace tun2socks {
namespace {

// Start and Stop are called by the TUN switching under its own lock; this
// one only keeps the slots consistent when tests or tools call them.
constexpr std::chrono::milliseconds kDrainLimit{200};

std::mutex gMu;
vpn::PacketDevicePtr gDevice;
HandlersPtr gHandlers;
std::shared_ptr<PacketDispatcher> gCapture;
std::shared_ptr<iobased::Endpoint> gEndpoint;

}  // namespace

void SetDevice(vpn::PacketDevicePtr dev) {
  std::lock_guard lock(gMu);
  gDevice = std::move(dev);
}

void SetHandlers(TcpHandler handleTCP, UdpHandler handleUDP) {
  std::lock_guard lock(gMu);
  gHandlers =
      std::make_shared<const Handlers>(Handlers{std::move(handleTCP), std::move(handleUDP)});
}

bool Start(std::uint32_t mtu, int offset) {
  std::lock_guard lock(gMu);
  if (!gDevice || gCapture) return false;
  auto [eerr, ep] = iobased::Endpoint::New(gDevice, mtu, offset);
  if (eerr) return false;
  CaptureOptions opts;
  opts.mtu = mtu;
  opts.handlers = gHandlers;
  opts.kernelTcp = util::CurrentSettings()->TunKernelTcp;
  auto [serr, capture] = OpenCapture(ep, std::move(opts));
  if (serr) return false;
  gCapture = std::move(capture);
  gEndpoint = std::move(ep);
  return true;
}

void Stop() {
  std::lock_guard lock(gMu);
  if (gCapture) {
    gCapture->Close();
    // The resets of the aborted connections reach the applications before
    // the device goes.
    if (gEndpoint) gEndpoint->Drain(kDrainLimit);
  }
  if (gDevice) {
    gDevice->Close();
    gDevice.reset();
  }
  if (gEndpoint) {
    gEndpoint->Wait();
    gEndpoint.reset();
  }
  // Only now: the dispatch task delivers to the dispatcher until it has ended.
  gCapture.reset();
}

}  // namespace tun2socks
