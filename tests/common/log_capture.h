#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "common/test_dir.h"
#include "util/json_file.h"
#include "util/log.h"

// Sends the run log to a file for the capture's lifetime, then back to where
// it went before.
class LogCapture {
 public:
  // In a temporary directory of its own (declared before path_, so it
  // exists when path_ is made).
  LogCapture() : path_(own_.file("run.log")) { start(); }
  explicit LogCapture(std::string path) : path_(std::move(path)) { start(); }
  // The file stays open: a task that has not ended yet may still be writing
  // the line it started (closing it under that write is a race).
  ~LogCapture() { util::SetLogFd(old_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::string s;
    util::ReadFile(path_, s);
    return s;
  }

 private:
  void start() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    old_ = util::LogFd();
    util::SetLogFd(fd_);
  }

  TestDir own_;
  std::string path_;
  int fd_ = -1;
  int old_ = STDOUT_FILENO;
};
