// The load paths an activation or a deactivation would give; the caller
// stores and applies them.
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "base/inst_debug.h"
#include "inst_errmsg.h"
#include "instcomm_ldpath.h"
#include "instcomm_rpm.h"
#include "instcomm_status.h"
#include "ldpath/ldpath_internal.h"
#include "ldpath/ldpath_order.h"

using inst::Status;
using namespace inst::ldpath;

namespace {

const char *TrueFalse(uint8_t v) { return v != 0 ? "TRUE" : "FALSE"; }

// A heap text freed unless released.
struct OwnedText {
  char *p = nullptr;
  ~OwnedText() { free(p); }
  // Clearing p makes the destructor's free do nothing, so a text handed to the caller is not freed
  // as the scope ends. On an early return nobody calls this, and the destructor frees the text.
  char *Release() {
    char *r = p;
    p = nullptr;
    return r;
  }
};

}  // namespace

extern "C" {

// Computes an activation's load path in stages: the package files become entries, the entries are
// merged into ldpath, the merged list is sorted, and the result is turned into text. The output
// pointers are written only after the last stage that can fail, so after an error they still hold
// what the caller had in them. The way of merging depends on NewFormat(): root matters to the
// merge only in the new format, pkg_info and pkg_info_count only in the old one.
uint64_t instcomm_ldpath_acti_create_ldpath(char **rpm_files, uint32_t num_files, const char *root, const char *ldpath,
                                            char **new_ldpath, char **new_pkgs, char **replaced_pkgs, void * /*unused*/,
                                            inst_pkg_info **pkg_info, uint32_t pkg_info_count, char **err) {
  const char *const fn = __func__;
  const char *root_text = root != nullptr ? root : "null";
  char *text = nullptr;
  // text lives outside the guarded body, so the messages gathered before an early return are still
  // there for the hand-over below. Each stage adds its own message after those the called function
  // left.
  const uint64_t status = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    INST_DEBUG(1, "Entering function %s, ykv root %s, num rpms %d \n", fn, root_text, static_cast<int>(num_files));
    // Tested before the pointers: a call with a count of 0 and a NULL rpm_files gives
    // INSTCOMM_E_NOTHING_TO_DO, not the invalid-parameter status.
    if (num_files == 0) {
      INST_DEBUG(1, "No new packages to add\n");
      inst_errmsg_add_error(&text, "Hit an unexpected NULL pointer while creating new loadpath\n");
      return Status::Error(INSTCOMM_E_NOTHING_TO_DO);
    }
    if (rpm_files == nullptr) {
      INST_DEBUG(1, "Error! Parameter is NULL, %s, %d\n", fn, __LINE__);
      inst_errmsg_add_error(&text, "Hit an unexpected NULL pointer while adding RPMS to loadpath\n");
      return Status::Invalid();
    }
    // replaced_pkgs is not tested here because it is optional: with NULL the text of replaced
    // packages is simply freed at the end.
    if (ldpath == nullptr || new_ldpath == nullptr || new_pkgs == nullptr) {
      INST_DEBUG(1, "Error! Parameter is NULL, %s, %d\n", fn, __LINE__);
      inst_errmsg_add_error(&text, "Hit an unexpected NULL pointer while creating new loadpath\n");
      return Status::Invalid();
    }
    // Packages of other vendors are not the load path's.
    std::vector<char *> ours;
    for (uint32_t i = 0; i < num_files; ++i) {
      INST_DEBUG(3, "adding RPM - %s \n", rpm_files[i] != nullptr ? rpm_files[i] : "null");
      // A NULL name skips the vendor test and stays in the list, so PackagesFromFiles is the one
      // to judge it. ours borrows the caller's pointers and frees none of them. Its size can be
      // below num_files: of three files with one from another vendor, two go on.
      if (rpm_files[i] != nullptr && instcomm_is_tp_pkg(rpm_files[i], 0) != 0) continue;
      ours.push_back(rpm_files[i]);
    }
    // What the replacement asks of the current entries comes while the
    // package files are read.
    QueriesAhead ahead;
    if (NewFormat()) {
      LoadPathEntries entries;
      // This split only decides whether a head start is worthwhile. A load path that cannot be
      // split, or has no entries, starts no queries and is no error here; no message is asked for
      // either, as the last argument is NULL. ReplacePackages gets ldpath itself later and reports
      // through its own status.
      if (instcomm_ldpath_get_packages_from_ldpath_str(ldpath, &entries.list, &entries.count, nullptr) == 0 &&
          entries.count > 0) {
        StartFactsAhead(kReplaceFacts, root);
      }
    }
    // Kept apart from the merged list because it is used twice: as the input of the merge and, at
    // the end, as the source of the *new_pkgs text.
    PackageList added;
    Status st =
        PackagesFromFiles(&added.list, &added.count, root, ours.data(), static_cast<uint32_t>(ours.size()), &text);
    if (!st.ok()) {
      INST_DEBUG(1, "Error! Can't query installed pkgs in  %s, %lx\n", root_text,
                 static_cast<unsigned long>(st.code()));
      inst_errmsg_add_error(&text, "Failed to get package list from RPMs\n");
      return st;
    }
    for (uint32_t i = 0; i < added.count; ++i) {
      const installed_rpm_entry &e = added.list[i];
      INST_DEBUG(3, "pkg: pkg_name=%s, pkg_ver=%s, install_path=%s, is_pi_pkg=%s, is_optional_pkg=%s, is_smu_pkg=%s\n",
                 e.pkg_name, e.pkg_ver, e.install_path, TrueFalse(e.is_pi_pkg), TrueFalse(e.is_optional_pkg),
                 TrueFalse(e.is_smu_pkg));
    }
    PackageList next;
    OwnedText replaced;
    // Only the replacing variant fills replaced.p; in the old format it stays NULL. Both variants
    // leave added to its owner and give the merged entries in next, so the stages below need not
    // know which one ran.
    st = NewFormat()
             ? ReplacePackages(added.list, added.count, ldpath, &next.list, &next.count, &replaced.p, root, &text)
             : AddPackages(added.list, added.count, ldpath, &next.list, &next.count, pkg_info, pkg_info_count, &text);
    if (!st.ok()) {
      INST_DEBUG(1, "Error! Can't add to ldpath   %s, %lx\n", root_text, static_cast<unsigned long>(st.code()));
      inst_errmsg_add_error(&text, "Failed to add packages to loadpath\n");
      return st;
    }
    // Only the merged list is sorted. The text for *new_pkgs therefore follows the order in which
    // PackagesFromFiles returned the entries.
    st = SortPackages(next.list, next.count, root, &text);
    if (!st.ok()) {
      INST_DEBUG(1, "Error! Sorting packages failed %lx\n", static_cast<unsigned long>(st.code()));
      inst_errmsg_add_error(&text, "Failed to sort loadpath packages\n");
      return st;
    }
    for (uint32_t i = 0; i < next.count; ++i) {
      const installed_rpm_entry &e = next.list[i];
      INST_DEBUG(3,
                 "new pkg %d: pkg_name=%s, pkg_ver=%s, install_path=%s, buildtime=%lu, is_pi_pkg=%s, "
                 "is_optional_pkg=%s, is_smu_pkg=%s\n",
                 static_cast<int>(i), e.pkg_name, e.pkg_ver, e.install_path, static_cast<unsigned long>(e.buildtime),
                 TrueFalse(e.is_pi_pkg), TrueFalse(e.is_optional_pkg), TrueFalse(e.is_smu_pkg));
    }
    OwnedText joined, added_text;
    // The second text is tried only when the first succeeded, so the one check below covers both.
    // If the second fails, joined still frees the first.
    st = Status::Code(instcomm_ldpath_create_ldpath_str(next.list, next.count, &joined.p, &text));
    if (st.ok()) st = Status::Code(instcomm_ldpath_create_ldpath_str(added.list, added.count, &added_text.p, &text));
    if (!st.ok()) {
      INST_DEBUG(1, "Error! Get ldpath string failed %lx\n", static_cast<unsigned long>(st.code()));
      inst_errmsg_add_error(&text, "Failed to generate loadpath string from package list\n");
      return st;
    }
    // From here on nothing can fail with a status, which is why the texts are released to the
    // caller only after this point. Releasing one earlier would leave the caller with half a
    // result on an error.
    INST_DEBUG(3, "Loadpath string - %s\n", joined.p);
    INST_DEBUG(3, "New pkgs string - %s\n", added_text.p);
    *new_ldpath = joined.Release();
    *new_pkgs = added_text.Release();
    // In the old format *replaced_pkgs is not written at all, so a caller that reads it regardless
    // of the format must set it to NULL before the call.
    if (NewFormat() && replaced_pkgs != nullptr) *replaced_pkgs = replaced.Release();
    return Status::OK();
  });
  // This compares the final status, so the message is added whether the guard produced the code or
  // a stage returned it.
  if (status == Status::NoMemory().code()) inst_errmsg_add_error(&text, "Failed to allocate memory\n");
  // Runs on success as well as on failure, so a message that a stage added without failing is
  // handed over too.
  inst_errmsg_hand_over(err, text);
  INST_DEBUG(1, "Leaving  function %s, rc = %lx\n", fn, static_cast<unsigned long>(status));
  return status;
}

