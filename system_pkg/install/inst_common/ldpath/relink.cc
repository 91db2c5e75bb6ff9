// After a change of a domain's package set: only the view links of the files
// of the changed packages are brought in line with the new load path, and the
// stored load path grows or shrinks by a list of packages.
#include <stdlib.h>

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/c_boundary.h"
#include "base/inst_debug.h"
#include "inst_errmsg.h"
#include "instcomm_ldpath.h"
#include "instcomm_status.h"
#include "ldpath/kept_owners.h"
#include "ldpath/ldpath_internal.h"
#include "ldpath/ldpath_order.h"

using inst::Status;
using namespace inst::ldpath;

namespace {

// A table freed with its holder.
struct Table {
  inst_file_table *p = nullptr;
  ~Table() { instcomm_file_table_delete(&p); }
};

// The packages of a load path; a load path without entries gives none (and
// an empty table: nothing provides anything).
Status SplitEntries(const char *ldpath, LoadPathEntries *entries, char **err) {
  const Status st =
      Status::Code(instcomm_ldpath_get_packages_from_ldpath_str(ldpath, &entries->list, &entries->count, err));
  if (!st.ok()) {
    INST_DEBUG(1, "Error! inst_ldpath_get_packages_from_ldpath_str failed, %lx\n",
               static_cast<unsigned long>(st.code()));
  }
  return st;
}

struct OwnedText {
  char *p = nullptr;
  ~OwnedText() { free(p); }
};

}  // namespace

// The walk of the changed files against the full table (the library's own).
extern "C" __attribute__((visibility("hidden"))) uint64_t inst_ldpath_update_changed_pkg_symlinks(
    const inst_file_table *changed_file_table_p, const inst_file_table *ldpath_file_table_p, const char *root,
    uint32_t domain) {
  const char *fn = "inst_ldpath_update_changed_pkg_symlinks";
  INST_DEBUG(2, "Entering function %s, table has %d files\n", fn,
             changed_file_table_p != nullptr ? static_cast<int>(changed_file_table_p->count) : 0);
  Status status;
  std::string base;
  if (changed_file_table_p == nullptr) {
    INST_DEBUG(1, "Error! changed_file_table_p is NULL\n");
    status = Status::Invalid();
  } else if (ldpath_file_table_p == nullptr) {
    INST_DEBUG(1, "Error! ldpath_file_table_p is NULL\n");
    status = Status::Invalid();
  } else if (!ViewBaseOf(root, domain, &base)) {
    status = Status::Failed();
  } else {
    ViewLinker linker(base);
    // The old and the new version of a package share most view paths: each
    // is brought in line once.
    std::unordered_set<std::string_view> done;
    done.reserve(changed_file_table_p->count);
    for (uint32_t i = 0; i < changed_file_table_p->count; ++i) {
      const char *view = changed_file_table_p->files[i]->view_path;
      if (view == nullptr || !done.insert(view).second) continue;
      const inst_file *winner = instcomm_ldpath_find_file_by_view_path(ldpath_file_table_p, view);
      const int e = RelinkViewPath(&linker, static_cast<int>(i), view, winner != nullptr ? winner->path : nullptr);
      if (e != 0) {
        status = Status::Errno(e);
        break;
      }
    }
  }
  INST_DEBUG(2, "Leaving  function %s, rc = %lx\n", fn, static_cast<unsigned long>(status.code()));
  return status.code();
}

