/*
 * Builds DNS query messages and reads the answers of replies, using libknot for the wire format,
 * and reports failures through a "dns" error category. BuildQuestion packs a name, a type and an
 * id into wire bytes. MessageId lets a caller match a reply to its question, and AnswerTexts turns
 * the reply's answer records of one type into text.
 */
#include "dns/message.h"

#include <arpa/inet.h>

#include <memory>

#include "util/crypto.h"

extern "C" {
#include <libknot/libknot.h>
}

namespace dnsq {
namespace {

class CategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "dns"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::bad_name: return "dns: bad name";
      case Errc::pack: return "dns: cannot pack the question";
      case Errc::unpack: return "dns: cannot unpack the message";
      case Errc::id_mismatch: return "dns: reply for another question";
    }
    // Values outside Errc get a generic message.
    return "dns error";
  }
};

struct PktFree {
  // Deleter so a unique_ptr frees libknot packets on every return path.
  void operator()(knot_pkt_t* p) const { knot_pkt_free(p); }
};

}  // namespace

const std::error_category& Category() {
  static const CategoryImpl c;
  return c;
}

// "example.com" becomes "example.com.", "" becomes ".", and a name that already ends with a dot is
// unchanged.
std::string Fqdn(std::string_view name) {
  std::string s(name);
  if (s.empty() || s.back() != '.') s.push_back('.');
  return s;
}

std::error_code BuildQuestion(std::string_view name, std::uint16_t type, std::uint16_t id,
                              std::vector<std::uint8_t>& wire) {
  std::string fq = Fqdn(name);
  knot_dname_storage_t qname;
  if (knot_dname_from_str(qname, fq.c_str(), sizeof qname) == nullptr) return Errc::bad_name;
  std::unique_ptr<knot_pkt_t, PktFree> pkt(knot_pkt_new(nullptr, KNOT_WIRE_MAX_PKTSIZE, nullptr));
  if (!pkt) return Errc::pack;
  knot_wire_set_id(pkt->wire, id);
  // Sets the recursion-desired flag, so the resolver answers fully. The question class is always
  // IN.
  knot_wire_set_rd(pkt->wire);
  if (knot_pkt_put_question(pkt.get(), qname, KNOT_CLASS_IN, type) != KNOT_EOK) return Errc::pack;
  wire.assign(pkt->wire, pkt->wire + pkt->size);
  return {};
}

std::uint16_t RandomId() {
  auto b = util::RandomBytes(2);
  // The first byte is the high byte, so the value covers 0 to 65535.
  return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

std::uint16_t MessageId(const std::uint8_t* wire, std::size_t size) {
  // A message shorter than a header yields 0.
  return size >= KNOT_WIRE_HEADER_SIZE ? knot_wire_get_id(wire) : 0;
}

std::error_code AnswerTexts(const std::uint8_t* wire, std::size_t size, std::uint16_t type,
                            std::vector<std::string>& out) {
  // knot_pkt_new takes a 16-bit length and a non-const buffer, hence the size bound and the copy.
  // `copy` is declared before `pkt`, so it outlives the packet that points into it.
  if (size > KNOT_WIRE_MAX_PKTSIZE) return Errc::unpack;
  std::vector<std::uint8_t> copy(wire, wire + size);
  std::unique_ptr<knot_pkt_t, PktFree> pkt(
      knot_pkt_new(copy.data(), static_cast<std::uint16_t>(copy.size()), nullptr));
  if (!pkt) return Errc::unpack;
  int rc = knot_pkt_parse(pkt.get(), 0);
  // Trailing bytes after a complete message are tolerated.
  if (rc != KNOT_EOK && rc != KNOT_ETRAIL) return Errc::unpack;
  std::vector<std::string> texts;
  const knot_pktsection_t* answer = knot_pkt_section(pkt.get(), KNOT_ANSWER);
  for (std::uint16_t i = 0; i < answer->count; ++i) {
    const knot_rrset_t* rr = knot_pkt_rr(answer, i);
    if (rr->type != type) continue;
    for (std::uint16_t k = 0; k < rr->rrs.count; ++k) {
      const knot_rdata_t* rd = knot_rdataset_at(&rr->rrs, k);
      char buf[KNOT_DNAME_TXT_MAXLEN + 1];
      // A and AAAA data of the wrong length, and other types, add nothing. A reply with no
      // matching record gives an empty list without error, and `out` is only replaced on success.
      if (type == kTypeA && rd->len == 4) {
        texts.emplace_back(inet_ntop(AF_INET, rd->data, buf, sizeof buf));
      } else if (type == kTypeAAAA && rd->len == 16) {
        texts.emplace_back(inet_ntop(AF_INET6, rd->data, buf, sizeof buf));
      } else if (type == kTypeCNAME) {
        if (knot_dname_to_str(buf, knot_cname_name(rd), sizeof buf)) texts.emplace_back(buf);
      }
    }
  }
  out = std::move(texts);
  return {};
}

}  // namespace dnsq