// Computes a deactivation's load path by taking the named packages out of ldpath and turning what
// is left into text. There is one path for both formats, and root appears only in the trace lines.
// As in the activation, the outputs are written after the last stage that can fail, so an error
// leaves them untouched.
uint64_t instcomm_ldpath_deacti_create_ldpath(char **names, uint32_t num_names, const char *root, const char *ldpath,
                                              char **new_ldpath, char **removed_pkgs, void * /*unused*/, char **err) {
  const char *const fn = __func__;
  const char *root_text = root != nullptr ? root : "null";
  char *text = nullptr;
  const uint64_t status = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    INST_DEBUG(1, "Entering function %s, ykv root %s, num pkgs %d \n", fn, root_text, static_cast<int>(num_names));
    // As in the activation, the count is tested first, so 0 names gives INSTCOMM_E_NOTHING_TO_DO
    // even when a pointer is NULL.
    if (num_names == 0) {
      INST_DEBUG(1, "No packages to remove\n");
      inst_errmsg_add_error(&text, "Hit an unexpected internal error while creating the new loadpath\n");
      return Status::Error(INSTCOMM_E_NOTHING_TO_DO);
    }
    // Unlike replaced_pkgs in the activation, removed_pkgs is required: it is written without a
    // further test at the end.
    if (names == nullptr || ldpath == nullptr || new_ldpath == nullptr || removed_pkgs == nullptr) {
      INST_DEBUG(1, "Error! Parameter is NULL, %s, %d\n", fn, __LINE__);
      inst_errmsg_add_error(&text, "Hit an unexpected NULL pointer while creating the new loadpath\n");
      return Status::Invalid();
    }
    for (uint32_t i = 0; i < num_names; ++i) INST_DEBUG(3, "removing pkg - %s \n", names[i] ? names[i] : "null");
    PackageList next;
    Status st = RemovePackages(names, num_names, ldpath, &next.list, &next.count, &text);
    if (!st.ok()) {
      INST_DEBUG(1, "Error! Can't remove from ldpath   %s, %lx\n", root_text, static_cast<unsigned long>(st.code()));
      inst_errmsg_add_error(&text, "Failed to remove packages from loadpath\n");
      return st;
    }
    // The entries that stay keep the order they have in the current load path.
    for (uint32_t i = 0; i < next.count; ++i) {
      INST_DEBUG(3, "new pkg %d: %s - %s - %s \n", static_cast<int>(i), next.list[i].pkg_name, next.list[i].pkg_ver,
                 next.list[i].install_path);
    }
    OwnedText joined, removed;
    st = Status::Code(instcomm_ldpath_create_ldpath_str(next.list, next.count, &joined.p, &text));
    // The text of removed packages is made from the names as the caller passed them, in their
    // order, not from the entries RemovePackages took out. This function takes no message list, so
    // on its failure the general message below is the only one added here.
    if (st.ok()) st = Status::Code(instcomm_ldpath_create_ldpath_str2(names, num_names, &removed.p));
    if (!st.ok()) {
      INST_DEBUG(1, "Error! Get ldpath string failed %lx\n", static_cast<unsigned long>(st.code()));
      inst_errmsg_add_error(&text, "Failed to create loadpath string\n");
      return st;
    }
    INST_DEBUG(3, "Loadpath string - %s\n", joined.p);
    INST_DEBUG(3, "Remove pkgs string - %s\n", removed.p);
    *new_ldpath = joined.Release();
    *removed_pkgs = removed.Release();
    return Status::OK();
  });
  // Reached on every status. No extra out-of-memory message is added here, so that case is told by
  // the status and whatever text already holds.
  inst_errmsg_hand_over(err, text);
  INST_DEBUG(1, "Leaving  function %s, rc = %lx\n", fn, static_cast<unsigned long>(status));
  return status;
}

}  // extern "C"
