// Whether two software profiles describe the same installed software: image,
// version, packages and service packs.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/c_boundary.h"
#include "foundation/util_trace.h"
#include "inst_pkg_fmt.h"
#include "instcomm_rpm.h"
#include "instcomm_status.h"
#include "instcomm_swprofile.h"
#include "runner/argv_runner.h"
#include "swprofile/profile_records.h"

using inst::Status;

namespace {

using inst::swprofile::ImageNamesEqual;
using inst::swprofile::NamesEqual;
using inst::swprofile::OrNull;

// Versions that differ get this status, while other differences return OK with a verdict of 0. A
// caller can so tell a version mismatch by the status alone.
constexpr Status kVersion = Status::Error(INSTCOMM_E_IMAGE_VERSION);
// The package type that the tool is asked about as "host", and the one that separates compare
// types 0 and 1.
constexpr uint32_t kHostPkg = 5;

// The names of a package list, for lookups in time proportional to the lists.
class NameIndex {
 public:
  // The keys are views of the profile's own strings, so the index must not outlive the list.
  // Entries without a name are left out and can't become a partner. A name that occurs several
  // times keeps one entry for each place.
  NameIndex(const inst_swp_package *pkgs, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      if (pkgs[i].name != nullptr) names_.emplace(pkgs[i].name, i);
    }
  }
  bool Has(const char *name) const { return name != nullptr && names_.count(name) != 0; }
  // Indexes of the entries named name, in list order.
  std::vector<uint32_t> All(const char *name) const {
    // equal_range promises nothing useful about the order of equal keys. Sorting by index lets a
    // caller take the first fitting entry as a plain loop over the list would.
    std::vector<uint32_t> out;
    if (name == nullptr) return out;
    auto [b, e] = names_.equal_range(name);
    for (auto it = b; it != e; ++it) out.push_back(it->second);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::unordered_multimap<std::string_view, uint32_t> names_;
};

// Image name and md5; false (after the message) when they differ.
bool ImagesAgree(const inst_sw_profile &a, const inst_sw_profile &b) {
  if (!ImageNamesEqual(a.image.name, b.image.name)) {
    INST_TRACE("ss", "SW Profile compare: image %s != %s\n", OrNull(a.image.name), OrNull(b.image.name));
    return false;
  }
  // The md5 counts when both images carry one. If either lacks it, the equal names are enough.
  if (inst_swp_package_has_md5(&a.image) && inst_swp_package_has_md5(&b.image) &&
      !ImageNamesEqual(a.image.md5, b.image.md5)) {
    INST_TRACE("ss", "SW Profile compare: image md5 %s != %s\n", OrNull(a.image.md5), OrNull(b.image.md5));
    return false;
  }
  return true;
}

// The applicability tool's word on one package of another vendor.
enum class Applies { kYes, kNo, kToolFailed };

// Looked up once for a comparison and then used for each package the tool is asked about.
struct Tool {
  std::string path, vm, arch;
};

Tool FindTool() {
  Tool t;
  // Both start as empty strings, so the copies below are well defined even if the lookup writes
  // nothing.
  char path[257] = "", vm[16] = "";
  instcomm_get_rpm_tool_location(path, sizeof path, vm, sizeof vm);
  t.path = path;
  t.vm = vm;
  char *arch = nullptr;
  // At most 64 characters are kept, and the field stays empty when the lookup fails. The free
  // below runs in both cases, as free accepts null.
  if (instcomm_get_local_card_arch(&arch) == 0 && arch != nullptr) t.arch = std::string(arch).substr(0, 64);
  free(arch);
  return t;
}

// The exit status is looked at first: a non-zero one means there is no answer. After a good run,
// output with at least one item means the package applies here, and empty output or output without
// an item means it doesn't.
Applies AskTool(const Tool &tool, const inst_swp_package &pkg) {
  const char *name = OrNull(pkg.name);
  // A host package is asked about as "host", whatever vm value FindTool got for this node.
  const std::string vm = pkg.pkg_type == kHostPkg ? "host" : tool.vm;
  // The package name comes from another node's profile: it reaches the tool as
  // one argument, never through a shell.
  const inst::runner::ArgvRun run = inst::runner::RunArgv({tool.path, "-a", tool.arch, "-v", vm, name});
  if (run.status != 0) {
    INST_TRACE("ssss", "Failed to get output of %s -a %s -v %s %s\n", tool.path.c_str(), tool.arch.c_str(),
               tool.vm.c_str(), name);
    return Applies::kToolFailed;
  }
  if (run.out.empty()) {
    INST_TRACE("ss", "Ignoring %s from comparison as it doesn't apply to this node with arch %s", name,
               tool.arch.c_str());
    return Applies::kNo;
  }
  // The counting function takes a writable buffer, so it gets a copy of the output.
  std::string words = run.out;
  if (instcomm_str_list_get_items_count(words.data()) <= 0) {
    INST_TRACE("ss", "----Ignoring %s from comparison as it doesn't apply to this node with arch %s", name,
               tool.arch.c_str());
    return Applies::kNo;
  }
  return Applies::kYes;
}

// One package looked for by name in the other list. The mismatch line is
// written once for a package that has no partner, not once per other package.
bool Partnered(uint32_t index, const inst_swp_package &pkg, const NameIndex &other, bool forward) {
  // forward says which list pkg comes from and changes just the log line: "(none)" stands on the
  // side that lacks the package. A package without a name has no partner, since Has is false for
  // null.
  if (!other.Has(pkg.name)) {
    if (forward) {
      INST_TRACE("ss", "Found mismatch for source %s and %s\n", OrNull(pkg.name), "(none)");
    } else {
      INST_TRACE("ss", "Found mismatch for source %s and %s\n", "(none)", OrNull(pkg.name));
    }
    return false;
  }
  // The name isn't null here, because Has was true. The partner's name has the same text, so one
  // pointer fills both places.
  INST_TRACE("dss", "SW Profile compare: pkg[%d] %s == %s\n", static_cast<int>(index), pkg.name, pkg.name);
  return true;
}

}  // namespace

