// The requires check of the old package format (every prerequisite an entry of
// the base list), and the composer of the text for one unmet prerequisite,
// which both formats use.
#include <stdio.h>
#include <string.h>

#include <string>

#include "base/c_boundary.h"
#include "inst_pkg_fmt.h"
#include "rules/rules_internal.h"

using inst::Status;

namespace inst::rules {
namespace {

constexpr const char kComposeFn[] = "instcomm_compose_n_print_errors";
constexpr const char kCheckFn[] = "instcomm_pkg_compat_check_requires";
// The size includes the closing zero, so a composed text or an entry has at most 1023 characters.
constexpr size_t kTextSize = 1024;

// Read from the global at each call, so the answer follows the format information as it stands at
// that moment.
bool NewFormat() { return g_inst_pkg_fmt_info.new_fmt != 0; }

// "(null)" for a missing text inside a message, as printf writes it.
const char *Shown(const char *s) { return s != nullptr ? s : "(null)"; }

// The composed text, or empty with the status that kept it from being made.
Status Compose(const char *new_pkg, const provide_info *req, const char *nv, inst_sw_profile_sdr_ext *profile,
               iso_info *image, std::string &text) {
  // Logged before the null check, which is why each text goes through OrNull and a null req has a
  // line of its own.
  if (req != nullptr) {
    RULES_LOG("ssss", "new_pkg=%s, require_pkg->name=%s, require_pkg->version=%s, require_pkg_nv=%s\n", OrNull(new_pkg),
              OrNull(req->name), OrNull(req->version), OrNull(nv));
  } else {
    RULES_LOG("ss", "new_pkg=%s, require_pkg=NULL, require_pkg_nv=%s\n", OrNull(new_pkg), OrNull(nv));
  }
  // The operator is left out of this test: only the new format prints it, and Shown covers a null
  // there.
  if (new_pkg == nullptr || req == nullptr || req->name == nullptr || req->version == nullptr || nv == nullptr) {
    RULES_NULL_LOG(kComposeFn);
    return Status::Invalid();
  }
  char buf[kTextSize];
  // The image case comes first because its text needs nothing from the profile; with an image the
  // profile is not read at all.
  if (image != nullptr) {
    snprintf(buf, sizeof buf,
             "Package Compatibility Check Failed.\nERROR: SMU %s requires %s which is not part of the new software "
             "installation",
             new_pkg, nv);
    text = buf;
    return Status::OK();
  }
  // The boot version is needed for the old format only, but it is read for both, so a profile
  // without one stops the new format's text as well.
  const char *boot = nullptr;
  if (const Status st = BootVersion(profile, &boot); !st.ok()) return st;
  if (NewFormat()) {
    snprintf(buf, sizeof buf,
             "Package Compatibility Check Failed.\nERROR: Package %s requires %s of version %s %s which is not present "
             "in the system\nPlease install all pre-requisites for %s",
             new_pkg, req->name, Shown(req->relop), req->version, new_pkg);
  } else if (strcmp(req->version, boot) != 0) {
    // From here the prerequisite is for another version than the active one, so the message names
    // the running image instead of the missing package. has_image tells a profile without an image
    // from an image without a name; both end in EINVAL, with different log lines.
    bool has_image = false;
    const char *boot_image = ProfileImageName(profile, &has_image);
    if (!has_image) {
      RULES_LOG("", "ERROR, the sw_profile has no image\n");
      return Status::PlainErrno(EINVAL);
    }
    if (boot_image == nullptr) {
      RULES_LOG("", "ERROR, failed to get the boot image\n");
      return Status::PlainErrno(EINVAL);
    }
    RULES_LOG("s", "Boot Image = %s\n", boot_image);
    snprintf(buf, sizeof buf,
             "Package Compatibility Check Failed.\nERROR: SMU %s is not compatible with active software %s", new_pkg,
             boot_image);
  } else {
    // The versions agree, so the prerequisite itself is what is missing. An SMU is shown by its
    // name alone, anything else by the entry text given in.
    snprintf(buf, sizeof buf,
             "Package Compatibility Check Failed.\nERROR: Package %s requires %s which is not present in the system",
             new_pkg, is_smu_pkg(req->name, nullptr) != 0 ? req->name : nv);
  }
  text = buf;
  return Status::OK();
}

}  // namespace

// The entry text of a requirement: an SMU's name alone, else name-version.
std::string RequirementEntry(const provide_info &req) {
  std::string nv =
      is_smu_pkg(req.name, nullptr) != 0 ? std::string(req.name) : std::string(req.name) + "-" + req.version;
  // Cut to what a text buffer holds. CheckOld compares this result with the base list, so an entry
  // longer than 1023 characters cannot match.
  if (nv.size() > kTextSize - 1) nv.resize(kTextSize - 1);
  return nv;
}

// Stores a heap text even when composing failed, then an empty one, and returns the composer's
// status. The caller must therefore free the text on errors too. Only when strdup fails is the
// message pointer left as it was.
Status ComposeInto(const char *new_pkg, const provide_info *req, const char *nv, char **message,
                   inst_sw_profile_sdr_ext *profile, iso_info *image) {
  std::string text;
  const Status st = Compose(new_pkg, req, nv, profile, image, text);
  if (!st.ok()) text.clear();
  char *copy = strdup(text.c_str());
  if (copy == nullptr) {
    RULES_LOG("s", "Failed to strdup %s: no enough memory space\n", text.c_str());
    return Status::PlainErrno(ENOMEM);
  }
  *message = copy;
  return st;
}

namespace {

// Ends at the first prerequisite not found in the base list, so the message names one package even
// if more are missing. A refusal is an OK status with the flag at 0; other statuses mean that the
// check could not be made.
Status CheckOld(uint32_t n, pkg_require_info *records, uint32_t base_count, char **base, uint8_t *compatible,
                char **message, inst_sw_profile_sdr_ext *profile, iso_info *image) {
  if (n == 0 || records == nullptr) return Status::OK();
  if (base_count == 0 || base == nullptr) {
    RULES_LOG("s", "Invalid argument passed to function %s: base_pkg_list is empty\n", kCheckFn);
    return Status::PlainErrno(EINVAL);
  }
  // Checked up front because the search below compares a std::string with each entry, which is
  // undefined for a null pointer.
  for (uint32_t i = 0; i < base_count; ++i) {
    if (base[i] == nullptr) {
      RULES_LOG("sd", "Invalid argument passed to function %s: base_pkg_list[%d] is NULL\n", kCheckFn,
                static_cast<int>(i));
      return Status::PlainErrno(EINVAL);
    }
  }
  // Set by the first requirement seen, met or not; only when it stays false does the version
  // comparison at the end take place.
  bool any_requirement = false;
  for (uint32_t i = 0; i < n; ++i) {
    const pkg_require_info &r = records[i];
    for (uint32_t k = 0; r.require_list != nullptr && k < r.require_count; ++k) {
      any_requirement = true;
      const provide_info &req = r.require_list[k];
      if (req.name == nullptr || req.version == nullptr) {
        RULES_LOG("sss", "Invalid argument passed to function %s: require_pkg.name=%s, require_pkg.version=%s\n",
                  kCheckFn, OrNull(req.name), OrNull(req.version));
        return Status::PlainErrno(EINVAL);
      }
      const std::string nv = RequirementEntry(req);
      bool met = false;
      // A plain text comparison without version ordering: a requirement "foo" of "1.2" is met by
      // the entry "foo-1.2" and not by "foo-1.3".
      for (uint32_t b = 0; b < base_count && !met; ++b) met = nv == base[b];
      if (met) continue;
      char *text = nullptr;
      if (const Status st = ComposeInto(r.file_name, &req, nv.c_str(), &text, profile, image); !st.ok()) {
        RULES_LOG("", "Failed to compose and print error messages.\n");
        // Releases the empty text that ComposeInto leaves behind on an error.
        free(text);
        return st;
      }
      *compatible = 0;
      *message = text;
      return Status::OK();
    }
  }
  // Prerequisites that were all found are proof enough. Packages that list none are judged by
  // version instead.
  if (any_requirement) return Status::OK();
  const char *boot = nullptr;
  if (const Status st = BootVersion(profile, &boot); !st.ok()) return st;
  RULES_LOG("s", "pkg version =%s\n", OrNull(records[0].version));
  // Only the first record's version is compared, and only in the old format. A missing version
  // counts as a mismatch. The boot version was read before this test, so its absence is an error
  // in either format.
  if (!NewFormat() && (records[0].version == nullptr || strcmp(records[0].version, boot) != 0)) {
    RULES_LOG("", "Package compatibility chk failed\n");
    // A refusal like any other: the caller hears it through the flag.
    char *text = Dup("Package Compatibility Check Failed.\nERROR: Version mismatch");
    *compatible = 0;
    *message = text;
  }
  return Status::OK();
}

}  // namespace
}  // namespace inst::rules

