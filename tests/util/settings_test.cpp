/*
 * These tests check how settings load and how the kill switch is stored. LoadSettings falls back
 * to built-in values when settings.json is missing or malformed, and applies each key separately,
 * so one bad value does not discard the others. StoreKillSwitch changes the current settings in
 * every case. It rewrites the file only when the file is absent or is a JSON object, and it keeps
 * the file's other keys.
 */
#include <gtest/gtest.h>

#include "common/test_dir.h"
#include "util/json_file.h"
#include "util/settings.h"

namespace {

TEST(Settings, BuiltInValuesWithoutAFile) {
  TestDir dir;
  auto s = util::LoadSettings(dir.path());
  EXPECT_EQ(s.ApiBaseUrl, util::Settings{}.ApiBaseUrl);
  // With no file, the built-in API base URL still ends in a slash, and the marker suffix is six
  // characters long and starts with a dot.
  EXPECT_EQ(s.ApiBaseUrl.back(), '/');
  EXPECT_EQ(s.MarkerSuffix.size(), 6u);
  EXPECT_EQ(s.MarkerSuffix[0], '.');
}

TEST(Settings, FileOverridesKeysAndBadValuesKeepBuiltIns) {
  TestDir dir;
  // WriteFileAtomic returns an error code, so false means the file was written.
  ASSERT_FALSE(util::WriteFileAtomic(
      dir.file("settings.json"),
      R"({"ApiBaseUrl":"https://api.example.net:8443/","SupportEmail":42,"Unknown":"x"})"));
  auto s = util::LoadSettings(dir.path());
  EXPECT_EQ(s.ApiBaseUrl, "https://api.example.net:8443/");
  // A number where a string is expected keeps the built-in value for that key alone, and the
  // unknown key is ignored without failing the load.
  EXPECT_EQ(s.SupportEmail, util::Settings{}.SupportEmail);
}

TEST(Settings, MalformedFileMeansBuiltIns) {
  TestDir dir;
  // The inputs are truncated JSON, an array, a bare string and an empty file; none of them is an
  // object, so each must give the built-ins.
  for (const char* text : {"{", "[]", "\"x\"", ""}) {
    ASSERT_FALSE(util::WriteFileAtomic(dir.file("settings.json"), text));
    auto s = util::LoadSettings(dir.path());
    EXPECT_EQ(s.ApiBaseUrl, util::Settings{}.ApiBaseUrl) << text;
  }
}

// The tray's switch: in force at once and kept in settings.json with the
// file's other keys; a file that is not an object is not replaced.
TEST(Settings, StoreKillSwitch) {
  struct Case {
    const char* what;
    // A null `before` leaves the directory without a settings file.
    const char* before;  // null: no file
    bool on;
    bool stored;
    const char* otherKey;  // a key that must survive, or null
  } cases[] = {
      {"no file", nullptr, true, true, nullptr},
      {"other keys kept", R"({"ApiBaseUrl":"https://api.example.net/","KillSwitch":false})", true,
       true, "ApiBaseUrl"},
      {"switched off", R"({"KillSwitch":true,"AllowLan":false})", false, true, "AllowLan"},
      {"malformed file left alone", "{", true, false, nullptr},
      {"not an object", "[1]", true, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestDir dir;
    const auto path = dir.file("settings.json");
    if (c.before) {
      ASSERT_FALSE(util::WriteFileAtomic(path, c.before));
    }
    // The current settings are seeded from the file first, so the switch starts from the state on
    // disk.
    util::SetCurrentSettings(util::LoadSettings(dir.path()));
    auto ec = util::StoreKillSwitch(dir.path(), c.on);
    // An empty error code means the file was written, and a failure's message is printed to help
    // diagnose it.
    EXPECT_EQ(!ec, c.stored) << ec.message();
    // The in-memory switch follows `on` even in the cases where the file is left unwritten.
    EXPECT_EQ(util::CurrentSettings()->KillSwitch, c.on);
    std::string text;
    util::ReadFile(path, text);
    if (c.stored) {
      EXPECT_EQ(util::LoadSettings(dir.path()).KillSwitch, c.on);
      util::Json j;
      ASSERT_FALSE(util::ParseJson(text, j));
      if (c.otherKey) {
        EXPECT_TRUE(j.contains(c.otherKey)) << text;
      }
    } else {
      // A file that was refused must come back byte for byte as it was written.
      EXPECT_EQ(text, c.before);
    }
  }
  // Resets the process-wide settings so that later tests do not see this test's switch.
  util::SetCurrentSettings({});
}

}  // namespace