extern "C" {

// The packs match when both lists are equally long and each pack of dst is found somewhere in src.
// Order doesn't matter: {A, B} and {B, A} match. A mismatch returns OK with *match at 0, so the
// status tells about errors and not about the answer.
uint64_t inst_compare_sps_in_swprofile(const inst_sw_profile *src, const inst_sw_profile *dst, uint8_t *match) {
  const char *const fn = __func__;  // the lambda below has a name of its own
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (src == nullptr || dst == nullptr || match == nullptr) {
      SWP_LOG_NULL(fn);
      return Status::Invalid();
    }
    *match = 1;
    // A profile without the field counts as having no packs, so it agrees with one whose list is
    // empty.
    const uint32_t ns = inst_sw_profile_has_sp_names(src) ? src->sp_names_count : 0;
    const uint32_t nd = inst_sw_profile_has_sp_names(dst) ? dst->sp_names_count : 0;
    if (nd != 0 && ns == 0) INST_TRACE("", "SPERROR: SW Profile compare: Dest has sp and src doesn't\n");
    if (ns != 0 && nd == 0) INST_TRACE("", "SPERROR: SW Profile compare: Src has sp and dest doesn't\n");
    INST_TRACE("dd", "SW Profile compare: sp_num src %d , dest %d\n", static_cast<int>(ns), static_cast<int>(nd));
    if (ns != nd) {
      *match = 0;
      return Status::OK();
    }
    // *match drops to 0 before each search and returns to 1 when the pack is found, so the loop
    // ends at the first pack without a partner. With no packs on either side it doesn't run, and
    // the 1 set above stands.
    for (uint32_t d = 0; d < nd && *match == 1; ++d) {
      *match = 0;
      for (uint32_t s = 0; s < ns; ++s) {
        if (!NamesEqual(src->sp_names[s], dst->sp_names[d])) {
          INST_TRACE("ss", "SPERROR: Found mismatch for source %s and dest %s\n", OrNull(src->sp_names[s]),
                     OrNull(dst->sp_names[d]));
          continue;
        }
        INST_TRACE("dss", "SW Profile compare: sp[%d] %s == %s\n", static_cast<int>(d), src->sp_names[s],
                   dst->sp_names[d]);
        *match = 1;
        break;
      }
    }
    if (*match == 0) INST_TRACE("", "SPERROR: SW Profile compare: got a mismatch\n");
    return Status::OK();
  });
}

