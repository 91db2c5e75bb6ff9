// Version of the host OS package, on the host over ssh and on the admin plane.
#include <unistd.h>

#include <regex.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "base/c_boundary.h"
#include "hostver_settings.h"
#include "inst_pkg_fmt.h"
#include "instcomm_hostver.h"
#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "instcomm_util.h"
#include "remote/remote_card.h"
#include "runner/rpm_policy.h"
#include "rpmcmd/rpm_query.h"
#include "runner/runner_settings.h"
#include "version_answer.h"
#include "foundation/util_trace.h"

namespace inst::hostver {
namespace {
std::atomic<long long> g_retry_pause_ms{1000};
}  // namespace

std::chrono::milliseconds RetryPause() { return std::chrono::milliseconds(g_retry_pause_ms.load()); }
void testing::SetRetryPause(std::chrono::milliseconds pause) { g_retry_pause_ms.store(pause.count()); }

namespace {

constexpr int kAttempts = 5;

// Only the double-quoted part runs on the host; the filter runs here.
constexpr const char* kHostQueryNew = "\"rpm -qa --qf '%{n}:%{version}\\n'\" | grep -i 'rovozaza-hostos'";
constexpr const char* kHostQueryOld = "\"rpm -qa  --qf '%{name}:%{version}\\n'\" | grep -i 'rovozaza-hostos.all'";
// The admin plane's own database is asked through the rpm runner; the filter
// (as grep -i with the pattern) is applied here.
struct LocalQuery {
  const char* format;
  const char* pattern;
};
constexpr LocalQuery kLocalQueryNew{"[%{name}:%{version}\\n]", "rovozaza-hostos"};
constexpr LocalQuery kLocalQueryOld{"%{n}:%{version}\\n", "rovozaza-hostos.all"};

struct Markers {
  const char* fail;
  int failed_attempts;
  const char* max_retry;
  const char* max_retry_note;
  const char* empty;
};

constexpr Markers kHostMarkers{"/tmp/inst_ut_host_rpmq_fail", 2, "/tmp/inst_ut_host_rpmq_maxretry_fail",
                               "DEBUG: Faked max retry for host rpm query\n", "/tmp/inst_ut_host_rpmq_error"};
constexpr Markers kLocalMarkers{"/tmp/inst_ut_rovozaza_rpmq_fail", 4, "/tmp/inst_ut_rovozaza_rpmq_maxretry_fail",
                                "DEBUG: Faked max retry for rovozaza rpm query\n", "/tmp/inst_ut_rovozaza_rpmq_error"};

// A marker counts once and is removed.
bool TakeMarker(const char* path) {
  if (!inst::runner::RootMarkerPresent(path)) return false;
  ::unlink(path);
  return true;
}

// One run of a query: true with its answer in out (out_size bytes at most,
// the final line end dropped), as the runner gives a command's output.
using RunQuery = std::function<bool(std::string& out, size_t out_size)>;

bool RunShellQuery(const std::string& cmd, std::string& out, size_t out_size) {
  std::string buf(out_size, '\0');
  const bool ok = inst_runcmd_outbuff(buf.data(), static_cast<int>(out_size), "%s", cmd.c_str()) == 0;
  out = buf.c_str();
  return ok;
}

// The lines of the package list that match the pattern (basic regular
// expression, case ignored). False when the query failed or nothing matched.
bool RunLocalQuery(const LocalQuery& q, std::string& out, size_t out_size) {
  out.clear();
  inst::runner::RpmJob job;
  job.argv = inst::rpm::RpmQueryArgv("-qa", {"--qf", q.format}, {});
  job.sync_after = false;  // a query writes nothing to flush
  inst::runner::RpmOutput output;
  job.out = &output;
  if (inst::runner::RpmRun(job) != 0) return false;
  regex_t re;
  if (regcomp(&re, q.pattern, REG_ICASE | REG_NOSUB) != 0) return false;
  const std::string& all = output.text;
  for (size_t at = 0; at < all.size();) {
    size_t nl = all.find('\n', at);
    if (nl == std::string::npos) nl = all.size();
    const std::string line = all.substr(at, nl - at);
    if (regexec(&re, line.c_str(), 0, nullptr, 0) == 0) out += line + "\n";
    at = nl + 1;
  }
  regfree(&re);
  if (out.empty()) return false;
  out.pop_back();
  if (out_size > 0 && out.size() > out_size - 1) out.resize(out_size - 1);
  return true;
}

uint64_t QueryVersion(const RunQuery& run, const Markers& markers, const char* run_failed, char* version,
                      size_t out_size) {
  std::string out;
  bool answered = false;
  for (int attempt = 0; attempt < kAttempts && !answered; ++attempt) {
    if (attempt > 0) inst::SleepCancellably(RetryPause());
    if (attempt < markers.failed_attempts && inst::runner::RootMarkerPresent(markers.fail)) {
      INST_TRACE("", "DEBUG: Failed rpm query failure error\n");
      continue;
    }
    out.clear();
    if (!run(out, out_size)) {
      INST_TRACE("s", "%s", run_failed);
      continue;
    }
    answered = !out.empty();
  }
  if (TakeMarker(markers.max_retry)) {
    INST_TRACE("s", "%s", markers.max_retry_note);
    answered = false;
  }
  if (!answered) {
    INST_TRACE("", "ERROR: Failed rpm query execution on retry\n");
    return instcomm_status_error(INSTCOMM_E_FAILED);
  }
  const char* text = out.c_str();
  if (TakeMarker(markers.empty)) {
    INST_TRACE("", "DEBUG: Faked empty rpm query response\n");
    text = "";
  }
  std::string parsed;
  switch (ParseVersionAnswer(text, &parsed)) {
    case VersionAnswer::kNoColon:
      INST_TRACE("", "ERROR: Failed to get version string from rpm query\n");
      return instcomm_status_error(INSTCOMM_E_FAILED);
    case VersionAnswer::kEmpty:
      INST_TRACE("", "ERROR: version string is empty\n");
      return instcomm_status_error(INSTCOMM_E_FAILED);
    case VersionAnswer::kOk:
      break;
  }
  // The answer came through a buffer of out_size bytes, so it fits the caller's.
  memcpy(version, parsed.c_str(), parsed.size() + 1);
  return 0;
}

}  // namespace
}  // namespace inst::hostver

