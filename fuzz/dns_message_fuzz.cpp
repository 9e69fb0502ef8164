// DNS replies from the network, and questions answered by the reference zone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dns/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> out;
  for (std::uint16_t type : {dnsq::kTypeA, dnsq::kTypeCNAME, dnsq::kTypeAAAA}) {
    dnsq::AnswerTexts(data, size, type, out);
  }
  dnsq::MessageId(data, size);
  return 0;
}
