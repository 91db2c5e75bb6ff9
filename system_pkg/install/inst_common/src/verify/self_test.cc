// The node's self test: the master and local software profiles compared, the
// installed packages verified against the RPM database within a deadline, the
// installed set compared with the profile's RPMs and, in verify mode, the
// symlink farms.
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "instcomm_rpm.h"
#include "instcomm_verify.h"
#include "runner/argv_runner.h"
#include "runner/runner_settings.h"
#include "rpmcmd/known_archs.h"
#include "rpm/rpm_shared.h"
#include "verify/pkg_names.h"
#include "verify/self_test_internal.h"
#include "verify/verify_deadline.h"
#include "verify/verify_report.h"

namespace inst::verify {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char kFn[] = "instcomm_do_self_test";
// Returned whenever the deadline has passed, whatever status the verification itself came back
// with.
constexpr Status kStalled = Status::Error(INSTCOMM_E_VERIFY_STALLED);
constexpr Status kPkgsDiff = Status::Error(INSTCOMM_E_PKGS_DIFF);

// Not constant, because SetSelfTestTimes replaces all three. They are read without a lock, so they
// must not change while a self test runs.
milliseconds g_normal_deadline = seconds(600);
milliseconds g_verify_deadline = seconds(900);
milliseconds g_block_pause = seconds(25);

bool Marker(const char *path) { return inst::runner::RootMarkerPresent(path); }

// The pause a test asks for through its marker: a child, so the deadline ends
// it as it would a hung verification.
void BlockPause(std::chrono::steady_clock::time_point until) {
  INST_TRACE("", "UT flag set, forcing sleep of 25s!!\n");
  // The marker is removed before the sleep, so one marker pauses one self test and the next runs
  // at full speed.
  unlink("/tmp/inst_ut_agt_block_rpm_verify");
  // What is left can be zero or negative when the deadline is already behind; the child then gets
  // a limit of 1 ms instead of a limit that makes no sense.
  const auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
  // The argument for sleep is put together from whole seconds and three padded digits: 1050 ms
  // gives "1", then 50 + 1000 = 1050 with its first digit cut off, so "1.050". Without the added
  // 1000 it would read "1.50".
  const long ms = static_cast<long>(g_block_pause.count());
  (void)inst::runner::RunArgv({"sleep", std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 + 1000).substr(1)},
                              left > milliseconds(0) ? left : milliseconds(1));
}

// The package verification, as one step with a deadline: every rpm run ends by
// then, its child killed when it would not.
Status PackageVerification(inst_sw_profile_sdr_ext *local, bool verify, bool &stalled) {
  // One point in time for the whole step: the test pause, the RPM database pass and, in verify
  // mode, the image pass all draw on the same budget.
  const auto until = std::chrono::steady_clock::now() + (verify ? g_verify_deadline : g_normal_deadline);
  // VerifyOne takes no deadline argument; it asks CurrentDeadline() and DeadlinePassed(), so the
  // scope has to be open before the first package is checked and stay open until the last.
  DeadlineScope scope(until);
  if (Marker("/tmp/inst_ut_agt_block_rpm_verify")) BlockPause(until);
  const bool report = verify && gl_verify.report != nullptr;
  if (report) Report(" PACKAGE VERIFICATION START\n");
  INST_TRACE("", "Verifying RPM/RPMDB\n");
  // When the pause has used up the time, no package is checked at all; the Failed set here is then
  // replaced by kStalled below.
  Status rc = DeadlinePassed() ? Status::Failed() : Status::Code(instcomm_verify_rpm_rpmdb(local));
  // The clock decides, not rc. In verify mode VerifyRpmdb returns OK even when its rpm runs were
  // cut off, so the status alone could not show a stall.
  stalled = DeadlinePassed();
  if (stalled) return kStalled;
  if (!rc.ok()) {
    INST_TRACE("D", "ERROR! failed to verify RPM(s)/RPMDB rc = %ld\n", static_cast<long>(rc.code()));
    // Without a report to write to, the error is the result. With one, it becomes a report line
    // and the image pass still follows.
    if (!report) {
      INST_TRACE("", "RPM Verify thread done.\n");
      return rc;
    }
    Report("ERROR: failed to verify RPM(s)/RPMDB\n");
    rc = Status::OK();
  }
  // Findings in image RPMs never change the status of this call, so rc2 is nonzero only when the
  // check itself could not be done, for instance for a refused profile.
  if (verify) {
    const uint64_t rc2 = instcomm_verify_rpm_iso(local);
    stalled = DeadlinePassed();
    if (stalled) return kStalled;
    if (rc2 != 0) {
      INST_TRACE("D", "ERROR! failed to verify RPM(s)/ISO rc = %ld\n", static_cast<long>(rc2));
      Report("ERROR: failed to verify RPM(s)/ISO\n");
    }
  }
  if (report) Report(" PACKAGE VERIFICATION END\n");
  INST_TRACE("", "RPM Verify thread done.\n");
  return Status::OK();
}

