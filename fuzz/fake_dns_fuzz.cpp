// DNS questions that applications send in TUN mode, and the replies built
// for the ones the bridge answers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "capture/fake_dns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tun2socks::FakeTable table(16);
  auto req = tun2socks::parseDnsReq(std::span<const std::uint8_t>(data, size));
  if (!req) return 0;
  auto reply = tun2socks::BuildDnsReply(*req, tun2socks::setFakeResp(table, req->name, req->qtype));
  if (reply.empty()) __builtin_trap();
  // A reply must decode as what it claims to be.
  auto back = tun2socks::parseDnsReq(reply);
  if (back) __builtin_trap();  // a response is never taken for a question
  return 0;
}
