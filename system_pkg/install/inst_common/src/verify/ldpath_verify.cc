// The local load path of a domain against the local software profile: each
// must name exactly the packages of the other.
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "instcomm_ldpath.h"
#include "instcomm_rpm.h"
#include "instcomm_verify.h"
#include "verify/self_test_internal.h"
#include "verify/verify_report.h"

namespace inst::verify {
namespace {

// Compares the packages named by the local load path with those of the software profile, in both
// directions. The load path text is fetched, split into entries and set against the profile's
// package list; a stage that fails ends the chain with a finding, and all outcomes meet at one
// closing part that writes the verdict and frees the buffers. The package format decides how
// strict the comparison is: the old one demands equal counts and no missing package, the new one
// lets certain profile packages be absent from the load path.
constexpr const char kFn[] = "instcomm_verify_ldpath";

// The entries of a that b lacks, by the exact comparison of package sets.
Status Missing(std::vector<char *> &a, std::vector<char *> &b, std::vector<std::string> &out) {
  // out holds copies, so the result array can be freed here. It stays empty when the comparison
  // fails or finds no difference, since the callee then leaves result and n at their initial
  // values.
  out.clear();
  char **pa = a.data(), **pb = b.data(), **result = nullptr;
  int32_t n = 0;
  const Status st = Status::Code(instcomm_compare_package_sets(&pa, static_cast<int32_t>(a.size()), &pb,
                                                               static_cast<int32_t>(b.size()), &result, &n));
  for (int32_t i = 0; st.ok() && result != nullptr && i < n; ++i) out.emplace_back(result[i]);
  free(result);
  return st;
}

Status VerifyLdpath(inst_sw_profile_sdr_ext *local, uint32_t vm_type) {
  const bool verify = VerifyMode();
  if (local == nullptr) {
    VERIFY_NULL_LOG(kFn);
    return Status::Invalid();
  }
  if (verify && gl_verify.report == nullptr) {
    INST_TRACE("s", "%s: fhandle not set when doing verify\n", kFn);
    return Status::Error(INSTCOMM_E_NO_REPORT_FILE);
  }
  auto report = [&](const std::string &text) {
    if (verify) Report(text);
  };
  report("LOADPATH VERIFICATION START\n");
  bool clean = true;
  Status result;
  char *text = nullptr, *err = nullptr;
  char **entries = nullptr;
  uint32_t entry_count = 0;
  std::vector<std::string> profile;
  const bool new_fmt = g_inst_pkg_fmt_info.new_fmt != 0;
  // A finding marks the run as not clean and raises the anomaly flag in both modes; only the
  // report line depends on verify mode. It does not touch result.
  auto finding = [&](const char *line) {
    report(line);
    clean = false;
    Anomaly();
  };
  // Each condition stores its status in result before testing it, so the first failing stage is
  // the one returned. The order matters: the second call parses the text that the first one
  // fetched.
  if (!(result = Status::Code(instcomm_ldpath_get_local_ldpath_str(&text, nullptr, vm_type, &err))).ok()) {
    INST_TRACE("D", "Failed to query local ldpath string: 0x%lx\n", static_cast<long>(result.code()));
    finding("ERROR: failed to retrive loadptah for the node loadpath file may be corrupt\n");
  } else if (!(result = Status::Code(instcomm_ldpath_get_packages_from_ldpath_str(text, &entries, &entry_count, &err)))
                  .ok()) {
    INST_TRACE("D", "Failed to get packages from local ldpath string: 0x%lx\n", static_cast<long>(result.code()));
    finding("ERROR: failed to get packages from loadpath loadpath may be corrupt\n");
  } else if (!(result = ProfileRpms(local, profile)).ok()) {
    INST_TRACE("", "Failed to get rpm from loadpath\n");
    // Old format only: differing counts, say 5 entries against 4 packages, are a finding by
    // themselves and the names are not compared. result is still OK here, so the function returns
    // success with the anomaly flag raised.
    finding("ERROR: failed to get rpms loadpath file may be corrupt\n");
  } else if (!new_fmt && entry_count != profile.size()) {
    INST_TRACE("dd",
               "rpm count from swprofile does not match ldpath package count loadpath count = (%d), , optional rpm "
               "count = (%d)\n",
               static_cast<int32_t>(entry_count), static_cast<int32_t>(profile.size()));
    finding("rpm count in swprofile and rpm count in ldpath do not match\n");
  } else {
    // ld and pr borrow the strings of entries and profile, so neither may be changed or freed
    // until both comparisons are done.
    std::vector<char *> ld(entries, entries + entry_count), pr;
    for (std::string &p : profile) pr.push_back(p.data());
    std::vector<std::string> extra, missing;
    (void)Missing(ld, pr, extra);
    if (!extra.empty()) {
      INST_TRACE("", "following packages from loadpath did not find a match in software profile\n");
      finding("following packages from loadpath did not find a match in software profile\n");
      for (const std::string &e : extra) {
        INST_TRACE("s", "%s\n", e.c_str());
        report(e + "\n");
      }
    }
    result = Missing(pr, ld, missing);
    // In the new format a profile package may be missing from the load path if its name contains
    // this text or instcomm_is_tp_pkg accepts it. In the old format nothing is spared.
    auto spared = [&](const std::string &m) {
      return new_fmt && (m.find("rovozaza-hostos") != std::string::npos || instcomm_is_tp_pkg(m.c_str(), 1) != 0);
    };
    // In the old format one missing package is enough. In the new one the loop looks for the first
    // package that is not spared and stops there, so later ones get no "ignore" trace.
    bool counts = !missing.empty() && !new_fmt;
    for (size_t i = 0; new_fmt && i < missing.size() && !counts; ++i) {
      if (spared(missing[i])) {
        INST_TRACE("s", "Ignore mismatch for %s\n", missing[i].c_str());
      } else {
        INST_TRACE("s", "Do not ignore mismatch for %s\n", missing[i].c_str());
        counts = true;
      }
    }
    if (counts) {
      INST_TRACE("", "following packages from swprofile did not find a match in loadpath \n");
      finding("following packages from swprofile did not find a match in loadpath \n");
      for (const std::string &m : missing) {
        // The list is filtered again because counts only says that some package matters. If one
        // spared and two other packages are missing, just the two are printed.
        if (spared(m)) continue;
        INST_TRACE("s", "%s\n", m.c_str());
        report(m + "\n");
      }
    }
  }
  // A failed status replaces the verdict with an error line; a plain mismatch keeps the status OK
  // and shows as "Anomalies found".
  if (!result.ok()) {
    report(Format("ERROR: could not do ldpat verification rc = (%ld)\n", static_cast<long>(result.code())));
  } else {
    report(clean ? "No inconsistencies found\n" : "ERROR: Anomalies found \n");
  }
  report("LOADPATH VERIFICATION END\n");
  inst_free_string_list(entry_count, &entries);
  free(text);
  free(err);
  return result;
}

}  // namespace
}  // namespace inst::verify

// A return of 0 means that the comparison ran, not that both sides agree; disagreement is seen in
// the anomaly flag and the report.
extern "C" uint64_t instcomm_verify_ldpath(inst_sw_profile_sdr_ext *local, uint32_t vm_type) {
  return inst::CallGuarded(inst::Status::NoMemory(), inst::Status::Failed(),
                           [&] { return inst::verify::VerifyLdpath(local, vm_type); });
}
