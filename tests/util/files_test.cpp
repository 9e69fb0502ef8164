/*
 * Exercises the file helpers in temporary directories: NeedUpdate's modification-time test,
 * MakeDirs, replacement of whole files by WriteFileAtomic and ReplacingFile, WriteAll on pipes,
 * and the byte-buffer pools. WriteFileAtomic, ReadFile, Open, Write and Commit return false on
 * success and true on failure. MakeDirs returns true on success. WriteAll returns an error whose
 * value() is the errno and which tests false when the write succeeded.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iterator>
#include <thread>

#include "common/test_dir.h"
#include "util/bytes_pool.h"
#include "util/files.h"
#include "util/json_file.h"
#include "util/replacing_file.h"

namespace {

// Sets both the access and modification times to t, in whole seconds.
void setMtime(const std::string& path, std::time_t t) {
  timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

// The table shows the rule: a missing file is always due. An existing file is due only once now
// has reached when and its mtime is not after when; an mtime exactly at when still counts as due.
TEST(NeedUpdate, Boundaries) {
  TestDir dir;
  const std::time_t when = 1'700'000'000;
  struct Case {
    const char* name;
    bool exists;
    std::time_t mtime;
    std::time_t now;
    bool due;
  } cases[] = {
      {"missing file, when in the future", false, 0, when - 100, true},
      {"missing file, when passed", false, 0, when + 100, true},
      {"existing file, when in the future", true, when - 1000, when - 1, false},
      {"modified after when", true, when + 1, when + 100, false},
      {"modified exactly at when", true, when, when + 100, true},
      {"modified before when", true, when - 1, when + 100, true},
      {"now equals when, modified before", true, when - 1, when, true},
  };
  for (const auto& c : cases) {
    // &c - cases is the row index, so each row gets its own file.
    std::string path = dir.file(std::string("f") + std::to_string(&c - cases));
    if (c.exists) {
      ASSERT_FALSE(util::WriteFileAtomic(path, "data"));
      setMtime(path, c.mtime);
    }
    EXPECT_EQ(util::NeedUpdate(path, when, c.now), c.due) << c.name;
  }
}

TEST(MakeDirs, CreatesMissingParents) {
  TestDir dir;
  std::string deep = dir.file("a/b/c");
  EXPECT_TRUE(util::MakeDirs(deep));
  struct stat st {};
  EXPECT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(util::MakeDirs(deep)) << "existing directory is fine";
  ASSERT_FALSE(util::WriteFileAtomic(dir.file("file"), "x"));
  // A regular file in the middle of the path makes creation fail.
  EXPECT_FALSE(util::MakeDirs(dir.file("file/sub")));
}

TEST(WriteFileAtomic, ReplacesWholeAndLeavesNoTemporaries) {
  TestDir dir;
  // Writing short text over 100000 bytes checks that none of the old contents remain past the new
  // end.
  ASSERT_FALSE(util::WriteFileAtomic(dir.file("x"), std::string(100000, 'a')));
  ASSERT_FALSE(util::WriteFileAtomic(dir.file("x"), "short"));
  std::string text;
  ASSERT_FALSE(util::ReadFile(dir.file("x"), text));
  EXPECT_EQ(text, "short");
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  // Only x is left, so no temporary file remains beside it.
  EXPECT_EQ(entries, 1);
  // Missing parent directories are not created, and the write reports failure.
  EXPECT_TRUE(util::WriteFileAtomic(dir.file("no/such/dir/x"), "x"));
}

// A replacement dropped half-written leaves the old file and no temporary;
// a finished one has exactly the mode asked for, whatever the umask.
TEST(ReplacingFile, DroppedLeavesTheOldFileAndCommitSetsTheMode) {
  TestDir dir;
  const std::string path = dir.file("icon");
  ASSERT_FALSE(util::WriteFileAtomic(path, "old"));
  {
    // Leaving this block without Commit throws away the half-written replacement.
    util::ReplacingFile f(path, 0644);
    ASSERT_FALSE(f.Open());
    ASSERT_FALSE(f.Write("half of the n"));
  }
  std::string text;
  ASSERT_FALSE(util::ReadFile(path, text));
  EXPECT_EQ(text, "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // With umask 077 a plain create would lose the group and other bits, so getting 0644 shows that
  // the mode is set explicitly.
  mode_t old = ::umask(077);
  util::ReplacingFile f(path, 0644);
  ASSERT_FALSE(f.Open());
  ASSERT_FALSE(f.Write("new"));
  EXPECT_EQ(f.Size(), 3u);
  ASSERT_FALSE(f.Commit());
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_FALSE(util::ReadFile(path, text));
  EXPECT_EQ(text, "new");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  EXPECT_TRUE(f.Commit()) << "a second commit has nothing to rename";
}

// A pipe whose reader takes everything in small pieces on another thread, so
// the writer is held up many times before all of it is through.
TEST(WriteAll, WholeDataThroughSlowReaderAndErrorsAsValues) {
  // Ignoring SIGPIPE makes a write with no reader fail with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::fcntl(p[1], F_SETPIPE_SZ, 4096);
  // With the pipe shrunk to 4096 bytes, 300000 bytes take more than 73 fills, so the writer blocks
  // again and again.
  std::string data(300000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string got;
  std::thread reader([&] {
    char buf[1000];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  // WriteAll keeps writing after partial writes until everything is through, and then reports no
  // error.
  EXPECT_FALSE(util::WriteAll(p[1], data));
  ::close(p[1]);
  reader.join();
  EXPECT_EQ(got, data);

  // A non-blocking pipe takes what fits, then the failure is returned.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  // The kernel may round the size up, so cap is the real capacity, and it is all the first
  // non-blocking WriteAll can place before EAGAIN.
  int cap = ::fcntl(p[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(cap, 0);
  EXPECT_EQ(util::WriteAll(p[1], data).value(), EAGAIN);
  // Exactly cap bytes went in before the failure.
  EXPECT_EQ(::read(p[0], got.data(), got.size()), cap);
  ::close(p[0]);
  // With the read end closed, the write fails with EPIPE.
  EXPECT_EQ(util::WriteAll(p[1], "x").value(), EPIPE);
  ::close(p[1]);
  // The descriptor is closed now, so the write fails with EBADF.
  EXPECT_EQ(util::WriteAll(p[1], "x").value(), EBADF);
  EXPECT_FALSE(util::WriteAll(p[1], "")) << "nothing to write is done at once";
}

TEST(BytesPool, RecyclesBuffersOfItsSize) {
  util::bytesPool pool(65500);
  auto a = pool.Get();
  std::byte* raw = a.get();
  pool.Put(std::move(a));
  auto b = pool.Get();
  // The buffer put back is the one handed out next, so Put keeps it for reuse.
  EXPECT_EQ(b.get(), raw);
  {
    // The lease is sized to the pool's buffers and is held only within this block.
    auto lease = pool.Borrow();
    EXPECT_EQ(lease.size(), 65500u);
  }
  // Each shared pool has its own fixed buffer size.
  EXPECT_EQ(util::RelayPool().Size(), 65500u);
  EXPECT_EQ(util::TunnelPool().Size(), 65600u);
  EXPECT_EQ(util::PacketPool().Size(), 65535u);
}

}  // namespace