namespace {

// listed: the stamps of the listing that ordered the load path, when the
// call made one.
Status UpdatePkgSymlinks(const char *changed_ldpath, const char *ldpath, const char *root, uint32_t domain,
                         uint32_t card_type, const ListedStamps *listed, char **err) {
  if (ldpath == nullptr) {
    INST_DEBUG(1, "Error! Loadpath string is NULL\n");
    return Status::Invalid();
  }
  if (changed_ldpath == nullptr) {
    INST_DEBUG(1, "Error! Failed to load files from rpm list, %lx\n",
               static_cast<unsigned long>(Status::Invalid().code()));
    return Status::Invalid();
  }
  Table changed, full;
  LoadPathEntries changed_entries, entries;
  Status st = SplitEntries(changed_ldpath, &changed_entries, err);
  if (st.ok()) st = SplitEntries(ldpath, &entries, err);
  if (!st.ok()) return st;
  char *none[] = {nullptr};
  // Where the farm's owners are known, only the changed packages are read.
  INST_DEBUG(3, "Loading files from changed RPMs\n");
  if (changed_entries.count > 0 &&
      RelinkFromOwners(changed_entries.list, changed_entries.count, entries.list != nullptr ? entries.list : none,
                       entries.count, root, domain, card_type, listed, &st)) {
    if (!st.ok())
      INST_DEBUG(1, "Error! Failed to update symlinks from table, %lx\n", static_cast<unsigned long>(st.code()));
    return st;
  }
  // The changed packages' files and the load path's come from one rpm query.
  INST_DEBUG(3, "Loading files from ldpath\n");
  Shadows shadows;
  st = LoadLists(&changed.p, changed_entries.list != nullptr ? changed_entries.list : none, changed_entries.count,
                 &full.p, entries.list != nullptr ? entries.list : none, entries.count, root, domain, card_type, err,
                 &shadows);
  if (!st.ok()) {
    INST_DEBUG(1, "Error! Failed to load files from rpm list, %lx\n", static_cast<unsigned long>(st.code()));
    return st;
  }
  INST_DEBUG(3, "Update changed pkg symlinks\n");
  DropOwners(root, domain);
  st = Status::Code(inst_ldpath_update_changed_pkg_symlinks(changed.p, full.p, root, domain));
  if (!st.ok()) {
    INST_DEBUG(1, "Error! Failed to update symlinks from table, %lx\n", static_cast<unsigned long>(st.code()));
  } else {
    KeepOwners(full.p, shadows, entries.list != nullptr ? entries.list : none, entries.count, root, domain, card_type);
  }
  return st;
}

void EchoSorted(const PackageList &list) {
  for (uint32_t i = 0; i < list.count; ++i) {
    INST_DEBUG(4, "new pkg %d: %s - %s - %s \n", static_cast<int>(i), list.list[i].pkg_name, list.list[i].pkg_ver,
               list.list[i].install_path);
  }
}

// Sorts, joins and writes the new list; the joined load path goes to *joined,
// the stamps of the sort's listing to *listed.
Status StoreList(PackageList &next, const char *root, uint32_t domain, OwnedText *joined, ListedStamps *listed,
                 char **err) {
  Status st = SortPackages(next.list, next.count, root, err, listed);
  if (!st.ok()) {
    INST_DEBUG(1, "Error! Sorting packages failed %lx\n", static_cast<unsigned long>(st.code()));
    return st;
  }
  EchoSorted(next);
  st = Status::Code(instcomm_ldpath_create_ldpath_str(next.list, next.count, &joined->p, err));
  if (!st.ok()) {
    INST_DEBUG(1, "Error! Get ldpath string failed %lx\n", static_cast<unsigned long>(st.code()));
    return st;
  }
  st = Status::Code(instcomm_ldpath_write_local_ldpath(joined->p, root, domain, err));
  if (!st.ok()) {
    INST_DEBUG(1, "Error! Write local ldpath failed %lx\n", static_cast<unsigned long>(st.code()));
    return st;
  }
  INST_DEBUG(4, "Loadpath string - %s\n", joined->p);
  return Status::OK();
}

// The link step after the write: join_status is that of joining the changed
// packages' string.
Status RelinkChanged(Status join_status, const char *label, const char *changed, const char *ldpath, const char *root,
                     uint32_t domain, uint32_t card_type, const ListedStamps &listed, char **err) {
  if (!join_status.ok()) {
    INST_DEBUG(1, "Error! Get ldpath string failed %lx\n", static_cast<unsigned long>(join_status.code()));
    return join_status;
  }
  INST_DEBUG(4, "%s - %s\n", label, changed);
  const Status st = UpdatePkgSymlinks(changed, ldpath, root, domain, card_type, &listed, err);
  if (!st.ok()) INST_DEBUG(1, "Error! update_pkg_symlinks failed, %lx\n", static_cast<unsigned long>(st.code()));
  return st;
}

// The stored load path of the domain; a file without a load-path line leaves
// *current NULL.
Status ReadCurrent(const char *root, uint32_t domain, const char *root_text, OwnedText *current, char **err) {
  const Status st = Status::Code(instcomm_ldpath_get_local_ldpath_str(&current->p, root, domain, err));
  if (!st.ok()) {
    INST_DEBUG(1, "Error! Can't get current ldpath str  %s, %lx\n", root_text, static_cast<unsigned long>(st.code()));
    return st;
  }
  INST_DEBUG(4, "current ldpath: %s\n", current->p != nullptr ? current->p : "");
  return Status::OK();
}

// The classification query of the stored load path's packages, which the
// sort of the new list makes, started before the package files are read.
void ClassifyStoredAhead(const char *root, uint32_t domain) {
  OwnedText stored;
  if (instcomm_ldpath_get_local_ldpath_str(&stored.p, root, domain, nullptr) != 0 || stored.p == nullptr) return;
  PackageList records;
  OwnedText ignored;
  if (AddPackages(nullptr, 0, stored.p, &records.list, &records.count, nullptr, 0, &ignored.p).ok()) {
    StartClassifyAhead(records.list, records.count, root);
  }
}

// Whether the sort of a change call lists the installed packages of root's
// database with their stamps: the old format's GROUP listing always does; the
// new format's listing of facts when it is of root's database.
bool SortListsStamps(const char *root) { return !NewFormat() || kSortFacts.database(root) == root; }

// The files query of the changed packages, which the re-pointing makes, and
// the stamps query of the packages it leaves alone (unless the sort's listing
// gives them), started before the new list is sorted and stored. A name given
// with its architecture is asked as its entry, as the re-pointing asks it.
void ChangedFilesAhead(const std::vector<std::string> &changed, const char *current, const char *root, uint32_t domain,
                       bool sorted) {
  // Only the re-pointing from kept owners asks for the changed packages'
  // files alone; without them the whole load path is read in one query.
  if (!OwnersKept(root, domain)) return;
  OwnedText stored;
  if (current == nullptr) (void)instcomm_ldpath_get_local_ldpath_str(&stored.p, root, domain, nullptr);
  if (!sorted || !SortListsStamps(root)) {
    StartKeptStampsAhead(changed, current != nullptr ? current : stored.p, root, domain);
  }
  std::vector<std::string> names = changed;
  if (current != nullptr) {
    LoadPathEntries entries;
    if (instcomm_ldpath_get_packages_from_ldpath_str(current, &entries.list, &entries.count, nullptr) == 0) {
      const std::unordered_set<std::string_view> in(entries.list, entries.list + entries.count);
      NamesAsEntries(&names, [&](const std::string &n) { return in.count(n) != 0; });
    }
  }
  AheadAsk(kFilesQuery, names, root).Start();
}

// The frame of a change of the stored load path by a list of packages: the
// echoes, nothing to do for an empty list (nothing_note echoed when set),
// 0x803 for a missing one; change(root text, err) does the work.
template <class Change>
uint64_t ChangeStoredList(const char *fn, char **rpm_list, uint32_t num_rpms, const char *root, uint8_t update_symlinks,
                          const char *verb, const char *nothing_note, Change &&change) {
  const char *root_text = root != nullptr ? root : "null";
  char *text = nullptr;
  const uint64_t status = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    INST_DEBUG(2, "Entering function %s, ykv root %s, num rpms %d, update symlinks %d\n", fn, root_text,
               static_cast<int>(num_rpms), update_symlinks);
    if (num_rpms == 0) {
      if (nothing_note != nullptr) INST_DEBUG(2, "%s", nothing_note);
      return Status::OK();
    }
    if (rpm_list == nullptr) {
      INST_DEBUG(1, "Error! Parameter is NULL, %s, %d\n", fn, __LINE__);
      return Status::Invalid();
    }
    for (uint32_t i = 0; i < num_rpms; ++i) INST_DEBUG(4, "%s RPM - %s \n", verb, rpm_list[i] ? rpm_list[i] : "null");
    return change(root_text, &text);
  });
  free(text);
  INST_DEBUG(2, "Leaving  function %s, rc = %lx\n", fn, static_cast<unsigned long>(status));
  return status;
}

}  // namespace

