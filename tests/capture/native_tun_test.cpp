// What the TUN device does without a device: the remembered GUID file, the
// throughput estimate and interface names.
#include <gtest/gtest.h>

#include <fstream>

#include "capture/native_tun.h"
#include "common/test_dir.h"
#include "platform/tun.h"

namespace {

// The temporary ofstream is closed at the end of the statement, so the whole text is on disk
// before ReadGuid opens the file.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(GuidTest, RoundTripInItsJsonForm) {
  TestDir dir;
  auto path = dir.file("voxtera.guid");
  vpn::GUID g{0xdeadbeef, 0x1234, 0x4abc, {1, 2, 3, 4, 5, 6, 7, 255}};
  ASSERT_FALSE(vpn::WriteGuid(path, g));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Fields are written in a fixed order as decimal numbers, for example Data2 0x1234 as 4660, with
  // Data4 as an eight-number array.
  EXPECT_EQ(text, R"({"Data1":3735928559,"Data2":4660,"Data3":19132,"Data4":[1,2,3,4,5,6,7,255]})");
  vpn::GUID back;
  ASSERT_TRUE(vpn::ReadGuid(path, back));
  EXPECT_EQ(back, g);
}

TEST(GuidTest, NothingRememberedForBadFiles) {
  const std::pair<const char*, const char*> cases[] = {
      {"all zero", R"({"Data1":0,"Data2":0,"Data3":0,"Data4":[0,0,0,0,0,0,0,0]})"},
      {"seven bytes", R"({"Data1":1,"Data2":2,"Data3":3,"Data4":[1,2,3,4,5,6,7]})"},
      {"nine bytes", R"({"Data1":1,"Data2":2,"Data3":3,"Data4":[1,2,3,4,5,6,7,8,9]})"},
      {"byte too big", R"({"Data1":1,"Data2":2,"Data3":3,"Data4":[1,2,3,4,5,6,7,256]})"},
      {"Data2 too big", R"({"Data1":1,"Data2":65536,"Data3":3,"Data4":[1,2,3,4,5,6,7,8]})"},
      {"negative", R"({"Data1":-1,"Data2":2,"Data3":3,"Data4":[1,2,3,4,5,6,7,8]})"},
      {"missing field", R"({"Data1":1,"Data3":3,"Data4":[1,2,3,4,5,6,7,8]})"},
      {"not json", "{"},
  };
  TestDir dir;
  for (const auto& [name, text] : cases) {
    // Every case writes to the same path, so each write replaces the previous case's contents.
    auto path = dir.file("g");
    writeFile(path, text);
    vpn::GUID g;
    EXPECT_FALSE(vpn::ReadGuid(path, g)) << name;
  }
  vpn::GUID g;
  // A file that does not exist is also reported as nothing remembered.
  EXPECT_FALSE(vpn::ReadGuid(dir.file("missing"), g));
}

TEST(GuidTest, NewGuidsDifferAndAreVersion4) {
  auto a = vpn::NewGuid(), b = vpn::NewGuid();
  EXPECT_NE(a, b);
  EXPECT_FALSE(a.IsZero());
  // The top four bits of Data3 hold the version, 4. The top two bits of Data4[0] must be binary
  // 10, the variant that random GUIDs carry.
  EXPECT_EQ(a.Data3 >> 12, 4);
  EXPECT_EQ(a.Data4[0] & 0xc0, 0x80);
}

TEST(RateJugglerTest, PublishesOncePerWindow) {
  vpn::rateJuggler r;
  // Times passed to Update are in nanoseconds, so this is one millisecond.
  constexpr std::int64_t ms = 1'000'000;
  // There are 1000 bytes over 600 ms, giving 1000 * 1000 / 600 = 1666 by integer division, per
  // second.
  r.Update(1000, 600 * ms);  // first window: started at 0, 600 ms ago
  EXPECT_EQ(r.Current(), 1000u * 1000 / 600);
  EXPECT_EQ(r.NextStartTime(), 600 * ms);
  // Bytes are added to the window that opened at 600 ms, but the published rate stays as it was.
  r.Update(50'000'000, 700 * ms);  // inside the new window: no change yet
  EXPECT_EQ(r.Current(), 1000u * 1000 / 600);
  // The window from 600 ms to 1100 ms now holds 50,000,000 + 50,000,000 bytes over 500 ms, giving
  // 200,000,000 per second.
  r.Update(50'000'000, 1100 * ms);  // 100 MB in 500 ms
  EXPECT_EQ(r.Current(), 200'000'000u);
  EXPECT_EQ(r.NextStartTime(), 1100 * ms);
}

TEST(TunNameTest, ValidLinuxNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"voxtera 20.0.88", "voxtera-20.0.88"},
      {"voxtera 20.0.88-long-suffix", "voxtera-20.0.88"},
      {"a/b:c d", "abc-d"},
      {"", "tun-"},
      {"..", "tun-.."},
  };
  // Going by the cases, spaces become '-', '/' and ':' are dropped, and the result is cut to 15
  // characters. A name that would be empty or only dots gets the "tun-" prefix.
  for (const auto& [in, want] : cases) EXPECT_EQ(platform::TunInterfaceName(in), want) << in;
}

}  // namespace
