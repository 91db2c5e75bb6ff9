/*
 * Tests a name against its location in a fixed order, prefix, safe form, then length, and returns
 * the first fault found, which NameFaultText puts into words.
 */
#include "recv_names.h"

#include "pkgdist_data_wire.h"

namespace pkgdist::data_recv {

NameFault CheckLocationName(std::string_view prefix, std::string_view name, bool in_memory) {
  if (prefix.empty()) return NameFault::kNoPrefix;
  if (!data::IsSafeName(name)) return NameFault::kUnsafe;
  if (in_memory) {
    if (name.find('/') != std::string_view::npos) return NameFault::kSlashInMemory;
    if (prefix.size() + name.size() > kMaxPathChars) return NameFault::kTooLong;
  } else if (prefix.size() + name.size() + kTempSuffix.size() > kMaxPathChars) {
    // With a 7-character prefix, a 244-character name makes exactly 255 with the suffix and
    // passes; 245 is refused.
    return NameFault::kTooLong;
  }
  return NameFault::kNone;
}

const char *NameFaultText(NameFault fault) {
  switch (fault) {
    case NameFault::kNone:
      return "valid";
    case NameFault::kNoPrefix:
      return "storage location not set";
    case NameFault::kUnsafe:
      return "not a safe relative name";
    case NameFault::kSlashInMemory:
      return "'/' in a shared-memory name";
    case NameFault::kTooLong:
      return "path too long";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

}  // namespace pkgdist::data_recv