extern "C" {

uint64_t instcomm_ldpath_update_pkg_symlinks(const char *changed_ldpath, const char *ldpath, const char *root,
                                             uint32_t domain, uint32_t card_type) {
  const char *const fn = __func__;
  INST_DEBUG(2, "Entering function %s, ldpath '%s' \n", fn, ldpath != nullptr ? ldpath : "null");
  char *text = nullptr;
  const uint64_t status = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    // With owners kept, the stamps of the packages that stay and the changed
    // packages' files are asked side by side.
    QueriesAhead ahead;
    LoadPathEntries changed;
    if (changed_ldpath != nullptr && ldpath != nullptr && OwnersKept(root, domain) &&
        instcomm_ldpath_get_packages_from_ldpath_str(changed_ldpath, &changed.list, &changed.count, nullptr) == 0) {
      ChangedFilesAhead(std::vector<std::string>(changed.list, changed.list + changed.count), ldpath, root, domain,
                        false);
    }
    return UpdatePkgSymlinks(changed_ldpath, ldpath, root, domain, card_type, nullptr, &text);
  });
  free(text);
  INST_DEBUG(2, "Leaving  function %s, rc = %lx\n", fn, static_cast<unsigned long>(status));
  return status;
}

uint64_t instcomm_ldpath_add_ldpath_from_rpm_list(char **rpm_list, uint32_t num_rpms, const char *root, uint32_t domain,
                                                  uint8_t update_symlinks, uint32_t card_type) {
  const inst::ExportedCall exported;
  return ChangeStoredList(
      __func__, rpm_list, num_rpms, root, update_symlinks, "adding", "No new packages to add\n",
      [&](const char *root_text, char **text) -> Status {
        QueriesAhead ahead;
        ClassifyStoredAhead(root, domain);
        PackageList added;
        Status st = PackagesFromFiles(&added.list, &added.count, root, rpm_list, num_rpms, text);
        if (!st.ok()) {
          INST_DEBUG(1, "Error! Can't query installed pkgs in  %s, %lx\n", root_text,
                     static_cast<unsigned long>(st.code()));
          return st;
        }
        std::vector<std::string> added_entries;
        for (uint32_t i = 0; i < added.count; ++i) {
          INST_DEBUG(4, "pkg %s - %s - %s \n", added.list[i].pkg_name, added.list[i].pkg_ver,
                     added.list[i].install_path);
          if (added.list[i].install_path != nullptr) added_entries.emplace_back(added.list[i].install_path);
        }
        if (update_symlinks != 0 && added_entries.size() == added.count) {
          ChangedFilesAhead(added_entries, nullptr, root, domain, true);
        }
        OwnedText current;
        if (!(st = ReadCurrent(root, domain, root_text, &current, text)).ok()) return st;
        PackageList next;
        // A file without a load-path line counts as an empty load path.
        st = AddPackages(added.list, added.count, current.p != nullptr ? current.p : "", &next.list, &next.count,
                         nullptr, 0, text);
        if (!st.ok()) {
          INST_DEBUG(1, "Error! Can't add to ldpath   %s, %lx\n", root_text, static_cast<unsigned long>(st.code()));
          return st;
        }
        OwnedText joined;
        ListedStamps listed;
        if (!(st = StoreList(next, root, domain, &joined, &listed, text)).ok()) return st;
        if (update_symlinks == 0) return Status::OK();
        OwnedText changed;
        st = Status::Code(instcomm_ldpath_create_ldpath_str(added.list, added.count, &changed.p, text));
        return RelinkChanged(st, "New pkgs string", changed.p, joined.p, root, domain, card_type, listed, text);
      });
}

