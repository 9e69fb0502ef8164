/*
 * Checks the JSON file helpers on a small record registered with VX_JSON_RECORD, which names the
 * fields to serialize in order. WriteJson writes compact text with record fields in declared order
 * and map keys in sorted order. GetJson fills a target from a file. Like the other helpers, both
 * return false on success.
 */
#include <gtest/gtest.h>

#include <map>

#include "common/test_dir.h"
#include "util/json_file.h"

namespace {

struct Conf {
  std::string Ls;
  bool Se = false;
  int Mode = 0;
};
VX_JSON_RECORD(Conf, Ls, Se, Mode)

TEST(WriteJson, RecordFieldsUnderTheirNamesInOrderCompact) {
  TestDir dir;
  ASSERT_FALSE(util::WriteJson(dir.file("conf.json"), Conf{"12", true, 3}));
  std::string text;
  ASSERT_FALSE(util::ReadFile(dir.file("conf.json"), text));
  EXPECT_EQ(text, R"({"Ls":"12","Se":true,"Mode":3})");
}

TEST(WriteJson, MapKeysSorted) {
  TestDir dir;
  std::map<std::string, int> m{{"b", 2}, {"a", 1}, {"C", 3}};
  ASSERT_FALSE(util::WriteJson(dir.file("m.json"), m));
  std::string text;
  util::ReadFile(dir.file("m.json"), text);
  // Byte order puts uppercase C before lowercase a and b.
  EXPECT_EQ(text, R"({"C":3,"a":1,"b":2})");
}

TEST(GetJson, RoundTripAndPartialRecords) {
  TestDir dir;
  // The embedded quote checks that escaping survives the round trip.
  Conf in{"x\"y", true, 2};
  ASSERT_FALSE(util::WriteJson(dir.file("c.json"), in));
  Conf out;
  ASSERT_FALSE(util::GetJson(dir.file("c.json"), out));
  EXPECT_EQ(out.Ls, in.Ls);
  EXPECT_EQ(out.Se, true);
  EXPECT_EQ(out.Mode, 2);

  // Absent fields keep their value; unknown keys are ignored.
  ASSERT_FALSE(util::WriteFileAtomic(dir.file("p.json"), R"({"Mode":1,"Other":[1,2]})"));
  Conf partial{"keep", true, 3};
  ASSERT_FALSE(util::GetJson(dir.file("p.json"), partial));
  EXPECT_EQ(partial.Ls, "keep");
  EXPECT_EQ(partial.Mode, 1);
}

// In the wrong-type case Ls is valid and comes before the bad Mode, yet it must stay "default". A
// failed read applies no field at all.
TEST(GetJson, ErrorsLeaveTheTargetUntouched) {
  TestDir dir;
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
  } cases[] = {
      {"missing", nullptr},
      {"syntax", R"({"Ls":"a",)"},
      {"wrong type", R"({"Ls":"a","Mode":"three"})"},
      {"not an object", R"([1,2,3])"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    std::string path = dir.file(std::string(c.name) + ".json");
    if (c.content) {
      ASSERT_FALSE(util::WriteFileAtomic(path, c.content));
    }
    Conf target{"default", true, 7};
    EXPECT_TRUE(util::GetJson(path, target)) << c.name;
    EXPECT_EQ(target.Ls, "default") << c.name;
    EXPECT_EQ(target.Mode, 7) << c.name;
  }
}

}  // namespace
