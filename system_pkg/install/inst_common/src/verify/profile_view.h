// The software profile a verification reads, through its presence bits.
#ifndef INST_VERIFY_PROFILE_VIEW_H
#define INST_VERIFY_PROFILE_VIEW_H

#include <stdint.h>

#include "base/status.h"
#include "platform/marsh_swp.h"

namespace inst::verify {

// The profile of ext, or nullptr with *status set (0x803) when ext is NULL,
// empty, or without its SDR record or profile. fn names the caller in the log.
const inst_sw_profile *ProfileOf(inst_sw_profile_sdr_ext *ext, const char *fn, Status &status);

}  // namespace inst::verify

#endif
