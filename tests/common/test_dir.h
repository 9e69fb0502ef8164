#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

// A fresh temporary directory, removed with its contents at the end.
class TestDir {
 public:
  TestDir() {
    char tmpl[] = "/tmp/vxtest.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
