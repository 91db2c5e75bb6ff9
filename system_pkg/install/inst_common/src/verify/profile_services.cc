// The software-profile services the self test stands on: the comparison of
// two profiles and the RPM names of a profile. They are the software-profile
// code's; a library built without it answers that it cannot compare.
#include <stdlib.h>

#include <string>
#include <vector>

#include "inst_strlist.h"
#include "verify/self_test_internal.h"
#include "verify/verify_report.h"

extern "C" {
uint64_t instcomm_cmp_swprofile_ext(inst_sw_profile_sdr_ext *master, inst_sw_profile_sdr_ext *local, inst_node_id *node,
                                    uint8_t *equal, uint8_t *images_equal, uint8_t compare_flag, uint8_t *sp_equal)
    __attribute__((weak));
uint64_t instcomm_get_rpms_in_swprofile(inst_sw_profile_sdr_ext *profile, char ***list, uint32_t *count)
    __attribute__((weak));
}

namespace inst::verify {

uint64_t CompareProfiles(inst_sw_profile_sdr_ext *master, inst_sw_profile_sdr_ext *local, inst_node_id *node,
                         uint8_t *equal, uint8_t *images_equal, uint8_t compare_flag) {
  if (instcomm_cmp_swprofile_ext == nullptr) {
    INST_TRACE("", "ERROR! software profile comparison is not available\n");
    *equal = 0;
    *images_equal = 0;
    return Failed();
  }
  return instcomm_cmp_swprofile_ext(master, local, node, equal, images_equal, compare_flag, nullptr);
}

uint64_t ProfileRpms(inst_sw_profile_sdr_ext *profile, std::vector<std::string> &rpms) {
  rpms.clear();
  if (instcomm_get_rpms_in_swprofile == nullptr) {
    INST_TRACE("", "ERROR! RPMs of a software profile are not available\n");
    return Failed();
  }
  char **list = nullptr;
  uint32_t n = 0;
  const uint64_t st = instcomm_get_rpms_in_swprofile(profile, &list, &n);
  for (uint32_t i = 0; st == 0 && list != nullptr && i < n; ++i) rpms.emplace_back(list[i] != nullptr ? list[i] : "");
  inst_free_string_list(list != nullptr ? n : 0, &list);
  return st;
}

}  // namespace inst::verify