extern "C" {

uint64_t instcomm_compose_n_print_errors(const char *new_pkg, const provide_info *require_pkg,
                                         const char *require_pkg_nv, char **message, inst_sw_profile_sdr_ext *profile,
                                         iso_info *image) {
  using namespace inst::rules;
  return inst::CallGuarded(Status::PlainErrno(ENOMEM), Status::Failed(), [&] {
    // Only the output pointer is checked here; Compose checks the inputs, and when it refuses them
    // the caller still receives an empty text to free.
    if (message == nullptr) {
      RULES_NULL_LOG(kComposeFn);
      return Status::Invalid();
    }
    return ComposeInto(new_pkg, require_pkg, require_pkg_nv, message, profile, image);
  });
}

uint64_t instcomm_pkg_compat_check_requires(uint32_t pkg_count, pkg_require_info *records, uint32_t base_count,
                                            char **base_list, uint8_t *compatible, char **message,
                                            inst_sw_profile_sdr_ext *profile, iso_info *image) {
  using namespace inst::rules;
  // Flag and text are kept outside the guarded call, so a text already made can still be released
  // if that call ends in an error.
  uint8_t flag = 1;
  char *text = nullptr;
  const uint64_t st = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (compatible == nullptr || message == nullptr) {
      RULES_NULL_LOG(kCheckFn);
      return Status::Invalid();
    }
    *compatible = 1;
    *message = nullptr;
    return CheckOld(pkg_count, records, base_count, base_list, &flag, &text, profile, image);
  });
  // The caller's outputs change only for a completed check that refused. In every other case the
  // defaults set above stay, and the free does nothing if no text was made.
  if (st == 0 && flag == 0) {
    *compatible = 0;
    *message = text;
  } else {
    free(text);
  }
  return st;
}

}  // extern "C"
