// The software-profile services the self test stands on: the comparison of
// two profiles and the RPM names of a profile.
#include <stdlib.h>

#include <string>
#include <vector>

#include "inst_strlist.h"
#include "instcomm_swprofile.h"
#include "verify/self_test_internal.h"
#include "verify/verify_report.h"

namespace inst::verify {
namespace {

// While these are null the library calls are used. They are plain globals without a lock, so set
// them before other threads call in.
testing::CompareProfilesFn g_compare = nullptr;
testing::ProfileRpmsFn g_rpms = nullptr;

}  // namespace

Status CompareProfiles(inst_sw_profile_sdr_ext *master, inst_sw_profile_sdr_ext *local, inst_node_id *node,
                       uint8_t *equal, uint8_t *images_equal, uint8_t compare_flag) {
  if (g_compare != nullptr) return Status::Code(g_compare(master, local, node, equal, images_equal, compare_flag));
  return Status::Code(instcomm_cmp_swprofile_ext(master, local, node, equal, images_equal, compare_flag, nullptr));
}

Status ProfileRpms(inst_sw_profile_sdr_ext *profile, std::vector<std::string> &rpms) {
  rpms.clear();
  if (g_rpms != nullptr) return Status::Code(g_rpms(profile, rpms));
  char **list = nullptr;
  uint32_t n = 0;
  const Status st = Status::Code(instcomm_get_rpms_in_swprofile(profile, &list, &n));
  // A null entry becomes an empty string, so rpms keeps the list's length and positions.
  for (uint32_t i = 0; st.ok() && list != nullptr && i < n; ++i) rpms.emplace_back(list[i] != nullptr ? list[i] : "");
  // Runs on failure too, so a list handed back along with an error is still freed; a null list
  // goes with a count of 0 whatever n says.
  inst_free_string_list(list != nullptr ? n : 0, &list);
  return st;
}

// Passing nullptr for either one brings its library call back.
void testing::SetProfileServices(CompareProfilesFn compare, ProfileRpmsFn rpms) {
  g_compare = compare;
  g_rpms = rpms;
}

}  // namespace inst::verify
