// The requires check of the new package format: mandatory packages, releases
// against the active software or the image, and requirements with relational
// operators against the provides. Every cut works on a copy: the records and
// the provides are shared with the checks that follow.
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "runner/rpm_policy.h"
#include "rpmcmd/rpm_query.h"
#include "rules/rules_internal.h"

using inst::Status;

namespace inst::rules {
namespace {

constexpr const char kFn[] = "instcomm_pkg_compat_check_requires2";
constexpr size_t kMessageSize = 512;
constexpr size_t kReleaseSize = 64;
constexpr const char kMandatory[] =
    "Following packages are mandatory pkgs, Please don't provide mandatory packages as input, they will be "
    "activated as part of ISO\n";
constexpr const char kBuildInfo[] = "/etc/build-info.txt";

// The size counts a closing zero as a C buffer would, so a size of 64 keeps at most 63 characters.
std::string Capped(std::string s, size_t size) {
  if (s.size() > size - 1) s.resize(size - 1);
  return s;
}

// Both versions appear twice in the text, in opposite order the second time. Anything beyond 511
// characters is cut off by snprintf.
std::string Incompatible(const char *name, const std::string &pkg_version, const std::string &active) {
  char buf[kMessageSize];
  snprintf(buf, sizeof buf,
           "Operation not allowed. Package %s of version [%s] is incompatible with the current active version "
           "[%s].\nPlease install package(s) of version [%s] or include an ISO if you intend to upgrade to [%s]\n",
           name != nullptr ? name : "(null)", pkg_version.c_str(), active.c_str(), active.c_str(), pkg_version.c_str());
  return buf;
}

// The kinds are not exclusive: a package can be both SMU and host OS, and Keys and CheckRelease
// depend on that. A package with no flag set is mandatory.
struct Kind {
  uint8_t smu = 0, optional = 0, tp = 0, hostos = 0;
  bool Mandatory() const { return smu == 0 && optional == 0 && tp == 0 && hostos == 0; }
};

// The version of the running software as the build records it: the second
// word after '=' of the first "YKV version =" line; empty when there is none.
std::string BuildInfoVersion() {
  // A file that cannot be opened gives no lines, so the result is empty and CheckRelease falls
  // back to the host-OS package.
  std::ifstream in(kBuildInfo);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("YKV version =") == std::string::npos) continue;
    // Traced with "YKV version = 7.3.1 X": the text after '=' is " 7.3.1 X", dropping everything
    // through the first space leaves "7.3.1 X", and the cut at the next space leaves "7.3.1". A
    // second '=' would end the field earlier.
    std::string field = line.substr(line.find('=') + 1);
    if (const size_t eq = field.find('='); eq != std::string::npos) field.resize(eq);
    if (const size_t sp = field.find(' '); sp != std::string::npos) {
      field = field.substr(sp + 1);
      if (const size_t next = field.find(' '); next != std::string::npos) field.resize(next);
    }
    return field;
  }
  return {};
}

// The release of the installed host-OS package, cut at its last '.'.
Status HostOsRelease(std::string &out) {
  inst::runner::RpmJob job;
  job.argv = inst::rpm::RpmQueryArgv("-qa", {}, {});
  job.sync_after = false;
  inst::runner::RpmOutput output;
  job.out = &output;
  const uint64_t st = inst::runner::RpmRun(job);
  std::string first;
  // Walks the whole list of installed packages but keeps only the first line that contains
  // "hostos".
  for (size_t at = 0; at < output.text.size();) {
    size_t nl = output.text.find('\n', at);
    if (nl == std::string::npos) nl = output.text.size();
    const std::string line = output.text.substr(at, nl - at);
    if (first.empty() && line.find("hostos") != std::string::npos) first = line;
    at = nl + 1;
  }
  if (st != 0 || first.empty()) {
    RULES_LOG("s", "Failed to find out release for base image, using %s package\n", first.c_str());
    // Nothing to compare with: the check cannot decide.
    return st != 0 ? Status::Code(st) : Status::Failed();
  }
  RULES_LOG("s", "RPMINFO: RPM Name %s\n", first.c_str());
  char *rel = nullptr;
  if (get_rpm_field(first.c_str(), "release", 1, &rel, nullptr) != 0 || rel == nullptr) {
    free(rel);
    RULES_LOG("", "RPMERROR: Failed to get Base release \n");
    return Status::Failed();
  }
  RULES_LOG("s", "RPMINFO: Release found from hostos pkg %s\n", rel);
  // The last dotted part is dropped, so "r731.host" becomes "r731", the form CheckRelease builds
  // from a version number.
  out = CutAtLast(rel, '.');
  free(rel);
  return Status::OK();
}