using StringList = std::vector<std::string>;

// The installed admin-plane and YKV packages. The old package format has no
// active list, so there the installed list stands in for it.
uint32_t ActivePackages(StringList &out) {
  out.clear();
  if (g_inst_pkg_fmt_info.new_fmt != 0) {
    char **list = nullptr;
    uint32_t n = 0;
    const uint32_t rc = instcomm_rpm_get_active_pkg_list(&list, &n);
    if (rc == 0) {
      // A null entry is kept as an empty string, so the count in the log stays that of the list
      // received.
      for (uint32_t i = 0; list != nullptr && i < n; ++i) out.emplace_back(list[i] != nullptr ? list[i] : "");
    }
    // Freed on failure too; the count is forced to 0 when there is no list, whatever n holds.
    inst_free_string_list(list != nullptr ? n : 0, &list);
    return rc;
  }
  installed_rpm_entry *entries = nullptr;
  int32_t n = 0;
  char *err = nullptr;
  const uint64_t st = instcomm_get_all_installed_rpms(&entries, nullptr, &n, nullptr, nullptr, nullptr, nullptr, &err);
  free(err);
  for (int32_t i = 0; st == 0 && entries != nullptr && i < n; ++i) {
    // Builds name-version-release as the profile writes it: "fix-a", "1.0" and "1" give
    // "fix-a-1.0-1". A null release leaves "fix-a-1.0", without a trailing dash.
    std::string text = std::string(entries[i].pkg_name != nullptr ? entries[i].pkg_name : "") + "-" +
                       (entries[i].pkg_ver != nullptr ? entries[i].pkg_ver : "");
    if (entries[i].release != nullptr) text += std::string("-") + entries[i].release;
    out.push_back(text);
  }
  // n is signed; a negative value cast directly would become a huge count for the delete call.
  instcomm_rpm_pkg_list_delete(&entries, n > 0 ? static_cast<uint32_t>(n) : 0);
  return static_cast<uint32_t>(st);
}

// The two counts can be equal, since packages are compared by name: {a, b} against {a, c} logs 2
// and 2. Only the lists below them show the difference.
void LogMismatch(const StringList &active, const StringList &profile) {
  INST_TRACE("dd", "ERROR! RPM's installed in the system (%d) do NOT match with the RPM's in the SWP (%d)\n",
             static_cast<int32_t>(active.size()), static_cast<int32_t>(profile.size()));
  INST_TRACE("d", "Printing RPM's(%u) locally installed in the RPMDB..\n", static_cast<uint32_t>(active.size()));
  for (const std::string &a : active) INST_TRACE("s", "    %s\n", a.c_str());
  INST_TRACE("d", "Printing RPM's(%u) in the Local SWP..\n", static_cast<uint32_t>(profile.size()));
  for (const std::string &p : profile) INST_TRACE("s", "    %s\n", p.c_str());
}

}  // namespace

// Checks one direction only: each profile RPM needs a match in active, or an exemption. Extra
// active packages are left to SelfTest, and an empty profile passes.
bool SwpRpmsInstalled(const StringList &profile, const StringList &active, const char *exempt) {
  const std::vector<std::string> archs = inst::rpm::KnownArchs();
  for (const std::string &rpm : profile) {
    const std::string cut = inst::rpm::Bare(rpm, archs);
    INST_TRACE("s", "INFO: temp_pkg_name = %s", cut.c_str());
    bool found = false;
    for (const std::string &a : active) found = found || SamePackage(rpm, a, archs);
    if (found) continue;
    if (rpm.find("rovozaza-hostos") != std::string::npos) continue;
    // exempt is searched as one text, not split into entries: a cut name "fix-a" is exempted by
    // "fix-a-1.0-1" anywhere in it.
    if (exempt != nullptr && strstr(exempt, cut.c_str()) != nullptr) continue;
    return false;
  }
  return true;
}

// Sets own to 1 or leaves it alone, so the caller must pass it in as 0. The license is tried first
// and the os field only after it, both ignoring case.
Status IsNonTpRpm(const char *name, uint8_t &own) {
  INST_TRACE("s", "RPMINFO: RPM name %s\n", name);
  rpm_mdata *rec = nullptr;
  const Status st = Status::Code(search_in_list(name, 1, &rec, nullptr));
  // Also taken when the search succeeds without a record: the status is then OK, own stays as it
  // was, and the caller treats the package as third party.
  if (!st.ok() || rec == nullptr) {
    INST_TRACE("", "RPMERROR: Failed to get rpm mdata information\n");
    return st;
  }
  if (rec->os == nullptr || rec->license == nullptr) {
    INST_TRACE("", "RPMERROR: os or license is NULL\n");
    return Status::OK();
  }
  if (strcasestr(rec->license, "Vexil Systems") != nullptr) {
    INST_TRACE("ss", "%s: VEXIL RPM. License: %s\n", name, rec->license);
    own = 1;
    return Status::OK();
  }
  // One of the three words in os is enough: "ykv-linux" makes the package our own, plain "linux"
  // does not.
  if (strcasestr(rec->os, "HOST") == nullptr && strcasestr(rec->os, "YKV") == nullptr &&
      strcasestr(rec->os, "TESSARIN") == nullptr) {
    INST_TRACE("s", "%s: Third party RPM\n", name);
    return Status::OK();
  }
  own = 1;
  return Status::OK();
}

