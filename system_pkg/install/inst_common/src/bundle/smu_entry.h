// Entries of the SMU finders: an SMU's name and its time as text.
#ifndef INST_BUNDLE_SMU_ENTRY_H
#define INST_BUNDLE_SMU_ENTRY_H

#include <stdint.h>

#include "instcomm_bundle.h"

namespace inst::bundle {

// A new entry for the SMU (logged with its time); throws std::bad_alloc.
smu_time_entry *NewEntry(const char *name, uint64_t t);
void FreeEntry(smu_time_entry *e);

}  // namespace inst::bundle

#endif
