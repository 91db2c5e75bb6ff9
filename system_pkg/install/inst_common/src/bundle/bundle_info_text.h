// Reading the text of "bundle_info.txt", which comes inside untrusted bundles:
// bounded, and the first fault ends the reading.
#ifndef INST_BUNDLE_BUNDLE_INFO_TEXT_H
#define INST_BUNDLE_BUNDLE_INFO_TEXT_H

#include <stddef.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace inst::bundle {

inline constexpr size_t kMaxInfoTextBytes = 1u << 20;
inline constexpr size_t kMaxInfoLineChars = 1023;
inline constexpr size_t kMaxInfoPackages = 65536;

// The eleven keyed values, in the order of the record's fields.
enum InfoKey {
  kName,
  kVersion,
  kParentVersion,
  kRelease,
  kOs,
  kPlatform,
  kPackageType,
  kPackagePresence,
  kRestartType,
  kInstallMethod,
  kMd5Sum,
  kInfoKeyCount
};

struct InfoPackage {
  std::string name, md5, card_type, pi_pd;
};

struct InfoText {
  std::array<std::string, kInfoKeyCount> values;  // empty when absent
  std::vector<InfoPackage> packages;              // in file order
  std::string error;                              // first fault, "line N: ..."; empty when none
};

// Reads every line: "Key: word" for the eleven keys (the key at the start of
// the line, any white space after the colon, the first word taken; a later line
// wins), "Package: a b c d" for an entry (words beyond the fourth ignored);
// other lines are passed over. Faults: more than kMaxInfoTextBytes, a NUL byte,
// a line longer than kMaxInfoLineChars, more than kMaxInfoPackages entries.
InfoText ParseInfoText(std::string_view text);

// The first of the ten required values that is empty, or nullptr; then
// whether the MD5 is missing for a type other than "HOST-ISO".
const char *MissingRequiredKey(const InfoText &info);
bool Md5Missing(const InfoText &info);

}  // namespace inst::bundle

#endif
