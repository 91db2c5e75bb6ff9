/*
 * Turns the content octets of a certificate time into seconds since the epoch, and formats such
 * seconds for the logs. The length alone picks the form, 13 or 15 octets, and the range checks
 * come before SecondsSinceEpoch, which checks nothing itself. The C entry point logs a refused
 * text and returns kMalformedTime for it.
 */
#include "oid/cert_time.h"

#include <ctime>

#include "code_sign.h"
#include "common/cs_api.h"
#include "common/cs_log.h"

namespace cs {
namespace {

// Reads t[at] and t[at + 1] without a bounds check, so callers settle the size first.
bool Pair(std::span<const uint8_t> t, size_t at, int& value) {
  const uint8_t a = t[at], b = t[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  value = (a - '0') * 10 + (b - '0');
  return true;
}

constexpr bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<int64_t> ParseCertTime(std::span<const uint8_t> t) {
  int year = 0;
  size_t at = 0;
  if (t.size() == 13) {
    int yy;
    if (!Pair(t, 0, yy)) return std::nullopt;
    // 49 becomes 2049 and 50 becomes 1950.
    year = yy < 50 ? 2000 + yy : 1900 + yy;
    at = 2;
  } else if (t.size() == 15) {
    int hi, lo;
    if (!Pair(t, 0, hi) || !Pair(t, 2, lo)) return std::nullopt;
    year = hi * 100 + lo;
    at = 4;
  } else {
    return std::nullopt;
  }
  if (t[t.size() - 1] != 'Z') return std::nullopt;
  int mon, day, hh, mm, ss;
  if (!Pair(t, at, mon) || !Pair(t, at + 2, day) || !Pair(t, at + 4, hh) || !Pair(t, at + 6, mm) ||
      !Pair(t, at + 8, ss)) {
    return std::nullopt;
  }
  // The month test must stay ahead of DaysInMonth, which indexes its table with m - 1. A second of
  // 60 is refused.
  if (mon < 1 || mon > 12 || day < 1 || day > DaysInMonth(year, mon) || hh > 23 || mm > 59 || ss > 59) {
    return std::nullopt;
  }
  return SecondsSinceEpoch(year, mon, day, hh, mm, ss);
}

std::string LocalTimeText(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm;
  char buf[64];
  // strftime returns 0 when the text does not fit, and buf is then not usable.
  if (localtime_r(&tt, &tm) == nullptr || strftime(buf, sizeof buf, "%b %d, %Y %T %Z", &tm) == 0) return "?";
  return buf;
}

}  // namespace cs

extern "C" int64_t cs_convert_to_time_t(const uint8_t* text, int32_t len) {
  return cs::Guarded<int64_t>(cs::kMalformedTime, [&]() -> int64_t {
    std::optional<int64_t> t;
    if (text != nullptr && len > 0) t = cs::ParseCertTime({text, static_cast<size_t>(len)});
    if (!t) {
      cs::LogText(cs::Log::kVerify, "ASN1 invalid time:\n");
      return cs::kMalformedTime;
    }
    return *t;
  });
}
