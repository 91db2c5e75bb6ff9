// Plain lists read from a software profile: its RPM names, the packages of a
// node, the RPMs of one named package, a package's RPM list as text and the
// profile's version.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "base/c_boundary.h"
#include "foundation/util_trace.h"
#include "inst_strlist.h"
#include "instcomm_status.h"
#include "instcomm_swprofile.h"
#include "swprofile/profile_records.h"

using inst::Status;

namespace {

using inst::swprofile::MainProfile;

// Heap copies collected for a list; released unless handed over.
struct Collected {
  std::vector<char *> items;
  ~Collected() {
    for (char *s : items) free(s);
  }
  // The array (one slot at least, so an empty list is an array too); NULL when
  // out of memory.
  char **Release() {
    char **out = static_cast<char **>(calloc(items.empty() ? 1 : items.size(), sizeof(char *)));
    if (out == nullptr) return nullptr;
    for (size_t i = 0; i < items.size(); ++i) out[i] = items[i];
    items.clear();
    return out;
  }
};

}  // namespace

extern "C" {

uint64_t instcomm_get_rpms_in_swprofile(const inst_sw_profile_sdr_ext *ext, char ***list, uint32_t *count) {
  const char *const fn = __func__;  // the lambda below has a name of its own
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (ext == nullptr || list == nullptr || count == nullptr) {
      SWP_LOG_NULL(fn);
      return Status::Invalid();
    }
    if (!inst::swprofile::ExtAnySet(*ext)) {
      INST_TRACE("", "SWPROFILE is empty\n");
      return Status::OK();
    }
    const inst_sw_profile *profile = MainProfile(*ext);
    if (profile == nullptr) return Status::OK();
    // Only a profile with an image counts its packages' RPMs as well.
    uint32_t image_rpms = 0, package_rpms = 0;
    const bool image = inst::swprofile::ImagePresent(*profile);
    if (image) {
      image_rpms = profile->image.rpms_count;
      if (inst_sw_profile_has_packages(profile)) {
        for (uint32_t i = 0; i < profile->packages_count; ++i) package_rpms += profile->packages[i].rpms_count;
      }
    }
    INST_TRACE("d", "Total no. of RPM's in SWP: %d\n", static_cast<int>(image_rpms + package_rpms));
    INST_TRACE("d", "    - RPM's in ISO: %d\n", static_cast<int>(image_rpms));
    INST_TRACE("d", "    - RPM's in package(s): %d\n", static_cast<int>(package_rpms));
    Collected out;
    out.items.reserve(image_rpms + package_rpms);
    auto copy = [&](const inst_swp_package &p) -> Status {
      for (uint32_t i = 0; i < p.rpms_count; ++i) {
        if (p.rpms == nullptr || p.rpms[i] == nullptr) {
          INST_TRACE("sd", "Error! failed to dup str, %s, %d\n", "instcomm_get_rpms_in_swprofile", __LINE__);
          return Status::Invalid();
        }
        char *c = strdup(p.rpms[i]);
        if (c == nullptr) {
          INST_TRACE("sd", "Error! failed to dup str, %s, %d\n", "instcomm_get_rpms_in_swprofile", __LINE__);
          return Status::NoMemory();
        }
        out.items.push_back(c);
      }
      return Status::OK();
    };
    if (image) {
      if (const Status st = copy(profile->image); !st.ok()) return st;
      if (inst_sw_profile_has_packages(profile)) {
        for (uint32_t i = 0; i < profile->packages_count; ++i) {
          if (const Status st = copy(profile->packages[i]); !st.ok()) return st;
        }
      }
    }
    const uint32_t n = static_cast<uint32_t>(out.items.size());
    char **array = out.Release();
    if (array == nullptr) {
      INST_TRACE("", "Error! Can't allocate memory for swp_rpms_list\n");
      return Status::NoMemory();
    }
    *list = array;
    *count = n;
    return Status::OK();
  });
}

