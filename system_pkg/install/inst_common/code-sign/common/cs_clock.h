// The time that validity periods and CRL freshness are checked against.
#ifndef CS_COMMON_CS_CLOCK_H
#define CS_COMMON_CS_CLOCK_H

#include <cstdint>
#include <optional>

namespace cs {

int64_t Now();

// The library's build date. A clock before it has not been set (a card that
// booted without time): validity is then only warned about.
int64_t ClockFloor();
inline bool ClockIsSet(int64_t now) { return now >= ClockFloor(); }

void SetNowForTest(std::optional<int64_t> now);

}  // namespace cs

#endif
