// Small helpers of the package-set rules.
#include <string.h>

#include "rules/rules_internal.h"

using inst::Status;

namespace inst::rules {

// The result is a view into the caller's text and must not outlive it. A path that ends in '/'
// gives an empty name.
std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Only an exact match counts: "==" or " =" gives kInvalid, which RelOpHolds answers with false for
// any difference.
RelOp RelOpOf(std::string_view text) {
  if (text == "=") return RelOp::kEq;
  if (text == "<") return RelOp::kLt;
  if (text == ">") return RelOp::kGt;
  if (text == "<=") return RelOp::kLe;
  if (text == ">=") return RelOp::kGe;
  return RelOp::kInvalid;
}

bool RelOpHolds(RelOp op, int32_t diff) {
  switch (op) {
    case RelOp::kEq:
      return diff == 0;
    case RelOp::kLt:
      return diff < 0;
    case RelOp::kGt:
      return diff > 0;
    case RelOp::kLe:
      return diff <= 0;
    case RelOp::kGe:
      return diff >= 0;
    case RelOp::kInvalid:
      break;
  }
  return false;
}

// An id at the start is removed with its separator, otherwise the text before it is kept:
// "QMTab12345-1.0" gives "1.0", and "foo-1.0.QMTab12345" gives "foo-1.0".
std::string CutAtDefectId(std::string_view text) {
  // The identifier is ten characters and one separator follows it.
  constexpr size_t kIdAndSeparator = 11;
  const size_t at = text.find("QMT");
  if (at == std::string_view::npos) return std::string(text);
  // The min keeps the start within a short text, because substr throws when it lies past the end.
  if (at == 0) return std::string(text.substr(std::min(kIdAndSeparator, text.size())));
  return std::string(text.substr(0, at - 1));
}

std::string CutAtLast(std::string_view text, char c) {
  const size_t at = text.rfind(c);
  return std::string(at == std::string_view::npos ? text : text.substr(0, at));
}

const inst_sw_profile *ProfileOf(inst_sw_profile_sdr_ext *ext) {
  if (ext == nullptr) return nullptr;
  inst_sw_profile_sdr *sdr = inst_sw_profile_sdr_ext_get_sdr(ext);
  if (!inst_sw_profile_sdr_has_profile(sdr)) return nullptr;
  return inst_sw_profile_sdr_get_profile(sdr);
}

const char *ProfileVersion(inst_sw_profile_sdr_ext *ext) {
  const inst_sw_profile *p = ProfileOf(ext);
  return p != nullptr && inst_sw_profile_has_version(p) ? p->version : nullptr;
}

// A null result has two meanings, told apart by *has_image: false for no image, true for an image
// without a name.
const char *ProfileImageName(inst_sw_profile_sdr_ext *ext, bool *has_image) {
  const inst_sw_profile *p = ProfileOf(ext);
  *has_image = p != nullptr && inst_sw_profile_has_image(p);
  if (!*has_image || !inst_swp_package_has_name(&p->image)) return nullptr;
  return p->image.name;
}

// Without a profile *version keeps its old value; a profile that lacks a version sets it to null.
// On success it is the profile's own string, not a copy.
Status BootVersion(inst_sw_profile_sdr_ext *ext, const char **version) {
  if (ProfileOf(ext) == nullptr) {
    RULES_LOG("", "SDR sw profile doesn't exist.\n");
    return Status::PlainErrno(EINVAL);
  }
  *version = ProfileVersion(ext);
  if (*version == nullptr) {
    RULES_LOG("", "ERROR, failed to get the boot version\n");
    return Status::PlainErrno(EINVAL);
  }
  RULES_LOG("s", "Boot Version = %s\n", *version);
  return Status::OK();
}

// A partly filled list is accepted if its entries were zeroed first, since free ignores null
// fields. A null list is skipped whatever the count.
void FreeProvides(provide_info *list, uint32_t count) {
  for (uint32_t i = 0; list != nullptr && i < count; ++i) {
    free(list[i].name);
    free(list[i].version);
    free(list[i].relop);
  }
  free(list);
}

void FreeConflicts(conflicts_info *list, uint32_t count) {
  for (uint32_t i = 0; list != nullptr && i < count; ++i) {
    free(list[i].name);
    free(list[i].package);
  }
  free(list);
}

}  // namespace inst::rules