extern "C" uint64_t instcomm_get_host_version(const char* host, char* version) {
  if (host == nullptr || version == nullptr) return instcomm_status_error(INSTCOMM_E_INVALID);
  if (!inst::remote::ValidHostName(host)) {
    INST_TRACE("s", "ERROR: refusing host name '%s'\n", host);
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  return inst::CallGuarded(instcomm_status_error(INSTCOMM_E_NOMEM), [&] {
    const char* query = g_inst_pkg_fmt_info.new_fmt == 1 ? inst::hostver::kHostQueryNew : inst::hostver::kHostQueryOld;
    const std::string cmd = inst::remote::SshPrefix(host) + query;
    return inst::hostver::QueryVersion(
        [&cmd](std::string& out, size_t size) { return inst::hostver::RunShellQuery(cmd, out, size); },
        inst::hostver::kHostMarkers, "ERROR: Failed to get hostos pkg version from host\n", version,
        INSTCOMM_HOST_VERSION_SIZE);
  });
}

extern "C" uint64_t instcomm_get_rovozaza_hostos_version(char* version) {
  if (version == nullptr) return instcomm_status_error(INSTCOMM_E_INVALID);
  return inst::CallGuarded(instcomm_status_error(INSTCOMM_E_NOMEM), [&] {
    const inst::hostver::LocalQuery& query =
        g_inst_pkg_fmt_info.new_fmt == 1 ? inst::hostver::kLocalQueryNew : inst::hostver::kLocalQueryOld;
    return inst::hostver::QueryVersion(
        [&query](std::string& out, size_t size) { return inst::hostver::RunLocalQuery(query, out, size); },
        inst::hostver::kLocalMarkers, "ERROR: Failed to get hostos pkg version \n", version,
        INSTCOMM_ROVOZAZA_VERSION_SIZE);
  });
}
