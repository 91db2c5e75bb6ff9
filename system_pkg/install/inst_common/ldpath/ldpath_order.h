// Package records of the load path (the RPM layer's installed_rpm_entry) and
// their load-path order; used by the operations that create and change a load
// path.
#ifndef INST_LDPATH_LDPATH_ORDER_H
#define INST_LDPATH_LDPATH_ORDER_H

#include <stdint.h>

#include <vector>

#include "instcomm_ldpath.h"
#include "instcomm_rpm.h"
#include "base/status.h"
#include "ldpath/ldpath_internal.h"

namespace inst::ldpath {

// Negative when a comes before b in a load path. Two records that the order
// rules rank alike go by version and release, the higher first, then by
// entry: 0 only for records of one entry.
int ComparePackages(const installed_rpm_entry *a, const installed_rpm_entry *b);
void DeletePackages(installed_rpm_entry **list, uint32_t count);
// Classifies the records not yet classified and sorts them into load-path
// order; err gets the entries. listed gets the stamps of the listing of
// installed packages the classification made, where it gives them.
Status SortPackages(installed_rpm_entry *list, uint32_t count, const char *root, char **err,
                    ListedStamps *listed = nullptr);
// Starts ahead (in an open QueriesAhead scope) the query that SortPackages of
// these records will make.
void StartClassifyAhead(const installed_rpm_entry *list, uint32_t count, const char *root);
Status PackagesFromFiles(installed_rpm_entry **out, uint32_t *out_count, const char *root, char **paths, uint32_t count,
                         char **err);
// The entries joined into a load-path string (the two builders' shared work).
Status JoinEntries(const char *func, const std::vector<const char *> &entries, char **ldpath, char **err,
                   bool log_blank);

// The package-list edits with the error entries added to *err as they come
// (the exported functions' work).
Status ReplacePackages(const installed_rpm_entry *new_pkgs, uint32_t num_new, const char *ldpath,
                       installed_rpm_entry **out, uint32_t *out_count, char **replaced_out, const char *root,
                       char **err);
Status AddPackages(const installed_rpm_entry *new_pkgs, uint32_t num_new, const char *ldpath, installed_rpm_entry **out,
                   uint32_t *out_count, inst_pkg_info **info, uint32_t info_count, char **err);
Status RemovePackages(char **names, uint32_t num_names, const char *ldpath, installed_rpm_entry **out,
                      uint32_t *out_count, char **err);

// A package list freed with its holder.
struct PackageList {
  installed_rpm_entry *list = nullptr;
  uint32_t count = 0;
  PackageList() = default;
  PackageList(const PackageList &) = delete;
  PackageList &operator=(const PackageList &) = delete;
  ~PackageList() { DeletePackages(&list, count); }
};

}  // namespace inst::ldpath

#endif
