/*
 * Tests the single-instance lock: the first AcquireInstanceLock for a name wins and later calls
 * fail, and AskInstanceToShow succeeds only once the holder has called ServeInstanceRequests. The
 * order matters, since asking before serving gets no answer. The shown counter goes up by one for
 * each accepted request. connectRaw and readAll talk to the holder's abstract socket directly, so
 * the test can send malformed, idle or foreign-user requests and check that each reply is empty.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

using namespace std::chrono_literals;

// The lock's abstract address as the holder binds it (name + "." + uid).
int connectRaw(const std::string& id) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The address is abstract: sun_path[0] stays zero from sa{} and the id follows with no
  // terminator, so the length counts only the offset, that zero byte and the id bytes; a 30-byte
  // id gives offsetof plus 31.
  std::memcpy(sa.sun_path + 1, id.data(), id.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + id.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    ::close(fd);
    return -1;
  }
  // The three-second receive timeout makes recv in readAll fail instead of blocking when the
  // server never closes.
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string readAll(int fd) {
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// One process holds one lock: the whole story in one test.
TEST(InstanceLock, SecondLaunchAsksTheHolderToShow) {
  // The pid in the name keeps concurrent runs of this test from sharing one lock.
  const std::string name = "vx-instance-test-" + std::to_string(::getpid());
  EXPECT_FALSE(platform::AskInstanceToShow(name, 500ms)) << "nobody holds it yet";

  ASSERT_TRUE(platform::AcquireInstanceLock(name));
  EXPECT_FALSE(platform::AcquireInstanceLock(name)) << "held";
  // Held but not yet served: the second launch gets no answer.
  EXPECT_FALSE(platform::AskInstanceToShow(name, 500ms));

  std::atomic<int> shown{0};
  platform::ServeInstanceRequests([&] { shown.fetch_add(1); });
  // Each answered ask runs the action exactly once, as the count after each call shows.
  EXPECT_TRUE(platform::AskInstanceToShow(name, 3000ms));
  EXPECT_EQ(shown.load(), 1);
  EXPECT_TRUE(platform::AskInstanceToShow(name, 3000ms));
  EXPECT_EQ(shown.load(), 2);

  const std::string id = name + "." + std::to_string(::getuid());
  struct Case {
    const char* what;
    std::string send;
  } cases[] = {
      {"another message", "quit\n"},
      {"a request cut short", "sho"},
      {"nothing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = connectRaw(id);
    ASSERT_GE(fd, 0);
    // The empty case sends no bytes and only half-closes.
    if (!c.send.empty()) ::send(fd, c.send.data(), c.send.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // Each of these gets an empty reply and does not run the action, so shown is still 2 before
    // the next valid request makes it 3.
    EXPECT_EQ(readAll(fd), "");
    ::close(fd);
  }
  // A peer that sends nothing and keeps the connection open holds the
  // server for a second at most.
  int idle = connectRaw(id);
  ASSERT_GE(idle, 0);
  // The 2500ms bound is under the ask's 3000ms timeout, so passing shows that the idle peer did
  // not use up the whole wait.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(platform::AskInstanceToShow(name, 3000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  ::close(idle);
  EXPECT_EQ(shown.load(), 3);

  // Another user reaching the same address is closed unanswered.
  if (::getuid() == 0) {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipefd[0]);
      // The child's exit codes 2 and 3 mark which step failed; the parent only checks for 0.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      int fd = connectRaw(id);
      if (fd < 0) ::_exit(3);
      ::send(fd, "show\n", 5, MSG_NOSIGNAL);
      std::string got = readAll(fd);
      ::write(pipefd[1], got.data(), got.size());
      ::_exit(0);
    }
    ::close(pipefd[1]);
    // The read ends when the child exits and closes its end of the pipe.
    std::string got = readAll(pipefd[0]);
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(got, "");
    EXPECT_EQ(shown.load(), 3) << "another user's request ran the action";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the other user could not connect";
  }
}

}  // namespace
