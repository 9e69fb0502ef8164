#include "api.h"

#include <zlib.h>

#include "util/json_file.h"
#include "util/process_info.h"

namespace refservice {
namespace {

Response make(const Request& req, http::status status, std::string body, const char* type) {
  Response res(status, req.version());
  res.set(http::field::server, "refservice");
  res.set(http::field::content_type, type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

bool safeName(std::string_view name) {
  return !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.") ==
                              std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

}  // namespace

std::string ZlibCompress(const std::string& text) {
  uLongf n = compressBound(text.size());
  std::string out(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(text.data()),
                text.size(), Z_BEST_COMPRESSION) != Z_OK) {
    return {};
  }
  out.resize(n);
  return out;
}

Response Api::Handle(const Request& req) const {
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  auto file = [&](const std::string& name, std::string& out) { return !util::ReadFile(dir_ + "/" + name, out); };
  std::string body;

  if (req.method() == http::verb::get) {
    if (path.rfind("/version/", 0) == 0 && path.size() > 16 && path.substr(path.size() - 7) == "_v.json") {
      std::string name(path.substr(9));
      if (!safeName(name)) return make(req, http::status::not_found, "not found", "text/plain");
      if (!file("version/" + name, body)) {
        body = util::Json{{"version", util::VersionText()}, {"text", ""}, {"url", ""}}.dump();
      }
      return make(req, http::status::ok, body, "application/json");
    }
    for (const char* range : {"/ipv4.txt", "/gcore.ipv4.txt", "/cf.ipv4.txt"}) {
      if (path == range) {
        if (!file(std::string(range + 1), body)) return make(req, http::status::not_found, "not found", "text/plain");
        return make(req, http::status::ok, body, "text/plain");
      }
    }
    for (auto [bin, json] : {std::pair{"/ip.china.4.bin", "china.4.json"}, std::pair{"/ip.china.6.bin", "china.6.json"}}) {
      if (path == bin) {
        if (!file(json, body)) return make(req, http::status::not_found, "not found", "text/plain");
        return make(req, http::status::ok, ZlibCompress(body), "application/octet-stream");
      }
    }
  }

  // Echo: what arrived, for the relay and for people trying things.
  util::Json headers = util::Json::object();
  for (const auto& f : req) headers[std::string(f.name_string())] = std::string(f.value());
  util::Json echo{{"method", std::string(req.method_string())},
                  {"target", std::string(target)},
                  {"headers", headers},
                  {"body", req.body()}};
  return make(req, http::status::ok, echo.dump(), "application/json");
}

}  // namespace refservice
