/*
 * Keeps the command budget, the stall length and the quiet flag in process-wide atomics, next to
 * the rules on command length, secret commands and marker files that the runners share.
 */
#include "runner/runner_settings.h"

#include <stdio.h>
#include <sys/stat.h>

#include <atomic>

#include "instcomm_runner.h"

namespace inst::runner {
namespace {

constexpr std::chrono::milliseconds kDefaultBudget{360 * 1000};
constexpr std::chrono::milliseconds kDefaultStall{300 * 1000};
constexpr const char kWiseMarker[] = "/tmp/wise";
constexpr const char kInstallTmpfs[] = "/media/install_tmpfs";

std::atomic<long long> g_budget_ms{kDefaultBudget.count()};
std::atomic<long long> g_stall_ms{kDefaultStall.count()};
std::atomic<bool> g_quiet{false};

}  // namespace

std::optional<std::chrono::milliseconds> CommandBudget() {
  if (RootMarkerPresent(kWiseMarker)) return std::nullopt;
  return std::chrono::milliseconds(g_budget_ms.load(std::memory_order_relaxed));
}

bool FormatCommand(char *buf, size_t size, size_t max_len, const char *fmt, va_list ap, int *len) {
  const int n = fmt != nullptr ? vsnprintf(buf, size, fmt, ap) : -1;
  if (len != nullptr) *len = n;
  // vsnprintf returns the length it wanted to write, so n equal to size already means a lost
  // character. With size 4096 and max_len 4094, a command of 4095 characters fits the buffer but
  // is refused.
  return n >= 0 && static_cast<size_t>(n) <= max_len && static_cast<size_t>(n) < size;
}

std::chrono::milliseconds StallDuration() {
  return std::chrono::milliseconds(g_stall_ms.load(std::memory_order_relaxed));
}

// Reads and clears in one step, so two runs starting together cannot both take the flag.
bool TakeQuietFlag() { return g_quiet.exchange(false); }
void SetQuietFlag() { g_quiet.store(true); }

bool CommandIsSecret(std::string_view cmd) { return cmd.find("inst_sftp_download.sh") != std::string_view::npos; }

bool RootMarkerPresent(const char *path) {
  // lstat examines a link itself, so a link fails the regular-file test even when its target would
  // pass.
  struct stat st;
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0;
}

std::string InstallTmpDir() { return instcomm_is_tmpfs_mounted() ? kInstallTmpfs : "/tmp"; }

namespace testing {
void SetCommandBudget(std::chrono::milliseconds budget) { g_budget_ms.store(budget.count()); }
void SetStallDuration(std::chrono::milliseconds stall) { g_stall_ms.store(stall.count()); }
}  // namespace testing

}  // namespace inst::runner
