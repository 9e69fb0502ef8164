// The reference service's API host: what the client fetches from it.
#pragma once

#include <boost/beast/http.hpp>
#include <memory>
#include <string>

#include "accounts.h"
#include "dns_zone.h"

namespace refservice {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Files served from the data directory:
//   version/<name>_v.json              the version file (a built-in one when absent)
//   ipv4.txt, gcore.ipv4.txt, cf.ipv4.txt   range texts
//   files/<name>                       downloads (new versions)
//   china.4.json, china.6.json         domestic lists in download form, sent
//                                      zlib-compressed as ip.china.4.bin / .6.bin
//   /dns-query                         DNS over HTTPS (RFC 8484) from `zone`: GET
//                                      with ?dns=<base64url>, or POST of an
//                                      application/dns-message body
//   POST /nloginV2.php, POST /cdn.php, GET /login   accounts (accounts.h)
//   host_faults.json                   {"HOST":{"delay_ms":N,"status":N,"path":P}}:
//                                      requests whose Host is HOST (and whose path
//                                      starts with P, when given) wait (blocking
//                                      the connection's thread) and/or get that status
// Every other path gets an echo page describing the request. Files are read
// again for every request.
// Handle may be called from several threads at once.
class Api {
 public:
  explicit Api(std::string dataDir, std::shared_ptr<const Zone> zone = nullptr)
      : dir_(std::move(dataDir)),
        zone_(std::move(zone)),
        accounts_(std::make_shared<Accounts>(dir_)) {}
  Response Handle(const Request& req) const;
  // The account store, for listeners that check session tokens.
  std::shared_ptr<const Accounts> AccountStore() const { return accounts_; }

 private:
  Response dnsQuery(const Request& req, std::string_view query) const;

  std::string dir_;
  std::shared_ptr<const Zone> zone_;
  std::shared_ptr<const Accounts> accounts_;
};

// Decodes unpadded base64url (RFC 4648 section 5); false on any other input.
bool DecodeBase64Url(std::string_view text, std::string& out);

// zlib (RFC 1950) compression of a text.
std::string ZlibCompress(const std::string& text);

}  // namespace refservice
