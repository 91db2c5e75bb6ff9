// Architecture suffix lists of package names, built afresh for each call so
// concurrent lookups share nothing.
#ifndef INST_RPM_ARCH_SUFFIX_H
#define INST_RPM_ARCH_SUFFIX_H

#include <stdint.h>

#include <string>
#include <vector>

#include "instcomm_rpm.h"

namespace inst::rpm {

// The suffixes a package name may carry: the maker's two for the maker's
// packages, else those of the installed image's YAML, else the default table.
std::vector<std::string> ArchSuffixList(const char *name, uint64_t *status = nullptr);
std::vector<std::string> X86ArchSuffixList(uint64_t *status = nullptr);
std::vector<std::string> ArmArchSuffixList(uint64_t *status = nullptr);

// While one lives on a thread, the thread's ArchSuffixList of a name that is
// not the maker's, and instcomm_get_local_card_arch, are each found once and
// then answered from memory: a pass over a whole load path asks for them once
// per entry. Scopes nest; the outermost one forgets the answers.
// The load path in belkamir uses it too: the scope reaches the thread's
// answers, which live in morvane, through C names that morvane exports.
class ArchLookupScope {
 public:
  ArchLookupScope();
  ~ArchLookupScope();
  ArchLookupScope(const ArchLookupScope &) = delete;
  ArchLookupScope &operator=(const ArchLookupScope &) = delete;
};

}  // namespace inst::rpm

inline inst::rpm::ArchLookupScope::ArchLookupScope() { instcomm_rpm_arch_lookup_scope_enter(); }
inline inst::rpm::ArchLookupScope::~ArchLookupScope() { instcomm_rpm_arch_lookup_scope_leave(); }

#endif
