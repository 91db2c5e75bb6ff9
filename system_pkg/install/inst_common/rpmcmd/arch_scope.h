// The scope of a thread's architecture lookups. The answers live in morvane;
// the scope reaches them through C names that morvane exports, so the load
// path in belkamir opens one as well.
#ifndef INST_RPMCMD_ARCH_SCOPE_H
#define INST_RPMCMD_ARCH_SCOPE_H

#include "instcomm_rpm.h"

namespace inst::rpm {

// While one lives on a thread, the thread's ArchSuffixList of a name that is
// not the maker's, and instcomm_get_local_card_arch, are each found once and
// then answered from memory: a pass over a whole load path asks for them once
// per entry. Scopes nest; the outermost one forgets the answers.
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
