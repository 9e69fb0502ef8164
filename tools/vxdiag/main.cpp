// vxdiag: runs the client's modules one at a time and prints one JSON object
// per result line. Exits non-zero with {"ok":false,"error":...} on failure.
#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "vxdiag.h"

namespace vxdiag {
namespace {

struct Entry {
  Command fn;
  std::string usage;
};

std::map<std::string, Entry>& registry() {
  static std::map<std::string, Entry> r;
  return r;
}

}  // namespace

Registrar::Registrar(const char* name, Command fn, const char* usage) {
  registry()[name] = Entry{fn, usage};
}

Options::Options(const std::vector<std::string>& args, const std::vector<std::string>& switches) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a.size() > 2 && a.rfind("--", 0) == 0) {
      auto name = a.substr(2);
      bool isSwitch = std::find(switches.begin(), switches.end(), name) != switches.end();
      if (!isSwitch && i + 1 < args.size()) {
        values_[name] = args[++i];
      } else {
        values_[name] = "";
      }
    } else {
      positional_.push_back(a);
    }
  }
}

std::optional<std::string> Options::Get(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string Options::Get(const std::string& name, const std::string& fallback) const {
  return Get(name).value_or(fallback);
}

bool Options::Has(const std::string& name) const { return values_.count(name) > 0; }

void Emit(const util::Json& j) { std::cout << j.dump() << std::endl; }

int Fail(const std::string& error) {
  Emit(util::Json{{"ok", false}, {"error", error}});
  return 1;
}

}  // namespace vxdiag

int main(int argc, char** argv) {
  auto& reg = vxdiag::registry();
  if (argc < 2 || reg.find(argv[1]) == reg.end()) {
    for (const auto& [name, e] : reg) std::cerr << "  vxdiag " << e.usage << "\n";
    return vxdiag::Fail(argc < 2 ? std::string("usage: vxdiag COMMAND ...")
                                 : std::string("unknown command: ") + argv[1]);
  }
  int status;
  try {
    status = reg[argv[1]].fn(std::vector<std::string>(argv + 2, argv + argc));
  } catch (const std::exception& e) {
    status = vxdiag::Fail(e.what());
  }
  // Background tasks (probe cycles, relays) may still run on the runtime's
  // threads: end without running static destructors under them.
  std::cout.flush();
  std::_Exit(status);
}
