/*
 * Holds a small authoritative DNS zone and answers single queries from it. Load parses "name type
 * value" lines into records_ as wire-form record data, keyed by lower-case, dot-terminated name
 * and then by type. Answer parses a query with libknot, builds an authoritative response, and
 * fills its answer section from records_. When the queried type is absent, it follows in-zone
 * CNAME records for up to eight names. Zone answers come only from what Load stored, so Load runs
 * before a zone is shared with the responders.
 */
#include "dns_zone.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>

extern "C" {
#include <libknot/libknot.h>
}

namespace refservice {
namespace {

// Normalises a name to the map's key form: lower case, with a trailing dot added when missing, so
// "Example.COM" and "example.com." both become "example.com.".
std::string lowerFqdn(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (s.empty() || s.back() != '.') s.push_back('.');
  return s;
}

// Deleter that lets std::unique_ptr release libknot packets on every return path of Answer.
struct PktFree {
  void operator()(knot_pkt_t* p) const { knot_pkt_free(p); }
};

}  // namespace

// Parses line by line and stops at the first bad line, leaving any records from earlier lines in
// records_. Blank and comment-only lines are skipped, and tokens after the value are ignored.
// Repeated name and type pairs add further records to the same set.
bool Zone::Load(const std::string& text, std::string& error) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    // Everything from the first '#' on is dropped; a line without '#' is kept whole because find
    // gives npos.
    line = line.substr(0, line.find('#'));
    std::istringstream f(line);
    std::string name, type, value;
    if (!(f >> name)) continue;
    if (!(f >> type >> value)) {
      error = "line " + std::to_string(n) + ": expected name type value";
      return false;
    }
    std::vector<std::uint8_t> rdata;
    std::uint16_t t = 0;
    if (type == "A") {
      t = KNOT_RRTYPE_A;
      rdata.resize(4);
      // A value that is not a dotted IPv4 address clears rdata, which the check below reports as a
      // bad record.
      if (inet_pton(AF_INET, value.c_str(), rdata.data()) != 1) rdata.clear();
    } else if (type == "AAAA") {
      t = KNOT_RRTYPE_AAAA;
      rdata.resize(16);
      if (inet_pton(AF_INET6, value.c_str(), rdata.data()) != 1) rdata.clear();
    } else if (type == "CNAME") {
      t = KNOT_RRTYPE_CNAME;
      knot_dname_storage_t wire;
      std::string target = lowerFqdn(value);
      // The target is normalised like owner names. knot_dname_size gives the encoded length, so
      // only the used part of the storage is copied.
      if (knot_dname_from_str(wire, target.c_str(), sizeof wire)) {
        rdata.assign(wire, wire + knot_dname_size(wire));
      }
    }
    // Unknown types leave t at 0 and unparseable values leave rdata empty; both end the load with
    // the line number.
    if (t == 0 || rdata.empty()) {
      error = "line " + std::to_string(n) + ": bad record";
      return false;
    }
    records_[lowerFqdn(name)][t].push_back(std::move(rdata));
  }
  return true;
}

// Returns an empty vector when the query is too large, does not parse, or does not carry exactly
// one question. The callers send nothing in that case.
std::vector<std::uint8_t> Zone::Answer(const std::uint8_t* query, std::size_t size) const {
  // Keeps the length within the 16-bit size that knot_pkt_new is given below.
  if (size > KNOT_WIRE_MAX_PKTSIZE) return {};
  // knot_pkt_new takes a writable buffer and the caller's bytes are const, so the parser works on
  // a private copy.
  std::vector<std::uint8_t> copy(query, query + size);
  std::unique_ptr<knot_pkt_t, PktFree> q(
      knot_pkt_new(copy.data(), static_cast<std::uint16_t>(copy.size()), nullptr));
  if (!q || knot_pkt_parse(q.get(), 0) != KNOT_EOK || knot_wire_get_qdcount(q->wire) != 1)
    return {};
  std::unique_ptr<knot_pkt_t, PktFree> r(knot_pkt_new(nullptr, KNOT_WIRE_MAX_PKTSIZE, nullptr));
  if (!r || knot_pkt_init_response(r.get(), q.get()) != KNOT_EOK) return {};
  // Each reply is marked authoritative and also carries the recursion-available bit.
  knot_wire_set_aa(r->wire);
  knot_wire_set_ra(r->wire);

  char buf[KNOT_DNAME_TXT_MAXLEN + 1];
  if (!knot_dname_to_str(buf, knot_pkt_qname(q.get()), sizeof buf)) return {};
  std::string name = lowerFqdn(buf);
  std::uint16_t qtype = knot_pkt_qtype(q.get());
  if (knot_pkt_begin(r.get(), KNOT_ANSWER) != KNOT_EOK) return {};

  // exists turns true once any name on the chain is in the zone. A known name without the asked
  // type therefore gets NOERROR with an empty answer, and only a missing first name gets NXDOMAIN.
  bool exists = false;
  for (int hops = 0; hops < 8; ++hops) {
    auto it = records_.find(name);
    if (it == records_.end()) break;
    exists = true;
    // Adds every record of `type` at the current name as one set with TTL 60, and returns false
    // only when the name has no records of that type.
    auto put = [&](std::uint16_t type) -> bool {
      auto rt = it->second.find(type);
      if (rt == it->second.end()) return false;
      knot_dname_storage_t owner;
      knot_dname_from_str(owner, name.c_str(), sizeof owner);
      knot_rrset_t* rr = knot_rrset_new(owner, type, KNOT_CLASS_IN, 60, nullptr);
      for (const auto& rd : rt->second) {
        knot_rrset_add_rdata(rr, rd.data(), static_cast<std::uint16_t>(rd.size()), nullptr);
      }
      // The packet keeps a copy of the set's head and, with KNOT_PF_FREE, owns
      // its name and data from then on; the head itself is ours to free.
      if (knot_pkt_put(r.get(), KNOT_COMPR_HINT_NONE, rr, KNOT_PF_FREE) == KNOT_EOK) {
        std::free(rr);
      } else {
        knot_rrset_free(rr, nullptr);
      }
      return true;
    };
    // Asked type found at this name: the answer is complete.
    if (put(qtype)) break;
    // Follow a CNAME inside the zone.
    if (qtype != KNOT_RRTYPE_CNAME && put(KNOT_RRTYPE_CNAME)) {
      const auto& target = it->second.at(KNOT_RRTYPE_CNAME).front();
      if (!knot_dname_to_str(buf, target.data(), sizeof buf)) break;
      name = lowerFqdn(buf);
      continue;
    }
    break;
  }
  // Sets the NXDOMAIN code, then returns the finished wire bytes.
  if (!exists) knot_wire_set_rcode(r->wire, KNOT_RCODE_NXDOMAIN);
  return std::vector<std::uint8_t>(r->wire, r->wire + r->size);
}

}  // namespace refservice
