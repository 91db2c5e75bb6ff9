// Architecture suffix lists of package names, built afresh for each call so
// concurrent lookups share nothing; ArchLookupScope (rpm_shared.h) keeps
// a thread's answers for a while.
#ifndef INST_RPM_ARCH_SUFFIX_H
#define INST_RPM_ARCH_SUFFIX_H

#include <stdint.h>

#include <string>
#include <vector>

#include "instcomm_rpm.h"
#include "rpm/rpm_shared.h"

namespace inst::rpm {

// The suffixes a package name may carry: the maker's two for the maker's
// packages, else those of the installed image's YAML, else the default table.
std::vector<std::string> ArchSuffixList(const char *name, uint64_t *status = nullptr);
std::vector<std::string> X86ArchSuffixList(uint64_t *status = nullptr);
std::vector<std::string> ArmArchSuffixList(uint64_t *status = nullptr);

}  // namespace inst::rpm

#endif
