#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "common/test_dir.h"
#include "util/json_file.h"
#include "util/log.h"

namespace {

// Sends log lines to a file for the test's lifetime.
class LogCapture {
 public:
  LogCapture() : path_(dir_.file("run.log")) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    old_ = util::LogFd();
    util::SetLogFd(fd_);
  }
  ~LogCapture() {
    util::SetLogFd(old_);
    ::close(fd_);
  }
  std::string text() const {
    std::string s;
    util::ReadFile(path_, s);
    return s;
  }

 private:
  TestDir dir_;
  std::string path_;
  int fd_ = -1;
  int old_ = 1;
};

TEST(WriteStrLog, LineIsStampSpacePartsAndLineFeed) {
  LogCapture cap;
  util::WriteStrLog();
  util::WriteStrLog("net.Listen:", std::string("address in use"), std::string_view("!"));
  std::string text = cap.text();
  std::regex line(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) \n(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) net\.Listen:address in use!\n)");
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
  std::string text = cap.text();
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
