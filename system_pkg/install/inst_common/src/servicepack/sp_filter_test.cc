// Removing service-pack RPMs from package lists, and ordering service packs.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "instcomm_sp.h"
#include "servicepack/sp_test_support.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// In the test helpers' namespace, so they need no qualifier.
namespace inst_test {
namespace {

class SpFilterTest : public inst_test::SpTest {};

// A heap list the removal may change and free.
char **HeapList(const std::vector<std::string> &v) {
  // The extra zeroed slot ends the array with NULL. Each string is its own heap block, because the
  // removal frees entries one by one.
  char **out = static_cast<char **>(calloc(v.size() + 1, sizeof(char *)));
  for (size_t i = 0; i < v.size(); ++i) out[i] = strdup(v[i].c_str());
  return out;
}

// One service-pack entry per name, with its RPMs.
struct SpList {
  explicit SpList(const std::vector<std::pair<std::string, std::vector<std::string>>> &entries) {
    sp.sp_details = static_cast<sp_detail *>(calloc(entries.size(), sizeof(sp_detail)));
    sp.count = static_cast<uint32_t>(entries.size());
    // Without this bit the code under test would read the list as having no entries, whatever
    // count says.
    marsh_presence_set(sp.presence, 0);
    for (size_t i = 0; i < entries.size(); ++i) {
      sp.sp_details[i].name = strdup(entries[i].first.c_str());
      // An entry without RPMs gets a null array and a count of 0, which the merge has to accept.
      sp.sp_details[i].rpms = entries[i].second.empty() ? nullptr : HeapList(entries[i].second);
      sp.sp_details[i].rpm_count = static_cast<uint32_t>(entries[i].second.size());
    }
  }
  ~SpList() {
    // sp is a member and not a heap block of its own, so its pointers are handed to
    // free_service_pack in a malloc'ed copy.
    auto *copy = static_cast<service_pack *>(malloc(sizeof(service_pack)));
    *copy = sp;
    free_service_pack(copy);
  }
  service_pack sp{};
};

TEST_F(SpFilterTest, PlainRemovalIgnoresArchitecture) {
  char **pkgs = HeapList({"a-1.0-r1.x86_64", "b-1.0-r1.x86_64"});
  uint32_t n = 2;
  // The architecture differs from that of the listed package on purpose: both sides are cut to
  // "a-1.0-r1" before they are compared.
  inst_test::Args sp_rpms({"a-1.0-r1.aarch64"});
  ASSERT_EQ(instcomm_delete_sp_rpms_no_arch_match(&pkgs, &n, sp_rpms.get(), 1), 0u);
  EXPECT_STREQ(sp_rpms.get()[0], "a-1.0-r1");  // cut in place
  EXPECT_THAT(TakeList(pkgs, n), ElementsAre("b-1.0-r1.x86_64"));
}

TEST_F(SpFilterTest, OneServicePackRpmRemovesOnePackage) {
  char **pkgs = HeapList({"selmo-a-1-r1.x86_64", "selmo-a-1-r1.aarch64", "c"});
  uint32_t n = 3;
  inst_test::Args sp_rpms({"selmo-a-1-r1.x86_64"});
  ASSERT_EQ(instcomm_delete_sp_rpms_no_arch_match(&pkgs, &n, sp_rpms.get(), 1), 0u);
  // Both selmo packages have the same cut name; only the first one goes, since there is one RPM to
  // match.
  EXPECT_THAT(TakeList(pkgs, n), ElementsAre("selmo-a-1-r1.aarch64", "c"));
}

TEST_F(SpFilterTest, RemovingEverythingFreesTheList) {
  char **pkgs = HeapList({"selmo-a-1-r1.x86_64"});
  uint32_t n = 1;
  inst_test::Args sp_rpms({"selmo-a-1-r1.x86_64"});
  ASSERT_EQ(instcomm_delete_sp_rpms_no_arch_match(&pkgs, &n, sp_rpms.get(), 1), 0u);
  EXPECT_EQ(pkgs, nullptr);
  EXPECT_EQ(n, 0u);
  // A null count is refused before the list is looked at.
  EXPECT_EQ(instcomm_delete_sp_rpms_no_arch_match(&pkgs, nullptr, sp_rpms.get(), 1), kSpInvalid);
}

// The sparing rule keeps host-OS and other vendors' base packages; an SMU goes.
TEST_F(SpFilterTest, SparingRule) {
  char **pkgs = HeapList({"rovozaza-hostos-1-r1.x86_64", "thirdparty-tool-1-r1.x86_64",
                          "thirdparty-QMTab12345-1-r1.x86_64", "selmo-x-1-r1.x86_64"});
  uint32_t n = 4;
  // All four packages are named for removal, so whatever is left was kept by the sparing rule
  // alone. The third is kept out of that rule because it is an SMU, the fourth because it is
  // neither host-OS nor another vendor's.
  inst_test::Args sp_rpms({"rovozaza-hostos-1-r1.x86_64", "thirdparty-tool-1-r1.x86_64",
                           "thirdparty-QMTab12345-1-r1.x86_64", "selmo-x-1-r1.x86_64"});
  ASSERT_EQ(instcomm_delete_sp_nontp_rpms_no_arch_match(&pkgs, &n, sp_rpms.get(), 4), 0u);
  EXPECT_THAT(TakeList(pkgs, n), ElementsAre("rovozaza-hostos-1-r1.x86_64", "thirdparty-tool-1-r1.x86_64"));
  EXPECT_THAT(inst_test::InstallLog(), HasSubstr("INFO: Found [thirdparty-tool-1-r1.x86_64] TP/Hostos pkg"));
}

TEST_F(SpFilterTest, MergedRpmsOfAList) {
  // "a-1" is in two packs and must come out once; the third pack has no RPMs, yet its name must
  // still be returned.
  SpList list({{"selmo-sp1-a", {"b-1", "a-1"}}, {"selmo-sp2-a", {"a-1", "c-1"}}, {"selmo-sp3-a", {}}});
  char **rpms = nullptr, **names = nullptr;
  uint32_t n = 0, nn = 0;
  ASSERT_EQ(instcomm_get_rpms_from_sp_list(&list.sp, &rpms, &n, &names, &nn), 0u);
  EXPECT_THAT(TakeList(rpms, n), ElementsAre("c-1", "b-1", "a-1"));
  EXPECT_THAT(TakeList(names, nn), ElementsAre("selmo-sp1-a", "selmo-sp2-a", "selmo-sp3-a"));

  char **pkgs = HeapList({"a-1.x86_64", "z-1.x86_64", "c-1.x86_64"});
  uint32_t pn = 3;
  // The names are not wanted here, so both name outputs are null. "a-1" and "c-1" match although
  // the packages carry an architecture; "b-1" matches nothing, which is no error.
  ASSERT_EQ(instcomm_filter_sprpms_from_pkg_list(&pkgs, &pn, nullptr, nullptr, &list.sp), 0u);
  EXPECT_THAT(TakeList(pkgs, pn), ElementsAre("z-1.x86_64"));
}

TEST_F(SpFilterTest, RemoveRpmsOfOneInfoFile) {
  // There is no count line for VM type 2, which reads as 0 and not as a failure. The total is 1 +
  // 0 + 1 = 2, so the paths are read, and "a-1-r1" is removed despite its other architecture.
  WriteText("/tmp/sp",
            "Ykvcount: 1\nHostcount: 1\nPackagepath: ykv_rpms/a-1-r1.x86_64.rpm\n"
            "Packagepath: host_rpms/h-1-r1.x86_64.rpm\n");
  char **pkgs = HeapList({"a-1-r1.aarch64", "b-1-r1.x86_64", "h-1-r1.x86_64"});
  uint32_t n = 3;
  ASSERT_EQ(instcomm_remove_sp_rpms_from_list("/tmp/sp", &pkgs, &n), 0u);
  EXPECT_THAT(TakeList(pkgs, n), ElementsAre("b-1-r1.x86_64"));

  // All counts add up to 0, so the removal succeeds and leaves the list as it is.
  WriteText("/tmp/sp", "Ykvcount: 0\n");
  pkgs = HeapList({"a-1-r1.x86_64"});
  n = 1;
  ASSERT_EQ(instcomm_remove_sp_rpms_from_list("/tmp/sp", &pkgs, &n), 0u);
  EXPECT_THAT(TakeList(pkgs, n), ElementsAre("a-1-r1.x86_64"));
}

TEST_F(SpFilterTest, OrderingByNumber) {
  // "sp10" has to come before "sp2", which a plain text comparison would get wrong. Only the first
  // three places are checked; the order of the last two names is left open.
  inst_test::Args names({"a-sp2-x", "a-sp10-x", "a-sp1-x", "a-b-sp9-x", "a-sp12345678901-x"});
  sort_spdescending(names.get(), 5);
  std::vector<std::string> got(names.get(), names.get() + 3);
  EXPECT_THAT(got, ElementsAre("a-sp10-x", "a-sp2-x", "a-sp1-x"));
  const char *x = "a-sp3-x", *y = "a-sp3-y";
  // Equal numbers compare as equal, even though the names differ in their ends.
  EXPECT_EQ(desc_spcompare(&x, &y), 0);
  EXPECT_THAT(inst_test::InstallLog(), HasSubstr("WARNING: Failed to copy sp number\n"));
}

TEST_F(SpFilterTest, LatestActive) {
  inst_test::Args exclude({"a-sp3-x"});
  inst_test::Args candidates({"a-sp3-x", "a-sp2-x"});
  char *out = nullptr;
  find_latest_active_sp(exclude.get(), 1, candidates.get(), 2, &out);
  ASSERT_NE(out, nullptr);
  // The first candidate is on the exclude list, so the next one is returned, as a heap string the
  // caller frees.
  EXPECT_STREQ(out, "a-sp2-x");
  free(out);
  // Reset so that the check below shows that nothing was handed over when every candidate is
  // excluded.
  out = nullptr;
  find_latest_active_sp(exclude.get(), 1, candidates.get(), 1, &out);
  EXPECT_EQ(out, nullptr);
  // With no exclude list the first candidate qualifies.
  find_latest_active_sp(nullptr, 0, candidates.get(), 2, &out);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "a-sp3-x");
  free(out);
}

}  // namespace
}  // namespace inst_test
