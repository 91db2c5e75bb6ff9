#include "verify/profile_view.h"

#include <stddef.h>

#include "verify/verify_report.h"

namespace inst::verify {
namespace {

bool AnyBit(const uint8_t *presence, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) {
    if (presence[i] != 0) return true;
  }
  return false;
}

// An embedded record counts as present when its own bit or any of its
// members' bits is set.
bool ProfilePresent(const inst_sw_profile_sdr &sdr) {
  return inst_sw_profile_sdr_has_profile(&sdr) || AnyBit(sdr.profile.presence, sizeof sdr.profile.presence);
}

bool SdrPresent(const inst_sw_profile_sdr_ext &ext) {
  return marsh_presence_test(ext.presence, 0) || AnyBit(ext.sdr.presence, sizeof ext.sdr.presence) ||
         ProfilePresent(ext.sdr);
}

}  // namespace

const inst_sw_profile *ProfileOf(inst_sw_profile_sdr_ext *ext, const char *fn, Status &status) {
  status = Status::Invalid();
  if (ext == nullptr) {
    VERIFY_NULL_LOG(fn);
    return nullptr;
  }
  if (!SdrPresent(*ext)) {
    INST_TRACE("", "SWPROFILE is empty\n");
    return nullptr;
  }
  if (!ProfilePresent(ext->sdr)) return nullptr;
  status = Status::OK();
  return &ext->sdr.profile;
}

}  // namespace inst::verify