namespace {

// Runs the stages in order: profile comparison, package verification, installed set against
// profile and, in verify mode, symlinks and library path. Normal mode returns at the first
// mismatch; verify mode reports it, notes an anomaly and goes on. A stall ends both modes, as does
// a profile whose RPMs cannot be listed.
Status SelfTest(inst_sw_profile_sdr_ext *master, inst_sw_profile_sdr_ext *local, const char *exempt,
                const inst_verify_info *info, inst_node_id *node, uint8_t compare_flag) {
  // Must come before VerifyMode() and the first Report(), which work from gl_verify. The copy goes
  // one way: anomalies noted later are in gl_verify, not in info.
  if (info != nullptr) {
    gl_verify.report = info->report;
    gl_verify.verify_mode = info->verify_mode;
    gl_verify.vm_type = info->vm_type;
    gl_verify.aux_flag = info->aux_flag;
    gl_verify.anomaly_found = info->anomaly_found;
  } else {
    instcomm_reset_gl_verify();
  }
  const bool verify = VerifyMode();
  if (Marker("/install/inst_ut_skip_self_test")) {
    INST_TRACE("", "UT: skip self-test\n");
    return Status::OK();
  }
  INST_TRACE("", verify ? ".....VERIFY START.....\n" : "....Initiating self-test....\n");
  if (verify) Report("SOFTWARE PROFILE VERIFICATION START\n");
  bool profile_missing = false;
  if (master == nullptr || local == nullptr) {
    if (!verify) {
      VERIFY_NULL_LOG(kFn);
      return Status::Invalid();
    }
    if (master == nullptr) Report("ERROR:master software profile doesn't exist\n");
    if (local == nullptr) Report("ERROR: local software profile doesn't exist\n");
    Anomaly();
    profile_missing = true;
  } else {
    // Both start at 0, so a comparison that fails before setting them lands in the image mismatch
    // branch.
    uint8_t equal = 0, images_equal = 0;
    const Status st = CompareProfiles(master, local, node, &equal, &images_equal, compare_flag);
    if (st.ok() && equal == 1) {
      if (verify) Report(Format("%s\n", "SUCCESS: local and master software profile MATCH"));
    } else if (images_equal == 1) {
      INST_TRACE("", "ERROR! Master & Local SWP mismatch found\n");
      if (!verify) return Status::Error(INSTCOMM_E_PROFILE_DIFF);
      Report("ERROR! Master & Local SWP mismatch found\n");
      Anomaly();
    } else {
      INST_TRACE("", "ERROR! Master & Local SWP Image mismatch found\n");
      if (verify) {
        Report("ERROR! Master & Local SWP Image mismatch found\n");
        Anomaly();
      } else if (INSTCOMM_STATUS_LOW11(st.code()) == 0x1d) {
        INST_TRACE("", "BIV: Version Mismatch\n");
        return st;
      } else {
        return Status::Error(INSTCOMM_E_IMAGE_DIFF);
      }
    }
  }
  if (verify) Report("SOFTWARE PROFILE VERIFICATION END\n");
  // The flag is used anew: from here on it says that the installed list could not be had, not that
  // a profile is null.
  profile_missing = false;

  bool stalled = false;
  const Status rc = PackageVerification(local, verify, stalled);
  // Tested before rc, which is kStalled as well by then, so that the log names the time limit. The
  // limit is cut to whole seconds: 1500 ms is logged as 1.
  if (stalled) {
    INST_TRACE("d", "ERROR! RPM self-test thread stalled more than %d s, database must be corrupted\n",
               static_cast<int32_t>(
                   std::chrono::duration_cast<seconds>(verify ? g_verify_deadline : g_normal_deadline).count()));
    return kStalled;
  }
  if (!rc.ok()) {
    INST_TRACE("D", "RPM Verify thread returned error=%ld\n", static_cast<long>(rc.code()));
    return rc;
  }
  INST_TRACE("", "RPM Verify thread done, back in main thread\n");

  Status result;
  StringList active;
  const uint32_t active_rc = ActivePackages(active);
  if (active_rc != 0) {
    INST_TRACE("s", "%s: failed to get installed/active pkg list\n", kFn);
    // The 32-bit code is widened with its sign: 0x80000001 becomes 0xFFFFFFFF80000001, while a
    // code below 0x80000000 keeps its value.
    if (!verify) return Status::Code(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(active_rc))));
    Report("Failed to get installed/active pkg_list.RPMDB is corrupt\n");
    Anomaly();
    // Skips ProfileRpms and leads to the mismatch branch below, so verify mode still reports the
    // RPM database as not matching and goes on to the symlink checks.
    profile_missing = true;
  } else if (active.empty()) {
    // An empty list is an error of its own and is never compared, even with a profile that lists
    // nothing.
    INST_TRACE("sd", "%s: installed pkg list is empty: installed_pkg_count=%d\n", kFn, 0);
    if (!verify) return Status::Failed();
    Report("RPMDB returned empty package list.RPMDB is corrupt\n");
    Anomaly();
    profile_missing = true;
  }

  StringList profile;
  bool clean = true;
  if (!profile_missing) {
    const Status st = ProfileRpms(local, profile);
    if (!st.ok()) {
      INST_TRACE("", "ERROR! failed to retrieve RPM's in SWP\n");
      return st;
    }
    if (verify) Report("RPMDB VERIFICATION START\n");
  }
  if (!profile_missing && SwpRpmsInstalled(profile, active, exempt)) {
    const std::vector<std::string> archs = inst::rpm::KnownArchs();
    // The other direction: with profile {a} and active {a, b}, SwpRpmsInstalled passes and b is
    // found here. It counts as a mismatch only when IsNonTpRpm calls it our own; third-party
    // packages may be installed beside the profile.
    for (const std::string &a : active) {
      bool listed = false;
      for (const std::string &p : profile) listed = listed || SamePackage(p, a, archs);
      if (listed) continue;
      uint8_t own = 0;
      if (const Status st = IsNonTpRpm(a.c_str(), own); !st.ok()) {
        INST_TRACE("", "RPMDBERROR: Failed to fetch rpm mdata for checking vexil ykv rpm");
        if (!verify) return st;
        break;
      }
      if (own == 0) continue;
      if (!verify) return kPkgsDiff;
      Report(Format("ERROR:installed rpm %s is NOT present in SWP\n", a.c_str()));
      Anomaly();
      clean = false;
    }
  } else {
    // Also reached without a usable installed list; profile was then never filled and is logged as
    // empty.
    LogMismatch(active, profile);
    if (!verify) return kPkgsDiff;
    Report("ERROR: number of packages in rpmdb and SWP do not match\n");
    Anomaly();
    clean = false;
  }
  if (verify) {
    if (clean) Report("No inconsistencies found\n");
    Report("RPMDB VERIFICATION END\n");
    (void)instcomm_symlink_verify(gl_verify.vm_type);
    // In verify mode the status returned at the end comes from this call alone; mismatches found
    // above show in the report and the anomaly flag.
    result = Status::Code(instcomm_verify_ldpath(local, gl_verify.vm_type));
  }
  if (result.ok()) INST_TRACE("", "RPMDB is in sync with ACTIVE SWP\n");
  return result;
}

}  // namespace

