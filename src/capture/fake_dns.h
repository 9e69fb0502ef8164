// The fake-address DNS of TUN mode: the table that gives every name routed by
// name an address of its own, from 198.18.0.0 onwards for A questions and
// from fd76:7874:7475:f::/96 for AAAA ones (the same slot in both), the
// decoding of the
// questions the bridge answers itself, and the building of those answers.
// No I/O and no coroutines here: the bridge feeds it datagrams and lookups.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tun2socks {

namespace asio = boost::asio;

inline constexpr std::uint32_t kFakeBase = 0xC6120000;  // 198.18.0.0
inline constexpr std::size_t kFakeSize = 65000;         // up to 198.18.253.231
// The IPv6 range: inside the TUN interface's own ULA prefix (fd76:7874:7475::/48),
// slot i at fd76:7874:7475:f::i.
inline constexpr std::array<std::uint8_t, 12> kFakeBase6 = {0xfd, 0x76, 0x78, 0x74, 0x74, 0x75,
                                                            0x00, 0x0f, 0x00, 0x00, 0x00, 0x00};

class FakeTable;

// A connection's hold on the fake address it went to. While any hold on an
// address lives, a new name takes that address only when every address of
// the table is held. Move-only; the table must outlive it.
class FakeHold {
 public:
  FakeHold() = default;
  FakeHold(FakeHold&& o) noexcept;
  FakeHold& operator=(FakeHold&& o) noexcept;
  FakeHold(const FakeHold&) = delete;
  FakeHold& operator=(const FakeHold&) = delete;
  ~FakeHold();

 private:
  friend class FakeTable;
  FakeHold(FakeTable* table, std::uint32_t slot) : table_(table), slot_(slot) {}
  FakeTable* table_ = nullptr;
  std::uint32_t slot_ = 0;
};

// The name a connection to a fake address is routed to, taken once when it
// starts: renaming the address later changes neither the name nor where the
// connection goes.
struct FakeUse {
  std::string name;
  FakeHold hold;
};

// Names and their fake addresses. Every slot, once given out, keeps a name
// for the life of the process; when all are taken, the one used longest ago
// is renamed, preferring a slot no connection holds. Every operation takes
// constant time under the lock: the slots are kept in two lists in the order
// of their last use, free ones and held ones. Names are keys in lower case,
// so a query's letter case never yields a second address. Safe for use by
// many tasks.
class FakeTable {
 public:
  explicit FakeTable(std::size_t size = kFakeSize);
  FakeTable(const FakeTable&) = delete;
  FakeTable& operator=(const FakeTable&) = delete;

  // The fake address of a name, handing out a slot when it has none.
  asio::ip::address_v4 getIpbyDm(std::string_view name);
  // The IPv6 fake address of the name's slot, handing one out as getIpbyDm.
  asio::ip::address_v6 getIp6byDm(std::string_view name);
  // The name behind a fake address, or nothing for an empty slot or an
  // address outside the table.
  std::optional<std::string> getDmByIp(const asio::ip::address& ip);
  // As getDmByIp, for a connection that goes to the address: its name, and
  // a hold on the address for as long as the connection keeps the result.
  std::optional<FakeUse> useDmByIp(const asio::ip::address& ip);
  std::size_t Size() const { return size_; }

 private:
  friend class FakeHold;
  static constexpr std::uint32_t kNone = UINT32_MAX;
  struct ipItem {
    std::string dm;
    std::uint32_t holds = 0;
    // Neighbours in the slot's list: less and more recently used.
    std::uint32_t prev = kNone;
    std::uint32_t next = kNone;
  };
  // Slots from the one used longest ago to the latest.
  struct Order {
    std::uint32_t oldest = kNone;
    std::uint32_t latest = kNone;
  };
  Order& orderOf(std::uint32_t i) { return slots_[i].holds > 0 ? held_ : free_; }
  void unlink(Order& o, std::uint32_t i);
  void append(Order& o, std::uint32_t i);
  void touch(std::uint32_t i);
  std::optional<std::uint32_t> slotOf(const asio::ip::address& ip) const;
  void release(std::uint32_t i);
  std::uint32_t slotFor(std::string_view name);

  const std::size_t size_;
  std::mutex mu_;
  std::vector<ipItem> slots_;  // filled in order, never emptied
  Order free_;
  Order held_;
  std::unordered_map<std::string, std::uint32_t> byName_;
};

// The process's table, made on first use and kept until the process ends, so
// addresses handed out before a TUN restart keep their meaning.
FakeTable& fakeTable();
asio::ip::address_v4 getIpbyDm(std::string_view name);
std::optional<std::string> getDmByIp(const asio::ip::address& ip);

// Whether the address (4-byte or IPv4-mapped) lies in the table's IPv4 range,
// or the IPv6 address in its IPv6 range.
bool isFakeIp(const asio::ip::address& ip);

// A DNS question the bridge answers itself.
struct DnsRequest {
  std::uint16_t id = 0;
  std::uint8_t opcode = 0;
  bool rd = false;
  bool cd = false;
  std::vector<std::uint8_t> qname;  // wire form, letter case as received
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  std::string name;            // question name without the trailing dot, as received
  std::size_t maxReply = 512;  // the largest reply the asker takes over UDP
};

// The request when the datagram is a DNS message with exactly one question
// of type A or AAAA for a name other than the root that is a valid
// destination name (proxy::IsHostName); nothing for everything else, which
// is passed on to the DNS server unchanged.
std::optional<DnsRequest> parseDnsReq(std::span<const std::uint8_t> datagram);

inline constexpr std::uint8_t kRcodeNameError = 3;
inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAAAA = 28;

// What the reply carries: a response code and address records, each an A
// record when the address has an IPv4 form, else AAAA. BuildDnsReply writes
// only those of the question's type.
struct DnsAnswer {
  std::uint8_t rcode = 0;
  std::uint32_t ttl = 0;
  std::vector<asio::ip::address> ips;
};

// The resolver's record of a name, as far as the answer needs it.
struct NameRecord {
  std::vector<asio::ip::address> ips;
  std::uint8_t Min = 0;
  std::uint8_t Max = 0;
};

// Whether a name answered without a fake address needs its record: rule '1'
// and names without a rule do, '0' and '2' get a fake address at once.
bool NeedsRecord(char rule);

// The answer for a name by its rule and, when NeedsRecord, its record (null
// when it does not resolve): real addresses with TTL 1 for direct names and
// for names without a rule whose addresses are all domestic with one of class
// 9 or above; a name error for a direct name that does not resolve; else one
// fake address with TTL 0 (`setFakeResp`). The addresses follow the question
// type `qtype`: an A question gets only IPv4 ones and the fake IPv4 address,
// an AAAA question only IPv6 ones and the fake IPv6 address; a real record
// without one of the asked family is an empty answer (no data), not an error.
// `name` is the table key.
DnsAnswer answerFor(char rule, const NameRecord* rec, FakeTable& table, std::string_view name,
                    std::uint16_t qtype);
DnsAnswer setFakeResp(FakeTable& table, std::string_view name, std::uint16_t qtype);

// Encodes the reply to a request: same ID, response flag, opcode copied,
// RD and CD copied for queries, every other flag clear; the question echoed;
// the answers of the question's type under the question's name with no
// compression (an address of the other family is left out); nothing in the
// other sections. A reply larger than the request's maxReply carries the
// answers that fit and the TC flag. Empty on an encoding failure.
std::vector<std::uint8_t> BuildDnsReply(const DnsRequest& req, const DnsAnswer& answer);

}  // namespace tun2socks
