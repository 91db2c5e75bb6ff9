// The steps of the self test, and the two profile services it asks of the
// software-profile code.
#ifndef INST_VERIFY_SELF_TEST_INTERNAL_H
#define INST_VERIFY_SELF_TEST_INTERNAL_H

#include <stdint.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/status.h"
#include "platform/marsh_swp.h"

namespace inst::verify {

// True when every profile RPM is installed (by the rule of SamePackage), or
// excused: a host-OS RPM, or one whose cut name the exemption text holds.
bool SwpRpmsInstalled(const std::vector<std::string> &profile, const std::vector<std::string> &active,
                      const char *exempt);

// own becomes 1 for an installed package of the maker or of one of the three
// domains; another vendor's leaves it alone.
Status IsNonTpRpm(const char *name, uint8_t &own);

// The software-profile comparison and the RPM names of a profile.
Status CompareProfiles(inst_sw_profile_sdr_ext *master, inst_sw_profile_sdr_ext *local, inst_node_id *node,
                       uint8_t *equal, uint8_t *images_equal, uint8_t compare_flag);
Status ProfileRpms(inst_sw_profile_sdr_ext *profile, std::vector<std::string> &rpms);

namespace testing {
// Puts stand-ins in place of the two profile services (nullptr puts the real
// ones back), so a test can give the self test any verdict of the comparison.
using CompareProfilesFn = uint64_t (*)(inst_sw_profile_sdr_ext *, inst_sw_profile_sdr_ext *, inst_node_id *, uint8_t *,
                                       uint8_t *, uint8_t);
using ProfileRpmsFn = uint64_t (*)(inst_sw_profile_sdr_ext *, std::vector<std::string> &);
void SetProfileServices(CompareProfilesFn compare, ProfileRpmsFn rpms);
// Shortens the deadlines (600 s, 900 s in verify mode) and the marker's pause.
void SetSelfTestTimes(std::chrono::milliseconds normal, std::chrono::milliseconds verify,
                      std::chrono::milliseconds pause);
}  // namespace testing

}  // namespace inst::verify

#endif
