// Certificate times: UTCTime and GeneralizedTime contents to seconds since the
// epoch, independent of the local time zone; and a time as the logs show it.
#ifndef CS_OID_CERT_TIME_H
#define CS_OID_CERT_TIME_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace cs {

// Seconds since the epoch of a UTC date and time (proleptic Gregorian).
constexpr int64_t SecondsSinceEpoch(int year, int month, int day, int hour, int minute, int second) {
  // Days from civil, shifted so that the year starts in March.
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = (month + 9) % 12;
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

// "YYMMDDhhmmssZ" (13 octets; years 50-99 are 19xx) or "YYYYMMDDhhmmssZ" (15
// octets), every field a digit pair within its range. Nothing for anything else.
std::optional<int64_t> ParseCertTime(std::span<const uint8_t> text);

// Value that a malformed time converts to: a moment long past.
inline constexpr int64_t kMalformedTime = 2;

// t as the logs show it, in local time: "Jan 02, 2006 15:04:05 UTC"; "?" when
// it cannot be shown.
std::string LocalTimeText(int64_t t);

}  // namespace cs

#endif