// Looks in one direction: each tested package needs a partner among the searched ones, and extra
// searched packages go unnoticed. Type 0 tests the host packages, type 1 the others, and type 2
// each package against the one at the same place. To learn whether two lists are equal under types
// 0 and 1, call it again with the lists swapped, as instcomm_compare_swp_profiles does.
uint8_t instcomm_compare_commitswp_activeswp(uint32_t searched_count, const inst_swp_package *searched,
                                             uint32_t tested_count, const inst_swp_package *tested,
                                             uint32_t compare_type) {
  return inst::CallGuarded(static_cast<uint8_t>(0), [&]() -> uint8_t {
    // The result has no room for an error, so a null list with a count reads as a mismatch.
    if ((searched == nullptr && searched_count != 0) || (tested == nullptr && tested_count != 0)) return 0;
    const NameIndex index(searched, searched_count);
    for (uint32_t i = 0; i < tested_count; ++i) {
      const inst_swp_package &t = tested[i];
      // A skipped package needs no partner. Under type 0 a tested list without host packages
      // therefore gives 1, whatever the searched list holds.
      if ((compare_type == 1 && t.pkg_type == kHostPkg) || (compare_type == 0 && t.pkg_type != kHostPkg)) {
        INST_TRACE("dd", "Compare type is %d and pkg type is %d, skipping compare\n", static_cast<int>(compare_type),
                   static_cast<int>(t.pkg_type));
        continue;
      }
      const inst_swp_package *partner = nullptr;
      if (compare_type == 0 || compare_type == 1) {
        // One name can stand in the list under several types, so each of its entries is tried.
        // Under type 1, a tested package of type 2 passes over a searched entry of type 5 and
        // takes a later one of type 2.
        for (uint32_t k : index.All(t.name)) {
          const uint32_t type = searched[k].pkg_type;
          if (compare_type == 0 ? type == kHostPkg : (type != kHostPkg && type == t.pkg_type)) {
            partner = &searched[k];
            break;
          }
        }
      } else if (compare_type == 2 && i < searched_count && NamesEqual(searched[i].name, t.name)) {
        // Place matters for type 2: {A, B} against {B, A} already fails at index 0. The test of i
        // against searched_count keeps the read inside a shorter list.
        partner = &searched[i];
      }
      if (partner == nullptr) {
        INST_TRACE("", "SWP Profile mismatch \n");
        return 0;
      }
      INST_TRACE("dss", "SW Profile compare: pkg[%d] %s == %s\n", static_cast<int>(i), partner->name, t.name);
    }
    return 1;
  });
}

