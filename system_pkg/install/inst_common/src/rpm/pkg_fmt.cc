// The package-format switch: the one record that says which generation of
// packages is in force, decided from the GROUP tag of the installed packages.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "inst_pkg_fmt.h"
#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "rpm/rpm_log.h"
#include "base/c_boundary.h"
#include "base/unique_fd.h"
#include "base/work_dir.h"
#include "runner/runner_settings.h"
#include "base/shell_quote.h"

namespace {
// Decides which package format is in force and keeps the answer in a global record. Decide asks
// rpm for a GROUP line, lets two marker files alter the outcome, fills the caller's record and
// passes it to the setters. A failed or empty query falls back to the new format with the default
// group, while an unknown group leaves both the caller's record and the global as they were. The
// async options share the global record but are set separately.
constexpr const char kDefaultMarker[] = "/tmp/inst_default_pkg_fmt.txt";
constexpr const char kRpm4Marker[] = "/tmp/inst_ut_rpm4_support";
constexpr const char kRpm4Text[] =
    ",YKVVersion:7.4.1.23I;Vmtype:YKV;Vexilhw:lunder;Suppcards:rp,lc,all;Packagetype:Package;"
    "Packagepresence:mandatory;";
constexpr const char kDefaultGroup[] = "rovozaza";
constexpr size_t kLineMax = 1023;

void CopyGroup(char (&to)[16], const char *from) {
  // At most 15 characters are read and kept, which leaves the last byte for the terminator; a
  // longer group is cut.
  const size_t n = strnlen(from, sizeof to - 1);
  memcpy(to, from, n);
  to[n] = '\0';
}

void SetNewFormat(inst_pkg_fmt_info *out, const char *group) {
  memset(out, 0, sizeof *out);
  out->new_fmt = 1;
  CopyGroup(out->group, group);
}

// Reads the first GROUP line that names a new-format group, through a work file
// in a private directory. "" when there is none; false when the query failed.
bool QueryGroupLine(std::string &line) {
  const std::string base = inst::runner::InstallTmpDir();
  inst::WorkDir dir;
  if (dir.Make(base + "/rpm_grp_cmd.XXXXXX") != 0) {
    RPM_UTIL_LOG("s", "Failed to open %s/rpm_grp_cmd.log\n", base.c_str());
    return false;
  }
  const std::string work = dir.File("rpm_grp_cmd.log");
  // egrep also accepts a line that merely contains one of the names, with tags behind it for
  // example, so Decide compares the whole group again after stripping.
  const std::string cmd = "rpm -qa --qf '%{GROUP}\\n' | egrep \"rovozaza|OKM-YKV\" | head -n1 > " +
                          inst::runner::ShellQuote(work) + "; sync";
  bool ok = true;
  if (instcomm_rpm_retry_on_failure(cmd.c_str(), 0) != 0) {
    RPM_UTIL_LOG("", "Failed to run RPM query to get group info\n");
    ok = false;
  }
  // Read even after a failed command, so the line can still be logged; the false result makes
  // Decide ignore its group.
  const inst::UniqueFile f(fopen(work.c_str(), "re"));
  if (!f) {
    RPM_UTIL_LOG("s", "Failed to open %s/rpm_grp_cmd.log\n", base.c_str());
  } else {
    char buf[kLineMax + 1] = "";
    if (fgets(buf, sizeof buf, f.get()) != nullptr) line = buf;
  }
  // Only a line end is dropped: a last line without one keeps its last character.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return ok;
}

uint64_t Decide(inst_pkg_fmt_info *out) {
  std::string line;
  bool failed = !QueryGroupLine(line);
  RPM_UTIL_LOG("sd", "output of file %s [%zu]\n", line.c_str(), line.size());
  // This marker forces the default group even when the query found a valid one.
  if (inst::runner::RootMarkerPresent(kDefaultMarker)) failed = true;
  if (inst::runner::RootMarkerPresent(kRpm4Marker)) line += kRpm4Text;
  if (strcasestr(line.c_str(), "Suppcards") != nullptr) {
    RPM_UTIL_LOG("", "INFO: Group field has custom tags embedded\n");
    // Tags begin at the first comma, so "rovozaza,YKVVersion:..." shrinks to "rovozaza". If the
    // query gave nothing and the marker text was added, the line shrinks to empty and takes the
    // default branch.
    if (const size_t comma = line.find(','); comma != std::string::npos) line.resize(comma);
    RPM_UTIL_LOG("s", "INFO: group string after stripping custom tags : %s\n", line.c_str());
  }
  if (!failed && (line == "rovozaza" || line == "OKM-YKV")) {
    RPM_UTIL_LOG("", "we are in new packaging format\n");
    SetNewFormat(out, line.c_str());
  } else if (failed || line.empty()) {
    RPM_UTIL_LOG("", "failed to get group info, defaulting to new packaging format\n");
    SetNewFormat(out, kDefaultGroup);
  } else {
    RPM_UTIL_LOG("", "failed to get group info\n");
    // Returns 0 like the other paths, so the status does not tell the caller whether out was
    // filled.
    return 0;
  }
  // out is complete by now, as the setters copy from it. The utils setter forwards to the rpm
  // setter, so the global is simply written twice with the same values.
  instcomm_rpm_set_pkg_fmt_info(out);
  instcomm_ldpath_set_pkg_fmt_info(out);
  instcomm_utils_set_pkg_fmt_info(out);
  return 0;
}

}  // namespace

extern "C" {

uint64_t instcomm_get_pkg_fmt_info(inst_pkg_fmt_info *out) {
  if (out == nullptr) return 0;
  return inst::CallGuarded(uint64_t{0}, uint64_t{0}, [&] { return Decide(out); });
}

void instcomm_rpm_set_pkg_fmt_info(const inst_pkg_fmt_info *fmt) {
  const inst::ExportedCall exported;
  if (fmt == nullptr) return;
  // Copied field by field rather than as a whole, because out was zeroed in SetNewFormat and a
  // full copy would wipe the async options.
  g_inst_pkg_fmt_info.new_fmt = fmt->new_fmt;
  CopyGroup(g_inst_pkg_fmt_info.group, fmt->group);
}

void instcomm_utils_set_pkg_fmt_info(const inst_pkg_fmt_info *fmt) {
  const inst::ExportedCall exported;
  instcomm_rpm_set_pkg_fmt_info(fmt);
}

void instcomm_rpm_get_pkg_fmt_info(inst_pkg_fmt_info *out) {
  const inst::ExportedCall exported;
  if (out == nullptr) return;
  // The async options are not handed out; those fields of out keep what the caller had in them.
  out->new_fmt = g_inst_pkg_fmt_info.new_fmt;
  CopyGroup(out->group, g_inst_pkg_fmt_info.group);
}

void instcomm_rpm_set_async_options(uint8_t a, uint8_t b) {
  const inst::ExportedCall exported;
  g_inst_pkg_fmt_info.async_a = a;
  g_inst_pkg_fmt_info.async_b = b;
}

}  // extern "C"
