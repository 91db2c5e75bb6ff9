// Requirement records of package files, and the SMU rules they use.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/c_boundary.h"
#include "bundle/bundle_util.h"
#include "instcomm_bundle.h"
#include "instcomm_rpm.h"
#include "instcomm_status.h"

using inst::Status;

extern "C" {

// The match is exact and case-sensitive, so "SMU" passes and "smu" does not. A null record or a
// null package_type counts as not an SMU instead of being an error.
bool is_smu_package(const rpm_mdata *m) {
  const inst::CancelHold exported;
  return m != nullptr && m->package_type != nullptr && strcmp(m->package_type, "SMU") == 0;
}

// Takes the text between the last '-' and the '.' before the QMT id: "a-b-7.0.QMTzz00001" is cut
// to "a-b-7.0" and yields "7.0". The result is a strdup copy that the caller frees, and
// *parent_version is left untouched on failures before that copy. A name without "QMT" returns the
// Invalid status, while a malformed id or a missing parent returns plain EINVAL.
uint64_t get_smu_parent_version_from_name(const char *name, char **parent_version) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (name == nullptr || parent_version == nullptr) {
      BUNDLE_LOG("sd", "Unexpected NULL pointer found in function %s:%d\n", "get_smu_parent_version_from_name",
                 __LINE__);
      return Status::Invalid();
    }
    // The parser works on a copy because it later writes a terminator into the text. Names longer
    // than 1023 characters are cut to fit.
    char copy[1024];
    snprintf(copy, sizeof copy, "%s", name);
    char *qmt = strstr(copy, "QMT");
    if (qmt == nullptr) {
      BUNDLE_LOG("sd", "Unexpected NULL pointer found in function %s:%d\n", "get_smu_parent_version_from_name",
                 __LINE__);
      return Status::Invalid();
    }
    // An id is "QMT", two lower-case letters and five digits, ten characters in all. The length
    // test comes first so that the indexed reads stay inside the string. Text after the tenth
    // character is not examined, which lets a suffix such as "-1.0.0" follow.
    bool valid =
        strlen(qmt) >= 10 && islower(static_cast<unsigned char>(qmt[3])) && islower(static_cast<unsigned char>(qmt[4]));
    for (int i = 5; valid && i < 10; ++i) valid = isdigit(static_cast<unsigned char>(qmt[i])) != 0;
    if (!valid) {
      BUNDLE_LOG("s", "%s is not a valid SMU name\n", copy);
      return Status::PlainErrno(EINVAL);
    }
    char *dash = nullptr;
    // An id at the very start has no character before it, so that case is ruled out before qmt[-1]
    // is read.
    if (qmt != copy && qmt[-1] == '.') {
      qmt[-1] = '\0';
      dash = strrchr(copy, '-');
    }
    if (dash == nullptr) {
      BUNDLE_LOG("s", "%s is not a valid SMU name: failed to find parent version\n", copy);
      return Status::PlainErrno(EINVAL);
    }
    *parent_version = strdup(dash + 1);
    if (*parent_version == nullptr) {
      BUNDLE_LOG("sd", "Unexpected NULL pointer found in function %s:%d\n", "get_smu_parent_version_from_name",
                 __LINE__);
      return Status::Invalid();
    }
    return Status::OK();
  });
}

// Parses the package's name, not its version field, which serves only the log message. A null
// parent_version is caught by the function it calls.
uint64_t get_smu_parent_version_from_mdata(const rpm_mdata *m, char **parent_version) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (m == nullptr || m->name == nullptr) {
      BUNDLE_LOG("sd", "Unexpected NULL pointer found in function %s:%d\n", "get_smu_parent_version_from_mdata",
                 __LINE__);
      return Status::Invalid();
    }
    const Status st = Status::Code(get_smu_parent_version_from_name(m->name, parent_version));
    if (!st.ok()) {
      BUNDLE_LOG("ss", "Failed to find parent version for SMU: pkg_mdata->name=%s, pkg_mdata->version=%s\n", m->name,
                 m->version != nullptr ? m->version : "NULL");
    }
    return st;
  });
}

// count must be the number of records in the array. Clearing *p makes a second call with the same
// pointer do nothing.
void free_pkg_require_info(pkg_require_info **p, uint32_t count) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  if (p == nullptr || *p == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    pkg_require_info &r = (*p)[i];
    free(r.name);
    free(r.version);
    free(r.release);
    free(r.tp_release);
    for (uint32_t k = 0; r.require_list != nullptr && k < r.require_count; ++k) {
      free(r.require_list[k].name);
      free(r.require_list[k].version);
      free(r.require_list[k].relop);
    }
    free(r.require_list);
  }
  free(*p);
  *p = nullptr;
}

// Both snprintf calls write from the start of rpm_debug_info_g, so afterwards the buffer holds the
// line of the last requirement, or the package line when there are none.
void print_pkg_require_info(const pkg_require_info *r) {
  const inst::ExportedCall exported;
  if (r == nullptr) return;
  auto text = [](const char *s) { return s != nullptr ? s : "NULL"; };
  snprintf(rpm_debug_info_g, sizeof rpm_debug_info_g, "%s: Package name=%s, version=%s, require_count=%d\n",
           "print_pkg_require_info", text(r->name), text(r->version), static_cast<int>(r->require_count));
  for (uint32_t i = 0; r->require_list != nullptr && i < r->require_count; ++i) {
    snprintf(rpm_debug_info_g, sizeof rpm_debug_info_g, "require_list[%d]: name=%s, version=%s\n", static_cast<int>(i),
             text(r->require_list[i].name), text(r->require_list[i].version));
  }
}

}  // extern "C"
