// Shared by the package-set rules: the log macros, heap copies for the C records and the reads of a software profile.
#ifndef INST_RULES_RULES_INTERNAL_H
#define INST_RULES_RULES_INTERNAL_H

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "image/image_internal.h"
#include "instcomm_compat.h"
#include "instcomm_status.h"
#include "rpm/rpm_log.h"

// Every message of the rules: a record on the RPM layer's trace handle and the
// line in the install log.
#define RULES_LOG RPM_LOG
#define RULES_NULL_LOG(fn) RULES_LOG("sd", "Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__)

namespace inst::rules {

// A heap copy for the C side; throws std::bad_alloc.
inline char *Dup(std::string_view s) { return inst::image::DupText(s); }
// "NULL" for a missing text.
inline const char *OrNull(const char *s) { return s != nullptr ? s : "NULL"; }
// The text after the last '/'.
std::string_view BaseName(std::string_view path);

struct CFree {
  void operator()(void *p) const { free(p); }
};
using CText = std::unique_ptr<char, CFree>;

// Relational operators of requirements, provides and conflicts.
enum class RelOp { kInvalid = 0, kEq = 1, kLt = 2, kGt = 3, kLe = 4, kGe = 5 };
RelOp RelOpOf(std::string_view text);
// Whether a version difference (provided minus required) meets op.
bool RelOpHolds(RelOp op, int32_t diff);

// The text without the maker's defect id: a leading id and its separator are
// skipped, a later one is cut off with the character before it.
std::string CutAtDefectId(std::string_view text);
// The text up to its last c (the whole text without one).
std::string CutAtLast(std::string_view text, char c);

// The profile as the rules read it: the software's version and the image's
// name, NULL when absent; whether the SDR has a profile at all.
const inst_sw_profile *ProfileOf(inst_sw_profile_sdr_ext *ext);
const char *ProfileVersion(inst_sw_profile_sdr_ext *ext);
const char *ProfileImageName(inst_sw_profile_sdr_ext *ext, bool *has_image);

// The entry text of a requirement: an SMU's name alone, else name-version.
std::string RequirementEntry(const provide_info &req);
// The composer's text for one unmet requirement into *message (always a heap
// text once the status is not 12); its status.
Status ComposeInto(const char *new_pkg, const provide_info *req, const char *nv, char **message,
                   inst_sw_profile_sdr_ext *profile, iso_info *image);

// The active software's version from the profile: 0, or 22 (plain) with the
// message of what is missing.
Status BootVersion(inst_sw_profile_sdr_ext *ext, const char **version);

// Frees a provides or conflicts array with its texts.
void FreeProvides(provide_info *list, uint32_t count);
void FreeConflicts(conflicts_info *list, uint32_t count);

}  // namespace inst::rules

#endif
