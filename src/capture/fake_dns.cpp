#include "capture/fake_dns.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/address.h"
#include "proxy/request.h"

extern "C" {
#include <libknot/libknot.h>
}

namespace tun2socks {
namespace {

struct PktFree {
  void operator()(knot_pkt_t* p) const { knot_pkt_free(p); }
};
using Pkt = std::unique_ptr<knot_pkt_t, PktFree>;

constexpr std::uint32_t kRealTtl = 1;
constexpr std::uint32_t kFakeTtl = 0;
// The largest payload of one UDP datagram over IPv4.
constexpr std::size_t kMaxUdpPayload = 65507;

std::optional<std::uint32_t> ipv4Number(const asio::ip::address& ip) {
  auto v4 = core::Unmapped(ip);
  if (!v4.is_v4()) return std::nullopt;
  return v4.to_v4().to_uint();
}

// The slot of an IPv6 address in the fake IPv6 range (not range-checked).
std::optional<std::uint32_t> fake6Number(const asio::ip::address& ip) {
  if (!ip.is_v6() || ip.to_v6().is_v4_mapped()) return std::nullopt;
  auto b = ip.to_v6().to_bytes();
  if (!std::equal(kFakeBase6.begin(), kFakeBase6.end(), b.begin())) return std::nullopt;
  return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) |
         b[15];
}

bool isV4(const asio::ip::address& ip) { return core::Unmapped(ip).is_v4(); }

bool domesticOnly(const NameRecord& rec) { return rec.Min > 8 || (rec.Max > 8 && rec.Min != 0); }

}  // namespace

FakeHold::FakeHold(FakeHold&& o) noexcept
    : table_(std::exchange(o.table_, nullptr)), slot_(o.slot_) {}

FakeHold& FakeHold::operator=(FakeHold&& o) noexcept {
  if (this != &o) {
    if (table_ != nullptr) table_->release(slot_);
    table_ = std::exchange(o.table_, nullptr);
    slot_ = o.slot_;
  }
  return *this;
}

FakeHold::~FakeHold() {
  if (table_ != nullptr) table_->release(slot_);
}

FakeTable::FakeTable(std::size_t size) : size_(std::clamp<std::size_t>(size, 1, kFakeSize)) {
  // Room for every slot and name up front: no lookup under the lock ever
  // waits for the table to grow. The slots' pages are touched only as they
  // are handed out.
  slots_.reserve(size_);
  byName_.reserve(size_);
}

void FakeTable::unlink(Order& o, std::uint32_t i) {
  ipItem& it = slots_[i];
  (it.prev == kNone ? o.oldest : slots_[it.prev].next) = it.next;
  (it.next == kNone ? o.latest : slots_[it.next].prev) = it.prev;
  it.prev = it.next = kNone;
}

void FakeTable::append(Order& o, std::uint32_t i) {
  ipItem& it = slots_[i];
  it.prev = o.latest;
  it.next = kNone;
  (o.latest == kNone ? o.oldest : slots_[o.latest].next) = i;
  o.latest = i;
}

void FakeTable::touch(std::uint32_t i) {
  Order& o = orderOf(i);
  if (o.latest == i) return;
  unlink(o, i);
  append(o, i);
}

std::optional<std::uint32_t> FakeTable::slotOf(const asio::ip::address& ip) const {
  std::size_t i;
  if (auto n = ipv4Number(ip)) {
    if (*n < kFakeBase) return std::nullopt;
    i = *n - kFakeBase;
  } else if (auto n6 = fake6Number(ip)) {
    i = *n6;
  } else {
    return std::nullopt;
  }
  if (i >= size_) return std::nullopt;
  return static_cast<std::uint32_t>(i);
}

asio::ip::address_v4 FakeTable::getIpbyDm(std::string_view name) {
  return asio::ip::address_v4(kFakeBase + slotFor(name));
}

asio::ip::address_v6 FakeTable::getIp6byDm(std::string_view name) {
  std::uint32_t i = slotFor(name);
  asio::ip::address_v6::bytes_type b{};
  std::copy(kFakeBase6.begin(), kFakeBase6.end(), b.begin());
  b[12] = static_cast<std::uint8_t>(i >> 24);
  b[13] = static_cast<std::uint8_t>(i >> 16);
  b[14] = static_cast<std::uint8_t>(i >> 8);
  b[15] = static_cast<std::uint8_t>(i);
  return asio::ip::address_v6(b);
}

