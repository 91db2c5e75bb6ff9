// The metadata cache's services inside the library.
#ifndef INST_RPM_MDATA_CACHE_H
#define INST_RPM_MDATA_CACHE_H

#include <stdint.h>

#include <chrono>
#include <string>
#include <vector>

namespace inst::rpm {

// Queries the package files of paths that the cache lacks with one rpm run and
// adds their records, so the lookups that follow find them. Records equal
// those of single lookups. Nothing is added when the batch fails; the single
// lookups then query and report each path themselves.
void PrefetchPackageFiles(const std::vector<std::string> &paths);
// The same for installed packages asked by name (as search_in_list with
// installed set and root): one rpm run for the names the cache lacks, kept
// only when it gives exactly one record per name.
// The load path in belkamir calls it as morvane_private_rpm_prefetch_installed: the
// one cache lives in morvane.
void PrefetchInstalled(const std::vector<std::string> &names, const char *root);

namespace testing {
// Shortens the 100 s wait for the cache lock; production never calls it.
void SetCacheLockWait(std::chrono::milliseconds wait);
}  // namespace testing

}  // namespace inst::rpm

#endif
