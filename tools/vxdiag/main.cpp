// vxdiag: runs the client's modules one at a time and prints one JSON object
// per result line. Exits non-zero with {"ok":false,"error":...} on failure.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "core/context.h"
#include "dialer/dialer.h"
#include "util/json_file.h"
#include "util/process_info.h"

namespace {

namespace asio = boost::asio;
using Args = std::vector<std::string>;

void emit(const util::Json& j) { std::cout << j.dump() << std::endl; }

int fail(const std::string& error) {
  emit(util::Json{{"ok", false}, {"error", error}});
  return 1;
}

// dial HOST:PORT [--timeout-ms N]: one connection through the dialer.
int cmdDial(const Args& args) {
  if (args.empty()) return fail("usage: vxdiag dial HOST:PORT [--timeout-ms N]");
  long timeoutMs = 5000;
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--timeout-ms") timeoutMs = std::stol(args[i + 1]);
  }
  asio::io_context io;
  auto fut = asio::co_spawn(io,
                            dialer::DialTcpByAddr(core::Context::Background(), args[0],
                                                  std::chrono::milliseconds(timeoutMs)),
                            asio::use_future);
  io.run();
  auto [ec, conn] = fut.get();
  if (ec) return fail(ec.message());
  emit(util::Json{{"ok", true},
                  {"local", conn->LocalAddr().String()},
                  {"remote", conn->RemoteAddr().String()}});
  conn->Close();
  return 0;
}

int cmdVersion(const Args&) {
  emit(util::Json{{"ok", true}, {"version", util::VersionText()}});
  return 0;
}

const std::map<std::string, std::function<int(const Args&)>>& commands() {
  static const std::map<std::string, std::function<int(const Args&)>> c{
      {"dial", cmdDial},
      {"version", cmdVersion},
  };
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::string names;
    for (const auto& [name, fn] : commands()) names += (names.empty() ? "" : "|") + name;
    return fail("usage: vxdiag " + names + " ...");
  }
  auto it = commands().find(argv[1]);
  if (it == commands().end()) return fail(std::string("unknown command: ") + argv[1]);
  try {
    return it->second(Args(argv + 2, argv + argc));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
