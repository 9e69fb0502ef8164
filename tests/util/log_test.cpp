#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "common/log_capture.h"
#include "common/test_dir.h"
#include "util/json_file.h"
#include "util/log.h"

namespace {

TEST(WriteStrLog, LineIsStampSpacePartsAndLineFeed) {
  LogCapture cap;
  util::WriteStrLog();
  util::WriteStrLog("net.Listen:", std::string("address in use"), std::string_view("!"));
  std::string text = cap.Text();
  std::regex line(
      R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) \n(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) net\.Listen:address in use!\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(WriteStrLog, StampsFollowUtcPlus8WhateverTheMachineZone) {
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  util::SetChinaZone();
  LogCapture cap;
  std::time_t before = std::time(nullptr);
  util::WriteStrLog("x");
  std::time_t after = std::time(nullptr);
  std::string text = cap.Text();
  std::tm tm{};
  ASSERT_TRUE(strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) << text;
  // The stamp read as UTC is 8 hours ahead of the real UTC time.
  std::time_t stampAsUtc = timegm(&tm);
  EXPECT_GE(stampAsUtc, before + 8 * 3600);
  EXPECT_LE(stampAsUtc, after + 8 * 3600);
  // Local dates are built in the same zone.
  EXPECT_EQ(util::MakeLocalTime(2024, 1, 31, 23, 59, 59), 1706716799);
  EXPECT_EQ(util::FormatLocalCompact(1706716799), "20240131_235959");
}

}  // namespace
