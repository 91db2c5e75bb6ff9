// Installed RPMs of a software profile checked with "rpm -V --nodeps", one
// package at a time: a missing file or a damaged database is a finding.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/c_boundary.h"
#include "base/line_reader.h"
#include "base/regular_file.h"
#include "base/unique_fd.h"
#include "base/work_dir.h"
#include "inst_strlist.h"
#include "instcomm_pkgclass.h"
#include "instcomm_rpm.h"
#include "instcomm_sp.h"
#include "instcomm_stats.h"
#include "instcomm_util.h"
#include "runner/rpm_policy.h"
#include "runner/runner_settings.h"
#include "verify/profile_view.h"
#include "verify/verify_deadline.h"
#include "verify/verify_report.h"

namespace inst::verify {
namespace {

constexpr Status kFileMissing = Status::Error(INSTCOMM_E_FILE_MISSING);
constexpr Status kDamaged = Status::Error(INSTCOMM_E_RPMDB_DAMAGED);

// What one rpm output may put into the install log: its text, and apart from
// that its finding lines, each up to this many bytes. The rest is counted.
constexpr size_t kLogCap = 64 * 1024;

// The finding of one line of rpm's output, 0 for none.
Status LineFinding(std::string_view line) {
  if (line.find("missing") != std::string_view::npos) return kFileMissing;
  for (const char *text : {"run database recovery", "Lock is no longer valid", "cannot open Packages"}) {
    if (line.find(text) != std::string_view::npos) return kDamaged;
  }
  return Status::OK();
}

// Lines for the install log until kLogCap bytes went there.
class LogCap {
 public:
  // The part of line that fits in what is left (a line costs its newline
  // too); false once nothing is left.
  bool Fit(std::string_view line, std::string *out) {
    if (left_ == 0) return false;
    const size_t take = std::min(line.size(), left_ - 1);
    left_ -= take + 1;
    out->assign(line.data(), take);
    return true;
  }

