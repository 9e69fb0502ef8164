// tls: one handshake with a browser preset or a custom ClientHello
// specification, and what it negotiated and sent.
#include <chrono>

#include "core/context.h"
#include "dialer/dialer.h"
#include "tls/methods.h"
#include "util/crypto.h"
#include "vxdiag.h"

namespace {

constexpr const char* kUsage =
    "tls --connect HOST:PORT --sni NAME (--preset 0..5 | --spec 1..3) [--ca PEMFILE]";

int tls(const std::vector<std::string>& args) {
  vxdiag::Options opt(args);
  auto connect = opt.Get("connect");
  auto preset = opt.Get("preset");
  auto spec = opt.Get("spec");
  // Exactly one of --preset and --spec must be given; giving both or neither fails. --sni is not
  // checked here because it defaults to the host.
  if (!connect || preset.has_value() == spec.has_value()) {
    return vxdiag::Fail(std::string("usage: vxdiag ") + kUsage);
  }
  tlsconn::HelloChoice choice;
  try {
    // stoi throws for a non-number, and an out-of-range value throws too, so both reach the same
    // catch. A preset is a 0-based index; a spec is 1-based and stored as n-1. For example, --spec
    // 2 becomes HelloChoice{false, 1}.
    int n = std::stoi(preset ? *preset : *spec);
    int max = preset ? static_cast<int>(tlsconn::kPresets.size()) - 1
                     : static_cast<int>(tlsconn::kCustomSpecs.size());
    int min = preset ? 0 : 1;
    if (n < min || n > max) throw std::out_of_range("choice");
    choice = tlsconn::HelloChoice{preset.has_value(), static_cast<std::size_t>(preset ? n : n - 1)};
  } catch (const std::exception&) {
    return vxdiag::Fail(preset ? "--preset must be 0..5" : "--spec must be 1..3");
  }
  std::string host, port;
  // The host split off here becomes the default SNI.
  if (auto ec = dialer::SplitHostPort(*connect, host, port)) return vxdiag::Fail(ec.message());
  std::string sni = opt.Get("sni", host);

  tlsconn::MethodsConfig cfg;
  cfg.CaFile = opt.Get("ca", "");
  tlsconn::Methods methods(cfg);
  // The lambda captures locals by reference; Run blocks until the task finishes, so those locals
  // outlive it.
  auto task = [&]() -> boost::asio::awaitable<tlsconn::HandshakeResult> {
    auto [ec, raw] = co_await dialer::DialTcpByAddr(core::Context::Background(), *connect,
                                                    std::chrono::seconds(5));
    // A dial failure leaves the ClientHello empty. A failed handshake can still return the bytes
    // it sent, which are printed below.
    if (ec) co_return tlsconn::HandshakeResult{ec, nullptr, {}};
    co_return co_await methods.HandshakeWith(core::Context::Background(), raw, sni, choice);
  };
  auto res = vxdiag::Run(task());
  auto hello = util::HexEncode(res.clientHello);
  if (res.ec) {
    util::Json out{{"ok", false}, {"error", res.ec.message()}};
    if (!hello.empty()) out["client_hello"] = hello;
    vxdiag::Emit(out);
    return 1;
  }
  // On success conn is set. Its negotiated state is read before the connection is closed.
  const auto& st = res.conn->State();
  vxdiag::Emit(util::Json{{"ok", true},
                          {"version", st.Version},
                          {"cipher", st.Cipher},
                          {"alpn", st.Alpn},
                          {"client_hello", hello}});
  res.conn->Close();
  return 0;
}
VXDIAG_COMMAND("tls", tls, kUsage);

}  // namespace
