// Running a helper program (an opener such as xdg-open) from a task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace platform {

namespace asio = boost::asio;

// Runs a program with an argument vector (argv[0] is the program, looked up
// in PATH; never a shell), with none of the client's descriptors, and waits
// for it without holding a thread; its output and error output together, cut
// to `maxOutput` bytes, until it ends (programs it leaves running are not
// waited for).
asio::awaitable<std::pair<std::string, std::error_code>> ExecCmd(std::string program,
                                                                 std::vector<std::string> args,
                                                                 std::size_t maxOutput = 64 * 1024);

}  // namespace platform
