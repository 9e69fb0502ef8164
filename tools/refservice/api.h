// The reference service's API host: what the client fetches from it.
#pragma once

#include <boost/beast/http.hpp>
#include <string>

namespace refservice {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Files served from the data directory:
//   version/<name>_v.json              the version file (a built-in one when absent)
//   ipv4.txt, gcore.ipv4.txt, cf.ipv4.txt   range texts
//   china.4.json, china.6.json         domestic lists in download form, sent
//                                      zlib-compressed as ip.china.4.bin / .6.bin
// Every other path gets an echo page describing the request.
class Api {
 public:
  explicit Api(std::string dataDir) : dir_(std::move(dataDir)) {}
  Response Handle(const Request& req) const;

 private:
  std::string dir_;
};

// zlib (RFC 1950) compression of a text.
std::string ZlibCompress(const std::string& text);

}  // namespace refservice