uint64_t instcomm_get_bundles_from_swprofile(const inst_sw_profile_sdr_ext *ext, char ***list, uint32_t *count,
                                             const inst_node_id *node) {
  const char *const fn = __func__;  // the lambda below has a name of its own
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (count != nullptr) *count = 0;
    if (list != nullptr) *list = nullptr;
    if (ext == nullptr || list == nullptr || count == nullptr || node == nullptr) {
      SWP_LOG_NULL(fn);
      return Status::Invalid();
    }
    const inst_sw_profile *profile = MainProfile(*ext);
    if (profile == nullptr) return Status::OK();
    const inst_sw_profile *located = nullptr;
    for (uint32_t l = 0; l < ext->sdr.location_profiles_count && located == nullptr; ++l) {
      const inst_location_profile &lp = ext->sdr.location_profiles[l];
      for (uint32_t k = 0; k < lp.locations_count; ++k) {
        if (inst::swprofile::SameNode(lp.locations[k], *node) && inst_sw_profile_has_packages(&lp.profile)) {
          located = &lp.profile;
          break;
        }
      }
    }
    const bool main_pkgs = inst_sw_profile_has_packages(profile) != 0;
    if (!main_pkgs && located == nullptr) return Status::OK();
    Collected out;
    auto add = [&](const inst_sw_profile &p) -> bool {
      for (uint32_t i = 0; i < p.packages_count; ++i) {
        // A package without a name is listed as an empty name.
        char *c = strdup(p.packages[i].name != nullptr ? p.packages[i].name : "");
        if (c == nullptr) return false;
        out.items.push_back(c);
      }
      return true;
    };
    if (main_pkgs && !add(*profile)) return Status::NoMemory();
    if (located != nullptr && !add(*located)) return Status::NoMemory();
    const uint32_t n = static_cast<uint32_t>(out.items.size());
    char **array = out.Release();
    if (array == nullptr) return Status::NoMemory();
    *list = array;
    *count = n;
    return Status::OK();
  });
}

uint64_t instcomm_get_swprofile_pkg_rpms(const inst_sw_profile_sdr_ext *ext, const char *name, uint8_t *found,
                                         char ***list, uint32_t *count) {
  const char *const fn = __func__;  // the lambda below has a name of its own
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (ext == nullptr || name == nullptr || found == nullptr || list == nullptr || count == nullptr) {
      SWP_LOG_NULL(fn);
      return Status::Invalid();
    }
    const inst_sw_profile &profile = ext->sdr.profile;
    if (!inst_sw_profile_has_packages(&profile)) return Status::OK();
    char **mine = nullptr;  // the list this call handed over
    uint32_t mine_count = 0;
    for (uint32_t i = 0; i < profile.packages_count; ++i) {
      const inst_swp_package &p = profile.packages[i];
      if (!inst_swp_package_has_name(&p) || !inst::swprofile::NamesEqual(p.name, name)) continue;
      *found = 1;
      if (p.rpms_count == 0) continue;
      char **copy = nullptr;
      const Status st = Status::Code(inst_dup_string_list(p.rpms_count, p.rpms, &copy, nullptr));
      if (!st.ok()) {
        INST_TRACE("s", "Error in %s(), failed to allocate string\n", "instcomm_get_swprofile_pkg_rpms");
        return st;
      }
      // A later package of the same name replaces the list of an earlier one.
      if (mine != nullptr) inst_free_string_list(mine_count, &mine);
      mine = copy;
      mine_count = p.rpms_count;
      *list = copy;
      *count = p.rpms_count;
    }
    return Status::OK();
  });
}

uint64_t instcomm_get_build_info(const inst_swp_package *pkg, char **text) {
  const char *const fn = __func__;  // the lambda below has a name of its own
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (pkg == nullptr || text == nullptr) {
      SWP_LOG_NULL(fn);
      return Status::Invalid();
    }
    size_t size = 1;
    for (uint32_t i = 0; i < pkg->rpms_count; ++i) {
      if (pkg->rpms[i] != nullptr) size += strlen(pkg->rpms[i]);
      size += 1;
    }
    char *block = static_cast<char *>(malloc(size));
    if (block == nullptr) return Status::NoMemory();  // no text: the caller must hear of it
    size_t at = 0;
    for (uint32_t i = 0; i < pkg->rpms_count; ++i) {
      if (pkg->rpms[i] != nullptr) {
        const size_t len = strlen(pkg->rpms[i]);
        memcpy(block + at, pkg->rpms[i], len);
        at += len;
      }
      block[at++] = '\n';
    }
    block[at] = '\0';
    *text = block;
    return Status::OK();
  });
}

char *instcomm_version_str_from_marsh_inst_sw_profile_sdr_ext(const inst_sw_profile_sdr_ext *ext) {
  const inst::ExportedCall exported;
  if (ext == nullptr) return nullptr;
  return ext->sdr.profile.version;
}

}  // extern "C"
