// A small authoritative zone for the reference service's DNS responders.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace refservice {

// Records from lines "name type value" (types A, AAAA, CNAME; "#" starts a
// comment). Names are case-insensitive; CNAME chains inside the zone are
// followed in answers.
class Zone {
 public:
  // False with `error` set on a line that does not parse.
  bool Load(const std::string& text, std::string& error);
  // The reply to a query message; empty when the query cannot be parsed.
  std::vector<std::uint8_t> Answer(const std::uint8_t* query, std::size_t size) const;

 private:
  // name (lower case, fully qualified) → type → record data in wire form
  std::map<std::string, std::map<std::uint16_t, std::vector<std::vector<std::uint8_t>>>> records_;
};

}  // namespace refservice
