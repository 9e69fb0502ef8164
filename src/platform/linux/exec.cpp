#include "platform/exec.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <variant>

#include "platform/linux/spawn.h"

namespace platform {

using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<std::pair<std::string, std::error_code>> ExecCmd(std::string program,
                                                                 std::vector<std::string> args,
                                                                 std::size_t maxOutput) {
  auto fail = [](std::error_code ec) { return std::pair{std::string(), ec}; };
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto spawned = detail::SpawnWithPipe(
      program, argv,
      {.searchPath = true, .quietInput = true, .captureOutput = true, .closeOthers = true});
  if (spawned.error) co_return fail(spawned.error);
  const pid_t pid = spawned.pid;
  if (spawned.pidfd < 0) {
    // Without one, the wait would hold a thread.
    ::close(spawned.pipe);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    co_return fail(std::make_error_code(std::errc::function_not_supported));
  }

  // The program's output until the program itself ends: a program it starts
  // and leaves running (a browser xdg-open starts) may keep the pipe open
  // for hours, and nobody waits for that.
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(ex, spawned.pipe), child(ex, spawned.pidfd);
  std::string text;
  char buf[4096];
  auto keep = [&](std::size_t n) {
    // Read on past the limit so that the program never blocks on a full pipe.
    std::size_t room = maxOutput > text.size() ? maxOutput - text.size() : 0;
    text.append(buf, std::min(room, n));
  };
  bool pipeOpen = true;
  for (;;) {
    if (!pipeOpen) {
      co_await child.async_wait(asio::posix::descriptor_base::wait_read,
                                asio::as_tuple(asio::use_awaitable));
      break;
    }
    // Waits only, then reads: a read raced against the child's end could be
    // cancelled after it took bytes from the pipe, and they would be lost.
    auto r = co_await (child.async_wait(asio::posix::descriptor_base::wait_read,
                                        asio::as_tuple(asio::use_awaitable)) ||
                       out.async_wait(asio::posix::descriptor_base::wait_read,
                                      asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) break;
    auto [ec] = std::get<1>(r);
    if (ec) {
      pipeOpen = false;
      continue;
    }
    ssize_t n = ::read(out.native_handle(), buf, sizeof buf);
    if (n > 0) {
      keep(static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      pipeOpen = false;  // the end of the output, or nothing more to read
    }
  }
  for (;;) {
    ssize_t n = ::read(out.native_handle(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    keep(static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) co_return std::pair{text, std::error_code(errno, std::system_category())};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) co_return std::pair{text, std::error_code()};
  if (WIFEXITED(status)) {
    co_return std::pair{text, std::error_code(WEXITSTATUS(status), std::generic_category())};
  }
  co_return std::pair{text, std::make_error_code(std::errc::interrupted)};
}

}  // namespace platform