uint64_t instcomm_ldpath_remove_ldpath_from_rpm_list(char **rpm_list, uint32_t num_rpms, const char *root,
                                                     uint32_t domain, uint8_t update_symlinks, uint32_t card_type) {
  const inst::ExportedCall exported;
  return ChangeStoredList(
      __func__, rpm_list, num_rpms, root, update_symlinks, "removing", nullptr,
      [&](const char *root_text, char **text) -> Status {
        QueriesAhead ahead;
        OwnedText current;
        Status st = ReadCurrent(root, domain, root_text, &current, text);
        if (!st.ok()) return st;
        PackageList next;
        st = RemovePackages(rpm_list, num_rpms, current.p != nullptr ? current.p : "", &next.list, &next.count, text);
        if (!st.ok()) return st;
        if (update_symlinks != 0) {
          std::vector<std::string> removed;
          for (uint32_t i = 0; i < num_rpms; ++i) {
            if (rpm_list[i] != nullptr) removed.emplace_back(rpm_list[i]);
          }
          if (removed.size() == num_rpms) ChangedFilesAhead(removed, current.p, root, domain, true);
        }
        OwnedText joined;
        ListedStamps listed;
        if (!(st = StoreList(next, root, domain, &joined, &listed, text)).ok()) return st;
        if (update_symlinks == 0) return Status::OK();
        OwnedText changed;
        st = Status::Code(instcomm_ldpath_create_ldpath_str2(rpm_list, num_rpms, &changed.p));
        return RelinkChanged(st, "Remove pkgs string", changed.p, joined.p, root, domain, card_type, listed, text);
      });
}

}  // extern "C"