// Carries one check over a set of packages. Two results are kept apart: a status other than OK
// means the check could not decide, while a refusal is an OK status with refused_ set and the
// reason in message_. The vectors copy the records but not their texts, which stay the caller's
// and must outlive the object.
class Check {
 public:
  Check(char **pkgs, pkg_require_info *records, uint32_t installed_count, const installed_rpm_entry *installed,
        uint32_t provides_count, const provide_info *provides, inst_sw_profile_sdr_ext *profile, iso_info *image,
        uint8_t release_check)
      : pkgs_(pkgs),
        records_(records),
        installed_(installed, installed + installed_count),
        provides_(provides, provides + provides_count),
        profile_(profile),
        image_(image),
        release_check_(release_check) {}

  // Record i must describe package i. Mandatory packages that follow each other are gathered into
  // one message; after such a refusal the next package of another kind ends the run unchecked. Any
  // other refusal or error ends it at once.
  Status Run(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      Kind k;
      if (const Status st = Status::Code(instcomm_is_smu_package(nullptr, pkgs_[i], &k.smu, 0)); !st.ok()) {
        RULES_LOG("", "Failed to get package type\n");
        return st;
      }
      k.optional = is_optional_pkg(nullptr, pkgs_[i], nullptr);
      k.tp = instcomm_is_tp_pkg(pkgs_[i], 0);
      k.hostos = instcomm_is_hostos_pkg(pkgs_[i]);
      if (k.Mandatory()) {
        AddMandatory(pkgs_[i]);
        continue;
      }
      if (refused_) return Status::OK();
      const pkg_require_info &r = records_[i];
      // The caller chooses whether releases are compared, except for a host-OS SMU, which is
      // compared in any case.
      if (release_check_ != 0 || (k.smu != 0 && k.hostos != 0)) {
        if (const Status st = CheckRelease(r, k); !st.ok() || refused_) return st;
      }
      if (const Status st = CheckRequirements(r, k); !st.ok() || refused_) return st;
    }
    return Status::OK();
  }

  bool refused() const { return refused_; }
  std::string &message() { return message_; }

 private:
  // The heading is written for the first package only. A name that would bring the text to 512
  // characters or more is left out whole rather than cut, though a shorter one after it may still
  // fit.
  void AddMandatory(const char *file) {
    if (!refused_) message_ = kMandatory;
    refused_ = true;
    const std::string line = " " + std::string(BaseName(file)) + "\n";
    if (message_.size() + line.size() < kMessageSize) message_ += line;
  }

  // The release key, and the release as the message shows it.
  static void Keys(const pkg_require_info &r, const Kind &k, std::string &key, std::string &shown) {
    // The order of the tests matters: a host-OS SMU must take the SMU branch, not the host-OS one.
    // The release must not be null, which CheckRelease makes sure of before calling.
    if (k.tp != 0) {
      key = shown = Capped("r" + std::string(r.tp_release != nullptr ? r.tp_release : ""), kReleaseSize);
    } else if (k.smu != 0) {
      key = CutAtDefectId(r.release);
      // A leading identifier is only skipped: the release itself stays whole.
      shown = strncmp(r.release, "QMT", 3) == 0 ? std::string(r.release) : key;
    } else if (k.hostos != 0) {
      key = shown = CutAtLast(r.release, '.');
    } else {
      key = shown = r.release;
    }
  }

  // The first entry in list order that qualifies decides: a package that is not an SMU and has the
  // same name, or an installed host-OS SMU. False means that there is no active release to compare
  // with.
  bool ActiveRelease(const pkg_require_info &r, const Kind &k, std::string &active) const {
    for (const installed_rpm_entry &e : installed_) {
      if (e.pkg_name == nullptr) continue;
      if (e.is_smu_pkg == 0 && r.name != nullptr && strcmp(e.pkg_name, r.name) == 0) {
        const std::string rel = e.release != nullptr ? e.release : "";
        // The installed release is cut in the same way as the key in Keys, or the two could not be
        // equal for a host-OS package.
        active = Capped(k.hostos != 0 ? CutAtLast(rel, '.') : rel, kReleaseSize);
        return true;
      }
      if (e.is_smu_pkg != 0 && instcomm_is_hostos_pkg(e.pkg_name) != 0) {
        active = Capped(CutAtDefectId(e.release != nullptr ? e.release : ""), kReleaseSize);
        return true;
      }
    }
    return false;
  }

  // Compares in up to two steps: first with the active release if one is found, then with the
  // release of the image or, without an image, of the running software. Where an image is given,
  // both must agree.
  Status CheckRelease(const pkg_require_info &r, const Kind &k) {
    if (r.release == nullptr) {
      RULES_NULL_LOG(kFn);
      return Status::Invalid();
    }
    std::string key, shown;
    Keys(r, k, key, shown);
    std::string active;
    const bool have_active = ActiveRelease(r, k, active);
    if (have_active && active != key) {
      Refuse(Incompatible(r.name, key, active));
      return Status::OK();
    }
    // Without an image a matching active release settles it; the base release matters only when
    // there was none or an image is included.
    if (have_active && image_ == nullptr) return Status::OK();
    std::string base;
    if (image_ != nullptr) {
      base = image_->version != nullptr ? Capped(image_->version, kReleaseSize) : "";
    } else {
      base = Capped(BuildInfoVersion(), kReleaseSize);
    }
    std::string base_release;
    // The version becomes a release by an "r" in front and the dots removed: "7.3.1" gives "r731".
    // An image without a version gives just "r"; it does not fall back to the installed host-OS
    // package.
    if (image_ != nullptr || !base.empty()) {
      base_release = "r";
      for (char c : base) {
        if (c != '.') base_release += c;
      }
      base_release = Capped(base_release, kReleaseSize);
    } else if (const Status st = HostOsRelease(base_release); !st.ok()) {
      return st;
    }
    if (key != base_release) Refuse(Incompatible(r.name, shown, base_release));
    return Status::OK();
  }

  // Stops at the first requirement that is not met or is met only by another release. A null list
  // or a zero count passes.
  Status CheckRequirements(const pkg_require_info &r, const Kind &k) {
    for (uint32_t q = 0; r.require_list != nullptr && q < r.require_count; ++q) {
      const provide_info &req = r.require_list[q];
      if (req.name == nullptr || req.version == nullptr || req.relop == nullptr) {
        RULES_LOG("ssss",
                  "Invalid argument passed to function %s: require_pkg.name=%s, require_pkg.version=%s, "
                  "require_pkg_relational_op=%s\n",
                  kFn, OrNull(req.name), OrNull(req.version), OrNull(req.relop));
        return Status::PlainErrno(EINVAL);
      }
      // A requirement without operator and version asks for the name only.
      const bool any_version = req.relop[0] == '\0' && req.version[0] == '\0';
      // satisfied records that a provide meets the requirement, mismatch that it does so with
      // another release. Both start afresh for each requirement but last over all its provides, as
      // one name may be provided more than once.
      bool satisfied = false, mismatch = false;
      std::string mismatch_text;
      for (const provide_info &p : provides_) {
        if (p.name == nullptr || strcmp(p.name, req.name) != 0) continue;
        if (any_version) {
          satisfied = true;
          break;
        }
        const std::string pv = p.version != nullptr ? p.version : "";
        // Only the version is compared here, so the release goes first: "1.0-r731" gives "1.0".
        const std::string provided = CutAtLast(pv, '-');
        const RelOp op = RelOpOf(req.relop);
        if (op == RelOp::kInvalid) RULES_LOG("s", "invalid relational_op %s\n", req.relop);
        int32_t diff = 0;
        // A version that cannot be compared rules out this provide only; a later one may still
        // meet the requirement.
        if (instcomm_compare_versions(provided.c_str(), req.version, &diff, nullptr) != 0) {
          RULES_LOG("", "Failed to compare version..... continuing for next version\n");
          continue;
        }
        // An unknown operator satisfies nothing, so the requirement ends up reported as missing.
        if (op == RelOp::kInvalid) {
          RULES_LOG("", "invalid op_enum\n");
        } else if (op == RelOp::kEq) {
          // For an SMU, comparing as equal is not enough: the version text must be identical too.
          if (diff == 0) satisfied = k.smu == 0 || provided == req.version;
        } else if (RelOpHolds(op, diff)) {
          satisfied = true;
        }
        // An SMU's equality requirement must also match in release. With own release r731 and
        // provides "1.0-r721" and "1.0-r731", the first sets mismatch and the second clears it and
        // ends the search. A provide without a dash has no release to compare and leaves the
        // requirement satisfied.
        if (satisfied && k.smu != 0 && op == RelOp::kEq) {
          const size_t dash = pv.rfind('-');
          if (dash == std::string::npos) continue;
          const std::string own = CutAtDefectId(r.release != nullptr ? r.release : "");
          const std::string theirs = CutAtDefectId(std::string_view(pv).substr(dash + 1));
          if (own == theirs) {
            mismatch = false;
            break;
          }
          mismatch = true;
          mismatch_text = Incompatible(r.name, own, theirs);
        }
      }
      if (satisfied && mismatch) {
        Refuse(mismatch_text);
        return Status::OK();
      }
      if (satisfied) continue;
      const std::string nv = RequirementEntry(req);
      char *text = nullptr;
      // The text must be freed on the error path as well, because ComposeInto hands out an empty
      // heap text even when composing fails.
      if (const Status st = ComposeInto(r.file_name, &req, nv.c_str(), &text, profile_, image_); !st.ok()) {
        RULES_LOG("", "Failed to compose and print error messages.\n");
        free(text);
        return st;
      }
      // Refuse receives its own copy as a std::string, so the heap text can go right after.
      Refuse(text);
      free(text);
      return Status::OK();
    }
    return Status::OK();
  }

  void Refuse(std::string text) {
    refused_ = true;
    message_ = std::move(text);
  }

  char **pkgs_;
  pkg_require_info *records_;
  std::vector<installed_rpm_entry> installed_;
  std::vector<provide_info> provides_;
  inst_sw_profile_sdr_ext *profile_;
  iso_info *image_;
  uint8_t release_check_;
  bool refused_ = false;
  std::string message_;
};

}  // namespace
}  // namespace inst::rules