namespace testing {
void SetSelfTestTimes(milliseconds normal, milliseconds verify, milliseconds pause) {
  g_normal_deadline = normal;
  g_verify_deadline = verify;
  g_block_pause = pause;
}
}  // namespace testing

}  // namespace inst::verify

extern "C" uint64_t instcomm_do_self_test(inst_sw_profile_sdr_ext *master, inst_sw_profile_sdr_ext *local,
                                          const char *exempt, inst_verify_info *info, inst_node_id *node,
                                          uint8_t compare_flag) {
  uint64_t result = inst::CallGuarded(inst::Status::NoMemory(), inst::Status::Failed(), [&] {
    return inst::verify::SelfTest(master, local, exempt, info, node, compare_flag);
  });
  // Outside the guarded call, so it also covers a failure that CallGuarded made of an exception.
  // This marker stays in place and works on later self tests too.
  if (result != 0 && inst::runner::RootMarkerPresent("/tmp/inst_ut_force_self_test_ok")) {
    INST_TRACE("", "UT: forcing self-test result to be OK\n");
    result = 0;
  }
  // Comes second, so it wins when both markers exist: a failure is first turned into 0 and then
  // into the forced error. It is removed on use and fails one self test.
  if (inst::runner::RootMarkerPresent("/tmp/inst_ut_force_self_test_failure")) {
    unlink("/tmp/inst_ut_force_self_test_failure");
    INST_TRACE("", "UT: forcing self-test failure\n");
    result = inst::Status::Error(INSTCOMM_E_FORCED_SELFTEST).code();
  }
  return result;
}
