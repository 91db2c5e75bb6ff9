/*
 * Supplies the current time, which tests can pin, and the build date as the earliest believable
 * time. ClockIsSet compares the two.
 */
#include "common/cs_clock.h"

#include <ctime>

#include "oid/cert_time.h"

namespace cs {
namespace {

std::optional<int64_t> g_test_now;

// __DATE__ is "Mmm dd yyyy".
constexpr int BuildMonth(const char* d) {
  const char* names = "JanFebMarAprMayJunJulAugSepOctNovDec";
  for (int m = 0; m < 12; ++m) {
    if (d[0] == names[3 * m] && d[1] == names[3 * m + 1] && d[2] == names[3 * m + 2]) return m + 1;
  }
  return 1;
}
// A day below ten is padded with a space: "Jan  5 2024" gives 0 * 10 + 5, "Jan 15 2024" gives 1 *
// 10 + 5.
constexpr int BuildDay(const char* d) { return (d[4] == ' ' ? 0 : d[4] - '0') * 10 + (d[5] - '0'); }
constexpr int BuildYear(const char* d) {
  return (d[7] - '0') * 1000 + (d[8] - '0') * 100 + (d[9] - '0') * 10 + (d[10] - '0');
}

}  // namespace

int64_t Now() {
  if (g_test_now) return *g_test_now;
  return static_cast<int64_t>(time(nullptr));
}

int64_t ClockFloor() {
  static constexpr const char* kDate = __DATE__;
  return SecondsSinceEpoch(BuildYear(kDate), BuildMonth(kDate), BuildDay(kDate), 0, 0, 0);
}

void SetNowForTest(std::optional<int64_t> now) { g_test_now = now; }

}  // namespace cs