// Goes from the cheap checks to the costly ones, and the first difference decides: location
// profiles, image, package count for type 2, packages in both directions, then service packs.
// Differences leave the status OK and are reported through *match.
uint64_t instcomm_compare_swp_profiles(const inst_sw_profile_sdr_ext *a, const inst_sw_profile_sdr_ext *b,
                                       uint8_t *match, uint32_t compare_type) {
  const char *const fn = __func__;  // the lambda below has a name of its own
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    uint8_t verdict = 1;
    Status status;
    if (a == nullptr || b == nullptr || match == nullptr) {
      SWP_LOG_NULL(fn);
      // *match gets 1 here although nothing was compared, so a caller must look at the status
      // before it uses the verdict.
      if (match != nullptr) *match = verdict;
      return Status::Invalid();
    }
    const inst_sw_profile &pa = a->sdr.profile, &pb = b->sdr.profile;
    // A location profile on either side settles the answer as a mismatch, since the comparison
    // below reads just the general profiles.
    if (a->sdr.location_profiles_count != 0 || b->sdr.location_profiles_count != 0) {
      INST_TRACE("", "Location specific profile exists. so returning failure. \n");
      verdict = 0;
    } else if (!ImagesAgree(pa, pb)) {
      verdict = 0;
    } else if (compare_type == 2 && pa.packages_count != pb.packages_count) {
      INST_TRACE("dd", "SW Profile compare: pkg_num %d != %d\n", static_cast<int>(pa.packages_count),
                 static_cast<int>(pb.packages_count));
      verdict = 0;
    } else {
      if (compare_type <= 2) {
        // The first call tests a's packages against b's, the second b's against a's. Under type 1,
        // a = {A} and b = {A, B} pass the first call, and the second one finds that B is missing
        // from a.
        verdict = instcomm_compare_commitswp_activeswp(pb.packages_count, pb.packages, pa.packages_count, pa.packages,
                                                       compare_type);
        if (verdict == 1) {
          verdict = instcomm_compare_commitswp_activeswp(pa.packages_count, pa.packages, pb.packages_count, pb.packages,
                                                         compare_type);
        }
      } else {
        INST_TRACE("", "Failed to get comparison type\n");
      }
      if (verdict == 1) {
        INST_TRACE("", "SW Profile compare: got a match\n");
        // Reached once the packages agree, so a 0 written to verdict here means that the service
        // packs are the one difference found.
        status = Status::Code(inst_compare_sps_in_swprofile(&pa, &pb, &verdict));
        if (verdict == 1) {
          INST_TRACE("", "SPINFO: SW Profile compare: got a SP match\n");
        } else {
          INST_TRACE("", "SPINFO: SW Profile compare: got a SP only match\n");
        }
      }
    }
    *match = verdict;
    return status;
  });
}

