// The frame of the diagnostics tool: subcommand registration, options, output.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "util/json_file.h"

namespace vxdiag {

// "--name value" options, "--flag" switches (no value when the next word is an
// option or absent) and positional words.
class Options {
 public:
  Options(const std::vector<std::string>& args, const std::vector<std::string>& switches = {});
  std::optional<std::string> Get(const std::string& name) const;
  std::string Get(const std::string& name, const std::string& fallback) const;
  bool Has(const std::string& name) const;
  const std::vector<std::string>& Positional() const { return positional_; }

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> positional_;
};

using Command = int (*)(const std::vector<std::string>& args);

struct Registrar {
  Registrar(const char* name, Command fn, const char* usage);
};

// One JSON object per line on standard output.
void Emit(const util::Json& j);
// {"ok":false,"error":...}; returns the exit status 1.
int Fail(const std::string& error);

// Runs a task on the process runtime and waits for its result.
template <typename T>
T Run(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(core::Runtime::Get().NewStrand(), std::move(task),
                               boost::asio::use_future)
      .get();
}

}  // namespace vxdiag

#define VXDIAG_COMMAND(name, fn, usage) \
  static const ::vxdiag::Registrar vxdiagRegistrar_##fn(name, fn, usage)
