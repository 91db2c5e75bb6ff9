// Reading the software-profile records (an embedded record counts as present
// when its own presence bit or any of its members is set), and the message of a
// NULL argument.
#ifndef INST_SWPROFILE_PROFILE_RECORDS_H
#define INST_SWPROFILE_PROFILE_RECORDS_H

#include <string.h>

#include "foundation/util_trace.h"
#include "platform/marsh_inst.h"
#include "platform/marsh_swp.h"

// The message of a NULL argument of an exported function.
#define SWP_LOG_NULL(fn) INST_TRACE("ssd", "Unexpected NULL pointer %s found in %s:%d\n", "_PTR_", (fn), __LINE__)

namespace inst::swprofile {

inline bool AnyBit(const uint8_t *presence, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) {
    if (presence[i] != 0) return true;
  }
  return false;
}

inline bool PackagePresent(const inst_swp_package &p) { return AnyBit(p.presence, sizeof p.presence); }

// The image is present by its own bit or by any member of the image.
inline bool ImagePresent(const inst_sw_profile &p) {
  return inst_sw_profile_has_image(&p) != 0 || PackagePresent(p.image);
}

inline bool ProfilePresent(const inst_sw_profile &p) {
  return AnyBit(p.presence, sizeof p.presence) || PackagePresent(p.image);
}

inline bool SdrPresent(const inst_sw_profile_sdr &s) {
  return AnyBit(s.presence, sizeof s.presence) || ProfilePresent(s.profile);
}

// Whether any member of the record handed in is set.
inline bool ExtAnySet(const inst_sw_profile_sdr_ext &e) {
  return AnyBit(e.presence, sizeof e.presence) || SdrPresent(e.sdr);
}

// The profile the record's sdr holds, when both are present.
inline const inst_sw_profile *MainProfile(const inst_sw_profile_sdr_ext &e) {
  if (!SdrPresent(e.sdr)) return nullptr;
  if (inst_sw_profile_sdr_has_profile(&e.sdr) == 0 && !ProfilePresent(e.sdr.profile)) return nullptr;
  return &e.sdr.profile;
}

// Two names are equal when both are present and equal byte for byte.
inline bool NamesEqual(const char *a, const char *b) { return a != nullptr && b != nullptr && strcmp(a, b) == 0; }

// Image names: also equal when both are absent.
inline bool ImageNamesEqual(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return strcmp(a, b) == 0;
}

template <class Loc, class Node>
bool SameNode(const Loc &loc, const Node &node) {
  return loc.rack == node.rack && loc.slot == node.slot && loc.instance == node.instance;
}

inline const char *OrNull(const char *s) { return s != nullptr ? s : "null"; }

}  // namespace inst::swprofile

#endif