 private:
  size_t left_ = kLogCap;
};

// The findings of rpm's output in fd, read a line at a time. In normal mode
// the first finding; in verify mode every finding is a report line and the
// answer is 0x801 when there was one. Output that cannot be read to its end
// (a line over LineReader::kLineMax) proves nothing: a failure.
Status Classify(int fd) {
  const bool verify = VerifyMode();
  bool found = false;
  uint64_t unlogged = 0;
  LogCap cap;
  std::string shown;
  LineReader lines(fd, 0);
  std::string_view line;
  uint64_t at = 0;
  while (lines.Next(&line, &at)) {
    const Status finding = LineFinding(line);
    if (finding.ok()) continue;
    if (cap.Fit(line, &shown)) {
      INST_TRACE("s", "RPM detected '%s'\n", shown.c_str());
    } else {
      ++unlogged;
    }
    if (!verify) return finding;
    Report("RPM detected '" + std::string(line) + "'\n");
    found = true;
  }
  if (unlogged > 0) INST_TRACE("D", "RPM detected %ld more lines, not logged\n", static_cast<long>(unlogged));
  if (lines.failed()) {
    INST_TRACE("d", "ERROR! rpm output could not be read (a line over %d bytes, or a read error)\n",
               static_cast<int>(LineReader::kLineMax));
    return Status::Failed();
  }
  return found ? Status::Failed() : Status::OK();
}

// Copies the start of rpm's output in fd into the install log, at most
// kLogCap bytes, and says how much was left out.
void LogOutput(int fd) {
  LogCap cap;
  std::string shown;
  LineReader lines(fd, 0);
  std::string_view line;
  uint64_t at = 0;
  uint64_t logged = 0;  // output bytes copied, newlines included
  while (lines.Next(&line, &at) && cap.Fit(line, &shown)) {
    INST_TRACE("s", "%s\n", shown.c_str());
    logged = shown.size() == line.size() ? lines.offset_after() : at + shown.size();
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > logged) {
    INST_TRACE("DD", "rpm output cut: %ld of %ld bytes logged\n", static_cast<long>(logged),
               static_cast<long>(st.st_size));
  }
}

// One "rpm -V" run and the finding in its output. A run whose output cannot be
// had is a finding too.
Status VerifyOne(const std::string &rpm, bool stats) {
  const std::string shown = "rpm -V --nodeps " + rpm;
  INST_TRACE("s", "RPM Verify START: %s \n", shown.c_str());
  // The output goes to a file of a private folder and is read from there a
  // line at a time: however much rpm prints, little of it is held.
  inst::WorkDir work;
  inst::UniqueFd output;
  if (work.Make("/tmp/rpm_verify.XXXXXX") == 0) {
    output.reset(open(work.File("output").c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  if (!output) {
    INST_TRACE("ss", "ERROR! no output file for %s: %s\n", shown.c_str(), strerror(errno));
    if (VerifyMode()) Report(Format("RPM detected '%s' could not be run\n", shown.c_str()));
    return Status::Failed();
  }
  const uint64_t stamp = tick_get_stamp_fast();
  inst::runner::RpmOutput out;
  inst::runner::RpmJob job;
  // The name is an argument of its own, after the end of the options; rpm's
  // messages on standard error carry the database-damage texts.
  job.argv = {"/bin/sh", "-c", "exec rpm -V --nodeps -- \"$1\" >\"$2\" 2>&1", "sh", rpm, work.File("output")};
  job.out = &out;
  job.sync_after = false;
  job.until = CurrentDeadline();
  if (DeadlinePassed()) return Status::Failed();
  const uint64_t st = inst::runner::RpmRun(job);
  if (stats) {
    instcomm_counter_bump(icu_rpm_op_counter_hdl, ICU_RPM_OP_ROW_SELF_TEST_QUERY);
    instcomm_histogram_record(icu_rpm_op_time_hdl, ICU_RPM_OP_ROW_SELF_TEST_QUERY, stamp);
  }
  if (st != 0) INST_TRACE("D", "rpm cmd returned rc=%ld\n", static_cast<long>(st));
  if (!out.ended) {
    INST_TRACE("s", "ERROR! no output of %s\n", shown.c_str());
    if (VerifyMode()) Report(Format("RPM detected '%s' did not finish\n", shown.c_str()));
    return Status::Failed();
  }
  LogOutput(output.get());
  return Classify(output.get());
}

struct SpRpm {
  std::string rpm;
  std::string latest_sp;
};

// The names of the service packs that hold rpm, latest first.
Status LatestSp(service_pack &sp, const char *rpm, std::string &latest) {
  char **names = nullptr;
  uint32_t n = 0;
  sp_detail *details = nullptr;
  const Status st = Status::Code(instcomm_get_sp_names_from_rpm(&sp, rpm, &names, &n, &details));
  if (!st.ok()) {
    INST_TRACE("ss", "SPERROR: %s Failed to find sp info for %s\n", "instcomm_verify_rpm_rpmdb", rpm);
    return st;
  }
  sort_spdescending(names, static_cast<int>(n));
  if (n > 0 && names[0] != nullptr) latest = names[0];
  inst_free_string_list(n, &names);
  for (uint32_t i = 0; details != nullptr && i < n; ++i) marsh_sp_detail_free_ext(&details[i], free, nullptr, 0);
  free(details);
  return Status::OK();
}

Status VerifyRpmdb(inst_sw_profile_sdr_ext *ext) {
  Status st;
  const inst_sw_profile *profile = ProfileOf(ext, "instcomm_verify_rpm_rpmdb", st);
  if (profile == nullptr) return st;
  const bool verify = VerifyMode();
  service_pack sp{};
  const bool have_sp =
      inst_sw_profile_has_sp_details(profile) && profile->sp_details != nullptr && profile->sp_details_count > 0;
  if (have_sp) {
    // A view of the profile's entries; the profile keeps them.
    sp.sp_details = profile->sp_details;
    sp.count = profile->sp_details_count;
    marsh_presence_set(sp.presence, 0);
  }
  std::vector<SpRpm> sp_rpms;
  for (uint32_t i = 0; profile->packages != nullptr && i < profile->packages_count; ++i) {
    const inst_swp_package &pkg = profile->packages[i];
    if (pkg.pkg_type == 5) continue;
    for (uint32_t j = 0; pkg.rpms != nullptr && j < pkg.rpms_count; ++j) {
      const char *rpm = pkg.rpms[j];
      if (rpm == nullptr) continue;
      uint8_t is_sp = 0;
      if (have_sp && instcomm_is_sp_rpm(&sp.sp_details[0], rpm, &is_sp) == 0 && is_sp != 0) {
        if (inst::runner::RootMarkerPresent("/tmp/enable_sp_debugs")) {
          INST_TRACE("s", "SPDEBUG: %s: is an SP RPM\n", rpm);
        }
        std::string latest;
        if (const Status e = LatestSp(sp, rpm, latest); !e.ok()) return e;
        if (!latest.empty()) sp_rpms.push_back({rpm, latest});
        continue;
      }
      if (verify) Report(Format("verifying %s\n", rpm));
      const Status finding = VerifyOne(rpm, true);
      if (verify) {
        if (!finding.ok()) {
          Anomaly();
          Report(Format("%s : ANOMALIES found\n", rpm));
        } else {
          Report(Format("%s : no anomalies found\n ", rpm));
        }
      } else if (!finding.ok()) {
        return finding;
      }
    }
  }
  if (sp_rpms.empty()) return Status::OK();
  for (uint32_t i = 0; profile->sp_names != nullptr && i < profile->sp_names_count; ++i) {
    const char *name = profile->sp_names[i];
    if (name == nullptr) continue;
    if (verify) Report(Format("Verifying %s\n", name));
    // Each service pack answers for its own RPMs only.
    bool sp_anomaly = false;
    for (const SpRpm &r : sp_rpms) {
      if (r.latest_sp != name) continue;
      Status finding = VerifyOne(r.rpm, true);
      if (inst::runner::RootMarkerPresent("/tmp/inst_ut_verify_fail")) finding = Status::Failed();
      if (finding.ok()) continue;
      if (!verify) return finding;
      Anomaly();
      sp_anomaly = true;
      Report(Format("      %s : ANOMALIES found\n", r.rpm.c_str()));
    }
    if (verify) {
      Report(sp_anomaly ? Format("%s : ANOMALIES found\n", name) : Format("%s : no anomalies found\n ", name));
    }
  }
  return Status::OK();
}

Status VerifyIso(inst_sw_profile_sdr_ext *ext) {
  Status st;
  const inst_sw_profile *profile = ProfileOf(ext, "instcomm_verify_rpm_iso", st);
  if (profile == nullptr) return st;
  const bool verify = VerifyMode();
  const inst_swp_package &image = profile->image;
  for (uint32_t j = 0; image.rpms != nullptr && j < image.rpms_count; ++j) {
    const char *rpm = image.rpms[j];
    if (rpm == nullptr) continue;
    if (verify) Report(Format("Verifying %s\n", rpm));
    const Status finding = VerifyOne(rpm, false);
    if (!verify) continue;
    if (!finding.ok()) {
      Anomaly();
      Report(Format("%s: ANOMALIES found\n", rpm));
    } else {
      Report(Format("%s: no anomalies found\n", rpm));
    }
  }
  return Status::OK();
}

}  // namespace
}  // namespace inst::verify

using inst::Status;

extern "C" uint64_t instcomm_check_rpm_rpmdb_issues(const char *path) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (path == nullptr) return inst::Status::Invalid();
    const inst::UniqueFd fd = inst::OpenRegularFile(path);
    if (!fd) {
      // An output that cannot be read proves nothing: no pass.
      INST_TRACE("ss", "Error opening %s for including in krono (%s)\n", path, strerror(errno));
      return Status::Failed();
    }
    return inst::verify::Classify(fd.get());
  });
}

extern "C" uint64_t instcomm_verify_rpm_rpmdb(inst_sw_profile_sdr_ext *profile) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] { return inst::verify::VerifyRpmdb(profile); });
}

extern "C" uint64_t instcomm_verify_rpm_iso(inst_sw_profile_sdr_ext *profile) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] { return inst::verify::VerifyIso(profile); });
}
