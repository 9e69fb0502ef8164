#include "util/heap_trim.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Live counts in order, and the counts after which a trim is due.
TEST(CrowdTrim, TrimsWhenACrowdHasShrunkToAnEighth) {
  struct Case {
    const char* name;
    std::vector<std::size_t> live;
    std::vector<std::size_t> trimAt;
  };
  const Case cases[] = {
      {"small crowds never", {10, 63, 0, 50, 0}, {}},
      {"a crowd that ends", {1000, 500, 126, 125, 124, 0}, {125, 0}},
      // Each trim starts a new peak: a crowd draining slowly is trimmed on the
      // way down until what is left is smaller than the least peak.
      {"a slow drain", {10000, 1250, 1000, 156, 64, 19, 0}, {1250, 156, 19}},
      {"a new crowd after a trim", {800, 100, 0, 700, 80, 0}, {100, 0, 80, 0}},
      {"growth in between resets nothing", {640, 300, 640, 81, 80}, {80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::CrowdTrim t;
    std::vector<std::size_t> got;
    for (auto n : c.live) {
      if (t.Note(n)) got.push_back(n);
    }
    EXPECT_EQ(got, c.trimAt);
  }
}

}  // namespace