std::uint32_t FakeTable::slotFor(std::string_view name) {
  std::string key = proxy::LowerAscii(name);
  std::lock_guard lock(mu_);
  if (auto it = byName_.find(key); it != byName_.end()) {
    touch(it->second);
    return it->second;
  }
  if (slots_.size() < size_) {
    auto i = static_cast<std::uint32_t>(slots_.size());
    slots_.push_back(ipItem{key});
    append(free_, i);
    byName_.emplace(std::move(key), i);
    return i;
  }
  // Full: the slot used longest ago gets the new name. One that a live
  // connection holds is taken only when every slot is held; the connections
  // keep the name they took (FakeUse), so only new ones see the new name.
  std::uint32_t i = free_.oldest != kNone ? free_.oldest : held_.oldest;
  ipItem& item = slots_[i];
  byName_.erase(item.dm);
  item.dm = key;
  byName_.emplace(std::move(key), i);
  touch(i);
  return i;
}

std::optional<std::string> FakeTable::getDmByIp(const asio::ip::address& ip) {
  auto i = slotOf(ip);
  if (!i) return std::nullopt;
  std::lock_guard lock(mu_);
  if (*i >= slots_.size()) return std::nullopt;
  touch(*i);
  return slots_[*i].dm;
}

std::optional<FakeUse> FakeTable::useDmByIp(const asio::ip::address& ip) {
  auto i = slotOf(ip);
  if (!i) return std::nullopt;
  std::lock_guard lock(mu_);
  if (*i >= slots_.size()) return std::nullopt;
  ipItem& item = slots_[*i];
  if (item.holds == 0) {
    unlink(free_, *i);
    ++item.holds;
    append(held_, *i);
  } else {
    ++item.holds;
    touch(*i);
  }
  return FakeUse{item.dm, FakeHold(this, *i)};
}

void FakeTable::release(std::uint32_t i) {
  std::lock_guard lock(mu_);
  ipItem& item = slots_[i];
  if (--item.holds > 0) return;
  // Its last connection just ended: the most recently used of the free.
  unlink(held_, i);
  append(free_, i);
}

FakeTable& fakeTable() {
  // Never destroyed: flows may still look names up while the process ends.
  static auto* table = new FakeTable();
  return *table;
}

asio::ip::address_v4 getIpbyDm(std::string_view name) { return fakeTable().getIpbyDm(name); }
std::optional<std::string> getDmByIp(const asio::ip::address& ip) {
  return fakeTable().getDmByIp(ip);
}

bool isFakeIp(const asio::ip::address& ip) {
  if (auto n6 = fake6Number(ip)) return *n6 < kFakeSize;
  auto n = ipv4Number(ip);
  return n && *n >= kFakeBase && *n - kFakeBase < kFakeSize;
}

std::optional<DnsRequest> parseDnsReq(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < KNOT_WIRE_HEADER_SIZE || datagram.size() > KNOT_WIRE_MAX_PKTSIZE)
    return std::nullopt;
  if (knot_wire_get_qdcount(datagram.data()) != 1) return std::nullopt;
  // knot parses in place; the datagram stays untouched for forwarding.
  std::vector<std::uint8_t> copy(datagram.begin(), datagram.end());
  Pkt pkt(knot_pkt_new(copy.data(), static_cast<std::uint16_t>(copy.size()), nullptr));
  if (!pkt) return std::nullopt;
  int rc = knot_pkt_parse(pkt.get(), 0);
  if (rc != KNOT_EOK && rc != KNOT_ETRAIL) return std::nullopt;
  if (knot_wire_get_qr(pkt->wire)) return std::nullopt;
  DnsRequest req;
  req.qtype = knot_pkt_qtype(pkt.get());
  if (req.qtype != kTypeA && req.qtype != kTypeAAAA) return std::nullopt;
  req.qclass = knot_pkt_qclass(pkt.get());

  // The question name as it stands in the message: a question cannot point
  // back into the header, so it is written out label by label.
  const std::uint8_t* q = pkt->wire + KNOT_WIRE_HEADER_SIZE;
  std::size_t qlen = pkt->qname_size;
  if (qlen < 2 || qlen > KNOT_DNAME_MAXLEN) return std::nullopt;
  std::string text;
  for (std::size_t at = 0;;) {
    if (at >= qlen) return std::nullopt;
    std::uint8_t len = q[at];
    if (len == 0) break;
    if (len & 0xC0 || at + 1 + len > qlen) return std::nullopt;
    for (std::size_t k = 0; k < len; ++k) {
      char c = static_cast<char>(q[at + 1 + k]);
      // A dot inside a label would make the text mean another name.
      if (c == '.') return std::nullopt;
      text.push_back(c);
    }
    text.push_back('.');
    at += 1 + len;
  }
  req.name = text.substr(0, text.size() - 1);
  if (!proxy::IsHostName(req.name)) return std::nullopt;
  req.qname.assign(q, q + qlen);

  req.id = knot_wire_get_id(pkt->wire);
  req.opcode = knot_wire_get_opcode(pkt->wire);
  req.rd = knot_wire_get_rd(pkt->wire) != 0;
  req.cd = knot_wire_get_cd(pkt->wire) != 0;
  req.maxReply = KNOT_WIRE_MIN_PKTSIZE;
  if (pkt->opt_rr != nullptr) {
    std::size_t edns = knot_edns_get_payload(pkt->opt_rr);
    req.maxReply = std::clamp<std::size_t>(edns, KNOT_WIRE_MIN_PKTSIZE, kMaxUdpPayload);
  }
  return req;
}