extern "C" uint64_t instcomm_pkg_compat_check_requires2(uint32_t pkg_count, char **pkgs, pkg_require_info *records,
                                                        uint32_t installed_count, installed_rpm_entry **installed,
                                                        uint32_t provides_count, provide_info **provides,
                                                        uint8_t *compatible, char **message,
                                                        inst_sw_profile_sdr_ext *profile, iso_info *image,
                                                        uint8_t release_check) {
  using namespace inst::rules;
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (compatible == nullptr || message == nullptr) {
      RULES_NULL_LOG(kFn);
      return Status::Invalid();
    }
    *compatible = 1;
    *message = nullptr;
    // Nothing to check counts as compatible, whatever the other arguments are.
    if (pkg_count == 0 || records == nullptr) return Status::OK();
    if (installed_count == 0 || installed == nullptr || *installed == nullptr) {
      RULES_LOG("s", "Invalid argument passed to function %s: installed_pkg_list is empty\n", kFn);
      return Status::PlainErrno(EINVAL);
    }
    if (pkgs == nullptr || (provides_count != 0 && (provides == nullptr || *provides == nullptr))) {
      RULES_NULL_LOG(kFn);
      return Status::Invalid();
    }
    // All names are verified before the run starts, so a null one further on cannot cut short a
    // check already begun.
    for (uint32_t i = 0; i < pkg_count; ++i) {
      if (pkgs[i] == nullptr) {
        RULES_NULL_LOG(kFn);
        return Status::Invalid();
      }
    }
    Check check(pkgs, records, installed_count, *installed, provides_count, provides_count != 0 ? *provides : nullptr,
                profile, image, release_check);
    const Status st = check.Run(pkg_count);
    if (st.ok() && check.refused()) {
      // The copy is made before either output is written: if Dup throws, the caller still sees
      // compatible as 1 and a null message. The caller owns the text.
      char *text = Dup(check.message());
      *compatible = 0;
      *message = text;
    }
    return st;
  });
}
