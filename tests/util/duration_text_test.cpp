// The compact duration notation of the run log and the edge cache files.
#include "util/duration_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Each row is formatted and then parsed back, so it checks both directions. Zero is written 0s,
// units step from ns through µs and ms to s, and hours and minutes appear only from a minute up.
// The int64 limits give 2562047 hours, and the minimum's magnitude is one nanosecond larger than
// the maximum's.
TEST(DurationText, FormatsLikeTheRunLog) {
  struct Case {
    nanoseconds d;
    const char* text;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1µs"},
      {1500ns, "1.5µs"},
      {850us, "850µs"},
      {187234500ns, "187.2345ms"},
      {12500us, "12.5ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {62s, "1m2s"},
      {3600s, "1h0m0s"},
      {3723s + 4ms, "1h2m3.004s"},
      {-1500ms, "-1.5s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::FormatDuration(c.d), c.text);
    auto back = util::ParseDuration(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.d) << c.text;
  }
}

// Parsing accepts a leading sign, a bare 0, u and both byte spellings of the micro sign, and a
// fraction with digits on only one side of the point. Fractions below a nanosecond truncate to
// zero. A missing unit, a missing number, inner spaces, a second point and anything past the int64
// range are refused rather than wrapped.
TEST(DurationText, ParsesTheNotationAndRejectsTheRest) {
  struct Case {
    const char* text;
    std::optional<nanoseconds> want;
  };
  const Case cases[] = {
      {"0", 0ns},
      {"+5s", 5s},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},
      {"1\xCE\xBCs", 1us},
      {"1h1m1.5s", 3661500ms},
      {"1.5h", 5400s},
      {".5s", 500ms},
      {"5.s", 5s},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<std::int64_t>::min())},
      {"0.000000000999s", 0ns},
      {"", std::nullopt},
      {"1", std::nullopt},
      {"ms", std::nullopt},
      {".s", std::nullopt},
      {"1.5.5s", std::nullopt},
      {"1x", std::nullopt},
      {"1 s", std::nullopt},
      {"-", std::nullopt},
      {"9223372036854775808ns", std::nullopt},
      {"2562048h", std::nullopt},
      {"99999999999999999999999s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(util::ParseDuration(c.text), c.want) << c.text;
}

TEST(DurationText, RoundTripsEveryValue) {
  // The fixed seed makes every run test the same values.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    // Values of every magnitude, not only the large ones.
    std::int64_t v = static_cast<std::int64_t>(rng() >> (rng() % 64));
    // Half the values are negated, so negative durations are covered at each magnitude too.
    if (rng() & 1) v = -v;
    auto back = util::ParseDuration(util::FormatDuration(nanoseconds(v)));
    ASSERT_TRUE(back) << v;
    // Exact equality: formatting must keep every nanosecond digit, even for the largest values.
    ASSERT_EQ(back->count(), v);
  }
}

}  // namespace
