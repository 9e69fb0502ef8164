#include "util/duration_text.h"

#include <cstdint>

namespace util {
namespace {

constexpr std::uint64_t kSecond = 1'000'000'000;

__extension__ typedef unsigned __int128 u128;

// Appends v / 10^prec, a point and the non-zero-trailing fraction digits.
void appendScaled(std::string& out, std::uint64_t v, int prec) {
  std::uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  out += std::to_string(v / pow);
  std::uint64_t frac = v % pow;
  if (frac == 0) return;
  std::string digits(static_cast<std::size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

struct Unit {
  std::string_view name;
  std::uint64_t ns;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek small letter mu
    {"ms", 1'000'000},
    {"s", kSecond},
    {"m", 60 * kSecond},
    {"h", 3600 * kSecond},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  // The magnitude as unsigned, so that the smallest value has one too.
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (n < 0) {
    out += '-';
    u = ~u + 1;
  }
  if (u < kSecond) {
    if (u < 1'000) {
      out += std::to_string(u);
      out += "ns";
    } else if (u < 1'000'000) {
      appendScaled(out, u, 3);
      out += "\xC2\xB5s";
    } else {
      appendScaled(out, u, 6);
      out += "ms";
    }
    return out;
  }
  std::uint64_t secs = u / kSecond;
  std::uint64_t hours = secs / 3600;
  std::uint64_t mins = secs / 60 % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (secs >= 60) out += std::to_string(mins) + "m";
  appendScaled(out, secs % 60 * kSecond + u % kSecond, 9);
  out += 's';
  return out;
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  constexpr std::uint64_t kLimit = std::uint64_t(1) << 63;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!isDigit(s.front()) && s.front() != '.') return std::nullopt;
    // Integer part.
    std::uint64_t v = 0;
    bool pre = false;
    while (!s.empty() && isDigit(s.front())) {
      pre = true;
      std::uint64_t digit = static_cast<std::uint64_t>(s.front() - '0');
      if (v > (kLimit - digit) / 10) return std::nullopt;
      v = v * 10 + digit;
      s.remove_prefix(1);
    }
    // Fraction: digits past what 64 bits can scale are dropped.
    std::uint64_t f = 0, scale = 1;
    bool post = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      bool full = false;
      while (!s.empty() && isDigit(s.front())) {
        post = true;
        if (!full) {
          if (f > (kLimit - 9) / 10 || scale > kLimit / 10) {
            full = true;
          } else {
            f = f * 10 + static_cast<std::uint64_t>(s.front() - '0');
            scale *= 10;
          }
        }
        s.remove_prefix(1);
      }
    }
    if (!pre && !post) return std::nullopt;
    std::size_t ulen = 0;
    while (ulen < s.size() && s[ulen] != '.' && !isDigit(s[ulen])) ++ulen;
    if (ulen == 0) return std::nullopt;
    std::string_view uname = s.substr(0, ulen);
    s.remove_prefix(ulen);
    const Unit* unit = nullptr;
    for (const auto& cand : kUnits) {
      if (cand.name == uname) unit = &cand;
    }
    if (!unit) return std::nullopt;
    if (v > kLimit / unit->ns) return std::nullopt;
    v *= unit->ns;
    if (f > 0) {
      // f / scale < 1, so this adds less than one unit.
      auto part = static_cast<std::uint64_t>(static_cast<u128>(f) * unit->ns / scale);
      v += part;
      if (v > kLimit) return std::nullopt;
    }
    total += v;
    if (total > kLimit) return std::nullopt;
  }
  if (!neg && total == kLimit) return std::nullopt;
  std::int64_t out = neg ? static_cast<std::int64_t>(~total + 1) : static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(out);
}

}  // namespace util
