#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>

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

TEST(WriteStrLog, TheLogStaysUnderItsCapKeepingTheNewestLines) {
  util::SetLogCap(64 * 1024);
  LogCapture cap;
  for (int i = 0; i < 20000; ++i) util::WriteStrLog("line ", std::to_string(i));
  std::string text = cap.Text();
  util::SetLogCap(util::kLogCap);
  EXPECT_LE(text.size(), 64u * 1024 + 100);
  EXPECT_GE(text.size(), 16u * 1024);
  EXPECT_EQ(text.rfind("(older lines dropped", 0), 0u) << text.substr(0, 100);
  EXPECT_NE(text.find("line 19999\n"), std::string::npos);
  // Whole lines only: every line after the marker is a stamped one.
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d line \d+)");
  std::size_t at = text.find('\n') + 1, lines = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    ASSERT_TRUE(std::regex_match(text.substr(at, end - at), line)) << text.substr(at, end - at);
    at = end + 1;
    ++lines;
  }
  EXPECT_GT(lines, 100u);
}

TEST(WritePeerLog, LinesOfAPeerAreShortAndFewAndCountTheRest) {
  LogCapture cap;
  const std::string flood(10000, 'x');
  for (int i = 0; i < 1000; ++i)
    util::WritePeerLog("test flood", "server said:", flood, "\nfake line");
  std::string text = cap.Text();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) ++lines;
  // Five a second; the loop may cross into another second or two.
  EXPECT_GE(lines, 5u);
  EXPECT_LE(lines, 15u);
  EXPECT_LE(text.size(), lines * (20 + 12 + util::kPeerPartMax + 3 + 10 + 40));
  EXPECT_EQ(text.find("\nfake line"), std::string::npos);  // no line of the peer's own

  // The next line of that kind says how many were left out.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  util::WritePeerLog("test flood", "server said:", "again");
  text = cap.Text();
  EXPECT_NE(text.find("server said:again ("), std::string::npos) << text.substr(text.size() - 200);
  EXPECT_NE(text.find(" more like it left out)"), std::string::npos);
}

}  // namespace
