// Requirement records read from the metadata of package files.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "bundle/bundle_util.h"
#include "base/words.h"
#include "base/c_boundary.h"
#include "inst_errmsg.h"
#include "inst_pkg_fmt.h"
#include "instcomm_bundle.h"
#include "instcomm_rpm.h"
#include "instcomm_status.h"

namespace {

using inst::bundle::Dup;

using inst::Status;

// Turns the metadata of package files into one requirement record per file, in the order of the
// input. The exported function checks its arguments and passes on the error text; below it, one
// step reads all the metadata and allocates the zeroed records, and another fills each record. A
// failure at any file discards the whole list, so the caller gets every record or none. How
// versions and requirements are read depends on the global package format.
constexpr const char kFn[] = "instcomm_get_require_info_from_files";

// Fills one record from md; throws std::bad_alloc.
Status FillRecord(pkg_require_info &r, const rpm_mdata &md, char *path, char **text_err) {
  const bool new_fmt = g_inst_pkg_fmt_info.new_fmt == 1;
  r.name = Dup(md.name != nullptr ? md.name : "");
  r.release = Dup(md.release != nullptr ? md.release : "");
  // Stays null when the package has none, unlike name and release, which become empty strings.
  if (md.tp_release != nullptr) r.tp_release = Dup(md.tp_release);
  // In the old format an SMU is recorded under the version of its parent package, not its own.
  if (is_smu_package(&md) && !new_fmt) {
    char *parent = nullptr;
    if (const Status st = Status::Code(get_smu_parent_version_from_mdata(&md, &parent)); !st.ok()) {
      BUNDLE_LOG("ss", "%s: failed to get parent version for smu %s\n", kFn, r.name);
      inst_errmsg_add_error(text_err, "Failed to get version information for SMU %s\n", r.name);
      return st;
    }
    // The string is handed to the record without copying, so it must not be freed here.
    r.version = parent;
  } else {
    r.version = Dup(md.version != nullptr ? md.version : "");
  }
  // Points into the caller's path instead of copying it, so the path must outlive the record.
  // "/a/b.rpm" gives "b.rpm"; a path without a slash is used whole.
  if (path != nullptr) r.file_name = strrchr(path, '/') != nullptr ? strrchr(path, '/') + 1 : path;
  const rpm_mdata_str_list &reqs = md.prerequisites;
  if (reqs.count == 0 || reqs.list == nullptr) return Status::OK();
  r.require_list = static_cast<provide_info *>(calloc(reqs.count, sizeof(provide_info)));
  if (r.require_list == nullptr) throw std::bad_alloc();
  // Set only once the list exists, so the count never describes a missing array.
  r.require_count = reqs.count;
  for (uint32_t i = 0; i < reqs.count; ++i) {
    provide_info &e = r.require_list[i];
    const char *line = reqs.list[i] != nullptr ? reqs.list[i] : "";
    if (new_fmt) {
      // name, operator, version; a line of fewer words leaves the rest empty.
      const std::vector<std::string> w = inst::SplitWords(line);
      // "foo >= 1.2" fills all three fields. "foo 1.2" has only two words, so just the name is
      // kept, and operator and version are empty.
      e.name = Dup(w.size() > 0 ? w[0] : "");
      e.relop = Dup(w.size() > 2 ? w[1] : "");
      e.version = Dup(w.size() > 2 ? w[2] : "");
    } else {
      // The whole line is the requirement; the query's line feed is no part of it.
      std::string_view whole(line);
      if (!whole.empty() && whole.back() == '\n') whole.remove_suffix(1);
      e.name = Dup(std::string(whole));
      // The line is not split in this format, so the requirement takes the version of the record
      // itself; relop stays null.
      e.version = Dup(r.version);
    }
  }
  return Status::OK();
}

// Needs a count above 0, which the exported function checks. The output is written only after
// every record has been filled.
Status RequireInfo(uint32_t count, char **pkgs, char **file_paths, pkg_require_info **out, char **text_err) {
  rpm_mdata **mds = nullptr;
  Status st = Status::Code(instcomm_rpm_get_rpm_mdata_from_files(count, pkgs, &mds, text_err));
  if (!st.ok()) {
    BUNDLE_LOG("s", "%s: failed to get package meta-data for the given files.\n", kFn);
    return st;
  }
  struct Release {
    rpm_mdata **mds;
    uint32_t count;
    // Frees the metadata on every way out from here, including an exception. The records can
    // outlive it because their strings are copies.
    ~Release() {
      for (uint32_t i = 0; mds != nullptr && i < count; ++i) instcomm_rpm_cleanup_package_mdata(&mds[i]);
      free(mds);
    }
  } release{mds, count};
  auto *list = static_cast<pkg_require_info *>(calloc(count, sizeof(pkg_require_info)));
  if (list == nullptr) {
    BUNDLE_LOG("", "Failed to create require_info_list: no enough memory space\n");
    inst_errmsg_add_error(text_err, "Failed to allocate memory\n");
    return Status::PlainErrno(ENOMEM);
  }
  try {
    for (uint32_t i = 0; i < count && st.ok(); ++i) {
      // Without a record (the old package format reads none) or for a common
      // ISO the element stays zeroed.
      if (mds[i] == nullptr || (mds[i]->name != nullptr && instcomm_is_common_iso(mds[i]->name) != 0)) continue;
      st = FillRecord(list[i], *mds[i], file_paths != nullptr ? file_paths[i] : nullptr, text_err);
    }
  } catch (...) {
    // The list is a plain pointer, so it is freed before the exception goes on to the guard in the
    // exported function.
    free_pkg_require_info(&list, count);
    throw;
  }
  if (!st.ok()) {
    free_pkg_require_info(&list, count);
    return st;
  }
  *out = list;
  return Status::OK();
}

}  // namespace

extern "C" uint64_t instcomm_get_require_info_from_files(uint32_t count, char **pkgs, char **file_paths,
                                                         pkg_require_info **out, char **err) {
  char *text_err = nullptr;
  const uint64_t st = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (count == 0 || pkgs == nullptr) {
      BUNDLE_LOG("s", "Invalid argument passed to function %s: pkg_file_list is empty\n", kFn);
      return Status::PlainErrno(EINVAL);
    }
    if (out == nullptr) {
      BUNDLE_LOG("s", "Invalid argument passed to function %s: require_info_list_p is NULL\n", kFn);
      return Status::PlainErrno(EINVAL);
    }
    return RequireInfo(count, pkgs, file_paths, out, &text_err);
  });
  // An exception for lack of memory brings no text of its own, so the message is added after the
  // guarded call.
  if (st == Status::NoMemory().code()) inst_errmsg_add_error(&text_err, "Failed to allocate memory\n");
  inst_errmsg_hand_over(err, text_err);
  return st;
}