bool NeedsRecord(char rule) { return rule != '0' && rule != '2'; }

DnsAnswer setFakeResp(FakeTable& table, std::string_view name, std::uint16_t qtype) {
  DnsAnswer a;
  a.ttl = kFakeTtl;
  if (qtype == kTypeAAAA) {
    a.ips.emplace_back(table.getIp6byDm(name));
  } else {
    a.ips.emplace_back(table.getIpbyDm(name));
  }
  return a;
}

DnsAnswer answerFor(char rule, const NameRecord* rec, FakeTable& table, std::string_view name,
                    std::uint16_t qtype) {
  auto real = [rec, qtype] {
    DnsAnswer a;
    a.ttl = kRealTtl;
    for (const auto& ip : rec->ips) {
      if (isV4(ip) == (qtype != kTypeAAAA)) a.ips.push_back(ip);
    }
    return a;
  };
  if (rule == '1') {
    if (rec == nullptr || rec->ips.empty()) return DnsAnswer{kRcodeNameError, 0, {}};
    return real();
  }
  if (rule != '0' && rule != '2' && rec != nullptr && !rec->ips.empty() && domesticOnly(*rec))
    return real();
  return setFakeResp(table, name, qtype);
}

std::vector<std::uint8_t> BuildDnsReply(const DnsRequest& req, const DnsAnswer& answer) {
  std::size_t max = std::clamp<std::size_t>(req.maxReply, KNOT_WIRE_MIN_PKTSIZE, kMaxUdpPayload);
  std::size_t qsize = req.qname.size() + 4;
  if (req.qname.empty() || KNOT_WIRE_HEADER_SIZE + qsize > max) return {};
  std::vector<std::uint8_t> out(max);
  std::uint8_t* w = out.data();
  knot_wire_set_id(w, req.id);
  knot_wire_set_qr(w);
  knot_wire_set_opcode(w, req.opcode);
  if (req.opcode == KNOT_OPCODE_QUERY) {
    if (req.rd) knot_wire_set_rd(w);
    if (req.cd) knot_wire_set_cd(w);
  }
  knot_wire_set_rcode(w, answer.rcode);
  knot_wire_set_qdcount(w, 1);
  // The question as asked, letter case included.
  std::size_t size = KNOT_WIRE_HEADER_SIZE;
  std::memcpy(w + size, req.qname.data(), req.qname.size());
  size += req.qname.size();
  knot_wire_write_u16(w + size, req.qtype);
  knot_wire_write_u16(w + size + 2, req.qclass);
  size += 4;

  std::uint16_t count = 0;
  for (const auto& ip : answer.ips) {
    // An A question is never answered with an AAAA record, nor the reverse.
    if (isV4(ip) != (req.qtype == kTypeA)) continue;
    std::uint8_t rdata[16];
    std::uint16_t type;
    std::uint16_t len;
    if (auto v4 = ipv4Number(ip)) {
      auto b = asio::ip::address_v4(*v4).to_bytes();
      std::memcpy(rdata, b.data(), 4);
      type = kTypeA;
      len = 4;
    } else {
      auto b = ip.to_v6().to_bytes();
      std::memcpy(rdata, b.data(), 16);
      type = kTypeAAAA;
      len = 16;
    }
    knot_rrset_t rr;
    knot_rrset_init(&rr, const_cast<knot_dname_t*>(req.qname.data()), type, KNOT_CLASS_IN,
                    answer.ttl);
    if (knot_rrset_add_rdata(&rr, rdata, len, nullptr) != KNOT_EOK) return {};
    // No compression context: every owner name is written out in full.
    int n = knot_rrset_to_wire(&rr, w + size, static_cast<std::uint16_t>(max - size), nullptr);
    knot_rdataset_clear(&rr.rrs, nullptr);
    if (n == KNOT_ESPACE) {
      // The records that fit stay; the asker may retry over TCP.
      knot_wire_set_tc(w);
      break;
    }
    if (n < 0) return {};
    size += static_cast<std::size_t>(n);
    ++count;
  }
  knot_wire_set_ancount(w, count);
  out.resize(size);
  return out;
}

}  // namespace tun2socks
