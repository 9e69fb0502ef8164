#include <gtest/gtest.h>

#include "common/test_dir.h"
#include "util/json_file.h"
#include "util/settings.h"

namespace {

TEST(Settings, BuiltInValuesWithoutAFile) {
  TestDir dir;
  auto s = util::LoadSettings(dir.path());
  EXPECT_EQ(s.ApiBaseUrl, util::Settings{}.ApiBaseUrl);
  EXPECT_EQ(s.ApiBaseUrl.back(), '/');
  EXPECT_EQ(s.MarkerSuffix.size(), 6u);
  EXPECT_EQ(s.MarkerSuffix[0], '.');
}

TEST(Settings, FileOverridesKeysAndBadValuesKeepBuiltIns) {
  TestDir dir;
  ASSERT_FALSE(util::WriteFileAtomic(
      dir.file("settings.json"),
      R"({"ApiBaseUrl":"https://api.example.net:8443/","SupportEmail":42,"Unknown":"x"})"));
  auto s = util::LoadSettings(dir.path());
  EXPECT_EQ(s.ApiBaseUrl, "https://api.example.net:8443/");
  EXPECT_EQ(s.SupportEmail, util::Settings{}.SupportEmail);
}

TEST(Settings, MalformedFileMeansBuiltIns) {
  TestDir dir;
  for (const char* text : {"{", "[]", "\"x\"", ""}) {
    ASSERT_FALSE(util::WriteFileAtomic(dir.file("settings.json"), text));
    auto s = util::LoadSettings(dir.path());
    EXPECT_EQ(s.ApiBaseUrl, util::Settings{}.ApiBaseUrl) << text;
  }
}

}  // namespace
