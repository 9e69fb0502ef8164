#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "common/test_dir.h"
#include "util/bytes_pool.h"
#include "util/files.h"
#include "util/json_file.h"

namespace {

void setMtime(const std::string& path, std::time_t t) {
  timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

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
  EXPECT_FALSE(util::MakeDirs(dir.file("file/sub")));
}

TEST(WriteFileAtomic, ReplacesWholeAndLeavesNoTemporaries) {
  TestDir dir;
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
  EXPECT_EQ(entries, 1);
  EXPECT_TRUE(util::WriteFileAtomic(dir.file("no/such/dir/x"), "x"));
}

TEST(BytesPool, RecyclesBuffersOfItsSize) {
  util::bytesPool pool(65500);
  auto a = pool.Get();
  std::byte* raw = a.get();
  pool.Put(std::move(a));
  auto b = pool.Get();
  EXPECT_EQ(b.get(), raw);
  {
    auto lease = pool.Borrow();
    EXPECT_EQ(lease.size(), 65500u);
  }
  EXPECT_EQ(util::RelayPool().Size(), 65500u);
  EXPECT_EQ(util::TunnelPool().Size(), 65600u);
  EXPECT_EQ(util::PacketPool().Size(), 65535u);
}

}  // namespace
