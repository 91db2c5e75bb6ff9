// The three code-signing logs. Each message is appended with one
// open-write-close, without time stamps; a log that cannot be written loses the
// message and never changes a result.
#ifndef CS_COMMON_CS_LOG_H
#define CS_COMMON_CS_LOG_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace cs {

enum class Log { kVerify, kDebug1, kDebug2 };

inline constexpr const char* kVerifyLogPath = "/tmp/Signature_verify.log";
inline constexpr const char* kDebug1LogPath = "/tmp/Debug1.log";
inline constexpr const char* kDebug2LogPath = "/tmp/Debug2.log";

// A log that reaches this size is moved to "<name>.old" before the next
// message, so repeated verifications cannot fill /tmp.
inline constexpr int64_t kLogRotateBytes = 8 << 20;

const char* LogPath(Log log);

void LogText(Log log, std::string_view text);
void LogF(Log log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// printf into a string, for a line that goes to more than one place.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The hexadecimal dump of cs_print_binary, into "/tmp/Debug2.log".
void LogHexDump(std::span<const uint8_t> bytes);

// Fuzzing turns the logs off; nothing else does.
void SetLogsEnabledForTest(bool enabled);

}  // namespace cs

#endif
