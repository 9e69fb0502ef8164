/*
 * Turns an HTTP request into a response based on its path, with files from the data directory read
 * again for each request. DNS queries are answered before anything else, so host faults never
 * touch them. Next, host_faults.json can delay a request or end it with a chosen status. After
 * that come the account endpoints, the version, download and range files, and the compressed
 * domestic lists. Any request left over gets an echo of itself as JSON.
 */
#include "api.h"

#include <openssl/base64.h>
#include <zlib.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "util/json_file.h"
#include "util/process_info.h"

namespace refservice {
namespace {

// Each response copies the request's HTTP version and keep-alive setting, and prepare_payload sets
// the body length.
Response make(const Request& req, http::status status, std::string body, const char* type) {
  Response res(status, req.version());
  res.set(http::field::server, "refservice");
  res.set(http::field::content_type, type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// Only letters, digits, '_', '-' and '.' are allowed, with no "..", so a name cannot contain a
// slash or climb out of its directory.
bool safeName(std::string_view name) {
  return !name.empty() &&
         name.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.") ==
             std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

// The value of parameter `key` in a query string, percent escapes left as
// they are (base64url needs none).
bool queryParam(std::string_view query, std::string_view key, std::string_view& value) {
  while (!query.empty()) {
    std::string_view part = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), part.size() + 1));
    // The key must match exactly and be followed by '=': in "xdns=1&dns=AB" only the second part
    // matches. The first match wins.
    if (part.size() > key.size() && part.substr(0, key.size()) == key && part[key.size()] == '=') {
      value = part.substr(key.size() + 1);
      return true;
    }
  }
  return false;
}

}  // namespace

bool DecodeBase64Url(std::string_view text, std::string& out) {
  // A length of 4n+1 cannot come from base64, so it is rejected before any work.
  if (text.empty() || text.size() % 4 == 1) return false;
  std::string std;
  std.reserve(text.size() + 3);
  for (char c : text) {
    if (c == '-') {
      std.push_back('+');
    } else if (c == '_') {
      std.push_back('/');
    } else if (std::isalnum(static_cast<unsigned char>(c))) {
      std.push_back(c);
    } else {
      return false;
    }
  }
  while (std.size() % 4) std.push_back('=');
  std::size_t n = 0;
  // EVP_DecodedLength gives an upper bound, and the actual size is set after decoding.
  if (!EVP_DecodedLength(&n, std.size())) return false;
  out.resize(n);
  if (!EVP_DecodeBase64(reinterpret_cast<std::uint8_t*>(out.data()), &n, out.size(),
                        reinterpret_cast<const std::uint8_t*>(std.data()), std.size())) {
    return false;
  }
  out.resize(n);
  return true;
}

Response Api::dnsQuery(const Request& req, std::string_view query) const {
  auto bad = [&](const char* why) {
    return make(req, http::status::bad_request, why, "text/plain");
  };
  std::string message;
  if (req.method() == http::verb::get) {
    std::string_view param;
    if (!queryParam(query, "dns", param)) return bad("missing dns parameter\n");
    if (!DecodeBase64Url(param, message)) return bad("dns parameter is not base64url\n");
  } else if (req.method() == http::verb::post) {
    // The media type must match exactly, so a type carrying parameters is refused.
    if (req[http::field::content_type] != "application/dns-message") {
      return make(req, http::status::unsupported_media_type, "expected application/dns-message\n",
                  "text/plain");
    }
    message = req.body();
  } else {
    auto res = make(req, http::status::method_not_allowed, "GET or POST\n", "text/plain");
    res.set(http::field::allow, "GET, POST");
    return res;
  }
  // A missing zone gets 404 only after the request itself has been checked.
  if (!zone_) return make(req, http::status::not_found, "no zone\n", "text/plain");
  auto reply = zone_->Answer(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  // An empty answer from the zone means the message was not a usable query.
  if (reply.empty()) return bad("not a DNS query\n");
  auto res = make(req, http::status::ok, std::string(reply.begin(), reply.end()),
                  "application/dns-message");
  res.set(http::field::cache_control, "max-age=0");
  return res;
}

std::string ZlibCompress(const std::string& text) {
  // compressBound guarantees the output fits; if compression fails, the result is an empty string.
  uLongf n = compressBound(text.size());
  std::string out(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &n,
                reinterpret_cast<const Bytef*>(text.data()), text.size(),
                Z_BEST_COMPRESSION) != Z_OK) {
    return {};
  }
  out.resize(n);
  return out;
}

Response Api::Handle(const Request& req) const {
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  auto file = [&](const std::string& name, std::string& out) {
    return !util::ReadFile(dir_ + "/" + name, out);
  };
  std::string body;

  // Everything after the first '?': "/login?id=1" gives "id=1", and a target without '?' gives an
  // empty query.
  std::string_view query =
      path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view{};
  if (path == "/dns-query") return dnsQuery(req, query);

  // Faults a test asks for by host (and path prefix): a slow or failing source.
  if (std::string faults; file("host_faults.json", faults)) {
    std::string_view host = req[http::field::host];
    // The port is stripped only when there is no ']': "api.test:8443" becomes "api.test", while a
    // bracketed IPv6 host is kept whole, port and all.
    if (auto colon = host.rfind(':');
        colon != std::string_view::npos && host.find(']') == std::string_view::npos) {
      host = host.substr(0, colon);
    }
    util::Json j;
    // A missing, unparsable or non-object fault file is ignored, and the request is served
    // normally.
    if (!util::ParseJson(faults, j) && j.is_object()) {
      auto it = j.find(std::string(host));
      // "path": only requests whose path starts with it.
      if (it != j.end() && it->is_object() && it->contains("path") && (*it)["path"].is_string() &&
          path.rfind((*it)["path"].get<std::string>(), 0) != 0) {
        it = j.end();
      }
      if (it != j.end() && it->is_object()) {
        auto number = [&](const char* key) {
          auto v = it->find(key);
          return v != it->end() && v->is_number_integer() ? v->get<int>() : 0;
        };
        int delay = number("delay_ms");
        // The delay is capped at one minute and blocks the calling thread.
        if (delay > 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(std::min(delay, 60000)));
        int status = number("status");
        // A status outside 100 to 599 adds no status fault, so the request goes on after any
        // delay.
        if (status >= 100 && status <= 599) {
          return make(req, static_cast<http::status>(status), "fault for " + std::string(host),
                      "text/plain");
        }
      }
    }
  }

  if (req.method() == http::verb::post && path == "/nloginV2.php") {
    return make(req, http::status::ok, accounts_->Login(req.body()), "text/plain; charset=utf-8");
  }
  if (req.method() == http::verb::post && path == "/cdn.php") {
    return make(req, http::status::ok, accounts_->ServerList(req.body()),
                "application/octet-stream");
  }
  if (req.method() == http::verb::get && path == "/login") {
    return make(req, http::status::ok, accounts_->ServerLogin(query), "text/plain; charset=utf-8");
  }
  if (req.method() == http::verb::get) {
    // "/version/" is 9 characters and "_v.json" is 7, so a length over 16 means the name before
    // the suffix is not empty. The name kept for the file includes the suffix.
    if (path.rfind("/version/", 0) == 0 && path.size() > 16 &&
        path.substr(path.size() - 7) == "_v.json") {
      std::string name(path.substr(9));
      if (!safeName(name)) return make(req, http::status::not_found, "not found", "text/plain");
      if (!file("version/" + name, body)) {
        // With no version file, a default naming this build's version is served, with empty text
        // and URL.
        body = util::Json{{"version", util::VersionText()}, {"text", ""}, {"url", ""}}.dump();
      }
      return make(req, http::status::ok, body, "application/json");
    }
    if (path.rfind("/files/", 0) == 0) {
      std::string name(path.substr(7));
      if (!safeName(name) || !file("files/" + name, body)) {
        return make(req, http::status::not_found, "not found", "text/plain");
      }
      return make(req, http::status::ok, body, "application/octet-stream");
    }
    for (const char* range : {"/ipv4.txt", "/gcore.ipv4.txt", "/cf.ipv4.txt"}) {
      if (path == range) {
        // The file name is the path without its leading slash.
        if (!file(std::string(range + 1), body))
          return make(req, http::status::not_found, "not found", "text/plain");
        return make(req, http::status::ok, body, "text/plain");
      }
    }
    for (auto [bin, json] : {std::pair{"/ip.china.4.bin", "china.4.json"},
                             std::pair{"/ip.china.6.bin", "china.6.json"}}) {
      if (path == bin) {
        if (!file(json, body)) return make(req, http::status::not_found, "not found", "text/plain");
        // The JSON file is sent zlib-compressed under the .bin path.
        return make(req, http::status::ok, ZlibCompress(body), "application/octet-stream");
      }
    }
  }

  // Echo: what arrived, for the relay and for people trying things.
  util::Json headers = util::Json::object();
  // Repeated header names keep only their last value.
  for (const auto& f : req) headers[std::string(f.name_string())] = std::string(f.value());
  // The body is echoed as a JSON string.
  util::Json echo{{"method", std::string(req.method_string())},
                  {"target", std::string(target)},
                  {"headers", headers},
                  {"body", req.body()}};
  // Bodies and header values need not be UTF-8: such bytes come back as U+FFFD.
  return make(req, http::status::ok,
              echo.dump(-1, ' ', false, util::Json::error_handler_t::replace), "application/json");
}

}  // namespace refservice
