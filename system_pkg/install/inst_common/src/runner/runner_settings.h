// Process-wide settings and small rules shared by the command runners.
#ifndef INST_RUNNER_RUNNER_SETTINGS_H
#define INST_RUNNER_RUNNER_SETTINGS_H

#include <stdarg.h>
#include <stddef.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace inst::runner {

// Budget of one captured run: 360 s, or none while the "/tmp/wise" marker is
// present. Asked once per call.
std::optional<std::chrono::milliseconds> CommandBudget();

// How long a worker simulates a stalled rpm when "/tmp/inst_ut_fail_command"
// is present (300 s).
std::chrono::milliseconds StallDuration();

// Takes the one-shot quiet flag of inst_runcmd_nologs (clearing it).
bool TakeQuietFlag();
void SetQuietFlag();

// The command of a runner that formats it: fmt with ap written into buf (size
// bytes). True when fmt is not NULL and the whole command fits in max_len
// characters; len, when given, receives vsnprintf's count (-1 for a NULL or
// unusable fmt).
bool FormatCommand(char *buf, size_t size, size_t max_len, const char *fmt, va_list ap, int *len = nullptr)
    __attribute__((format(printf, 4, 0)));

// Command lines that carry credentials are never written to trace or log.
bool CommandIsSecret(std::string_view cmd);

// A marker file in a world-writable directory is honoured only when it is a
// regular file owned by root (not a link to one).
bool RootMarkerPresent(const char *path);

// "/media/install_tmpfs" when the install tmpfs is mounted, else "/tmp".
std::string InstallTmpDir();

namespace testing {
// Shorten the run budget and the stall in tests; production never calls these
// and the library does not export them.
void SetCommandBudget(std::chrono::milliseconds budget);
void SetStallDuration(std::chrono::milliseconds stall);
}  // namespace testing

}  // namespace inst::runner

#endif
