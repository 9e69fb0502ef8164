// A program that overflows the stack of one of the process's own threads,
// with the crash handler installed, for the crash report tests:
//   thread_crash_fixture thread     a thread started with core::StartThread
//   thread_crash_fixture dispatch   the TUN endpoint's dispatch thread
//   thread_crash_fixture outbound   the TUN endpoint's outbound thread
//   thread_crash_fixture lwip       lwIP's own thread
//   thread_crash_fixture lookup     a thread of the dialer's name lookups
// Each reaches its thread the way the client does; only the work done there
// is the fixture's.
#include <netdb.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "capture/device.h"
#include "capture/endpoint.h"
#include "capture/lwip_core.h"
#include "core/runtime.h"
#include "dialer/dialer.h"
#include "platform/platform.h"

extern "C" {
#include <lwip/tcpip.h>
}

namespace {

[[gnu::noinline]] int recurse(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth > 1000000000) return 0;
  return recurse(depth + 1) + frame[0];
}

// A device that hands out one IPv4 packet and then blocks; writing to it
// overflows the stack when asked to.
class Device final : public vpn::PacketDevice {
 public:
  explicit Device(bool crashOnWrite) : crashOnWrite_(crashOnWrite) {}
  vpn::IoResult Read(std::span<std::byte> buf) override {
    if (!given_) {
      given_ = true;
      buf[0] = std::byte{0x45};
      return {20, {}};
    }
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return {0, std::make_error_code(std::errc::io_error)};
  }
  vpn::IoResult Write(std::span<const std::byte> packet) override {
    if (crashOnWrite_) recurse(0);
    return {packet.size(), {}};
  }
  std::error_code Close() override { return {}; }

 private:
  bool crashOnWrite_;
  bool given_ = false;
};

class Overflowing final : public iobased::NetworkDispatcher {
 public:
  void DeliverNetworkPacket(std::uint16_t, iobased::Frame&) override { recurse(0); }
};

class Quiet final : public iobased::NetworkDispatcher {
 public:
  void DeliverNetworkPacket(std::uint16_t, iobased::Frame&) override {}
};

}  // namespace

// The system resolver as the dialer's lookup threads call it.
extern "C" int getaddrinfo(const char*, const char*, const addrinfo*, addrinfo**) {
  return recurse(0);
}

int main(int argc, char** argv) {
  platform::InstallCrashHandler();
  ::alarm(30);  // a fixture that does not crash ends here
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "thread") {
    core::StartThread([] { recurse(0); }).join();
  } else if (mode == "dispatch" || mode == "outbound") {
    static Overflowing overflowing;
    static Quiet quiet;
    auto [ec, ep] = iobased::Endpoint::New(std::make_shared<Device>(mode == "outbound"), 1500, 0);
    if (ec) return 3;
    ep->Attach(mode == "dispatch" ? static_cast<iobased::NetworkDispatcher*>(&overflowing)
                                  : &quiet);
    if (mode == "outbound") ep->WritePacket(std::vector<std::byte>(20, std::byte{0x45}));
  } else if (mode == "lwip") {
    tun2socks::EnsureLwip();
    tcpip_callback([](void*) { recurse(0); }, nullptr);
  } else if (mode == "lookup") {
    boost::asio::co_spawn(core::Runtime::Get().NewStrand(),
                          dialer::LookupHost(core::Context::Background(), "crash.example"),
                          boost::asio::detached);
  } else {
    return 2;
  }
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 2;
}