// match is required; image_match and sp_match may be null. image_match becomes 0 for a different
// version or image and stays 1 when just the packages or packs differ. sp_match is written only if
// the service packs are reached, so a caller has to preset it to tell the cases apart.
uint64_t instcomm_cmp_swprofile_ext(const inst_sw_profile_sdr_ext *src, const inst_sw_profile_sdr_ext *dst,
                                    const inst_node_id *node, uint8_t *match, uint8_t *image_match,
                                    uint8_t compare_flag, uint8_t *sp_match) {
  (void)compare_flag;               // the self test's own flag, passed through unread
  const char *const fn = __func__;  // the lambda below has a name of its own
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    uint8_t verdict = 1, image_verdict = 1;
    Status status;
    // The returns below go through this helper, which stores the verdicts as they stand at that
    // moment. It tests match for null because the argument check uses it too.
    auto finish = [&]() -> Status {
      if (match != nullptr) *match = verdict;
      if (image_match != nullptr) *image_match = image_verdict;
      return status;
    };
    if (src == nullptr || dst == nullptr || match == nullptr) {
      SWP_LOG_NULL(fn);
      status = Status::Invalid();
      return finish();
    }
    // The node's location profile with an image replaces the source profile; one
    // without an image adds its packages to the count (old format).
    const inst_sw_profile *sp = &src->sdr.profile;
    uint32_t extra = 0;
    bool picked = false;
    // A null node skips the search, and the general profile is compared. The search ends at the
    // first profile for this node that has an image. One without an image lets it go on, and a
    // later one of that kind replaces the count in extra instead of adding to it.
    for (uint32_t l = 0; node != nullptr && l < src->sdr.location_profiles_count && !picked; ++l) {
      const inst_location_profile &lp = src->sdr.location_profiles[l];
      for (uint32_t k = 0; k < lp.locations_count; ++k) {
        if (!inst::swprofile::SameNode(lp.locations[k], *node)) continue;
        if (inst::swprofile::ImagePresent(lp.profile)) {
          sp = &lp.profile;
          picked = true;
        } else {
          extra = lp.profile.packages_count;
        }
        break;
      }
    }
    const inst_sw_profile *dp = &dst->sdr.profile;

    // A version missing on either side is no difference. This check stands before the image check
    // because its mismatch returns a status of its own, which an earlier image mismatch would
    // hide.
    if (inst_sw_profile_has_version(sp) && inst_sw_profile_has_version(dp)) {
      INST_TRACE("ss", "Image versions: src_image_version = %s, dest_image_cersion = %s \n", OrNull(sp->version),
                 OrNull(dp->version));
      if (!ImageNamesEqual(sp->version, dp->version)) {
        INST_TRACE("ss", "Version mismatch: src_image_version = %s, dest_image_cersion = %s \n", OrNull(sp->version),
                   OrNull(dp->version));
        verdict = image_verdict = 0;
        status = kVersion;
        return finish();
      }
    }
    if (!ImagesAgree(*sp, *dp)) {
      verdict = image_verdict = 0;
      return finish();
    }
    const bool new_fmt = g_inst_pkg_fmt_info.new_fmt != 0;
    // In the old format the totals must agree: 3 packages in the source profile and 2 extra need 5
    // in the destination. In the new format the totals may differ, because source packages that
    // don't apply to this node are left out below.
    if (!new_fmt && sp->packages_count + extra != dp->packages_count) {
      INST_TRACE("dd", "SW Profile compare: pkg_num %d != %d\n", static_cast<int>(sp->packages_count),
                 static_cast<int>(dp->packages_count));
      verdict = 0;
      return finish();
    }
    Tool tool;
    // The old format doesn't ask the tool, so the lookup is saved there.
    if (new_fmt) tool = FindTool();

    const NameIndex dst_names(dp->packages, dp->packages_count);
    for (uint32_t i = 0; i < sp->packages_count && verdict == 1; ++i) {
      const inst_swp_package &pkg = sp->packages[i];
      // The tool is asked about named packages for which instcomm_is_vexil_pkg gives 0. A package
      // without a name skips the question and then fails in Partnered.
      if (new_fmt && pkg.name != nullptr && instcomm_is_vexil_pkg(pkg.name) == 0) {
        const Applies a = AskTool(tool, pkg);
        if (a == Applies::kToolFailed) {
          status = Status::Failed();
          break;
        }
        // A package that doesn't apply to this node needs no partner, so its absence from the
        // destination is no mismatch.
        if (a == Applies::kNo) continue;
      }
      verdict = Partnered(i, pkg, dst_names, true) ? 1 : 0;
    }
    // The loop above finds packages that only the source has; this one finds those that only the
    // destination has. With source {A} and destination {A, B}, the first pass succeeds and this
    // one stops at B. The old format has the count check in its place.
    if (new_fmt) {
      const NameIndex src_names(sp->packages, sp->packages_count);
      for (uint32_t i = 0; i < dp->packages_count && verdict == 1; ++i) {
        verdict = Partnered(i, dp->packages[i], src_names, false) ? 1 : 0;
      }
    }
    if (verdict == 1) {
      INST_TRACE("", "SW Profile compare: got a match\n");
      // sp may be the node's location profile, and then that profile's service packs are compared,
      // not those of the general one.
      const Status sps = Status::Code(inst_compare_sps_in_swprofile(sp, dp, &verdict));
      // A failure noted earlier is kept, so an OK from the service pack comparison can't cover it.
      if (status.ok()) status = sps;
      if (verdict == 1) {
        INST_TRACE("", "SPINFO: SW Profile compare: got a match\n");
      } else {
        INST_TRACE("", "SPERROR: SW Profile compare: got a mismatch\n");
      }
      if (sp_match != nullptr) *sp_match = verdict;
    } else {
      INST_TRACE("", "SW Profile compare: got a mismatch\n");
    }
    return finish();
  });
}

}  // extern "C"
