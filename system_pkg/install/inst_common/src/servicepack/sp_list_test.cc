// The service-pack list: info files found by name, the list built and freed,
// and the memory-boot list.
#include <sys/stat.h>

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

// These tests put info files into /tmp/sps, which the fixture creates once the base setup has
// succeeded, and run them through the search, the list building and the release. Several start
// with marker values in the output variables to prove that a call left them alone. The list test
// goes the whole way: two info files become a list, the names are copied out of it, the list is
// shown in the log and then freed. The rest cover empty results, failures and records without
// entries.
class SpListTest : public inst_test::SpTest {
 protected:
  void SetUp() override {
    inst_test::SpTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be checked here before more setup runs.
    if (IsSkipped() || HasFatalFailure()) return;
    mkdir("/tmp/sps", 0755);
  }
};

TEST_F(SpListTest, FilesAreFoundByNameAlone) {
  // The file x has valid content but the wrong name, while selmo-sp3-r1 is empty and still found.
  // The content plays no part in the search.
  WriteText("/tmp/sps/x", "Ykvcount: 1\n");
  WriteText("/tmp/sps/selmo-sp3-r1", "");
  WriteText("/tmp/sps/other-sp3-r1", "");
  char **names = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(instcomm_get_sp_files_in_dir("/tmp/sps", &names, &n), 0u);
  EXPECT_THAT(TakeList(names, n), ElementsAre("selmo-sp3-r1"));

  // No info file, no entries, no folder.
  unlink("/tmp/sps/selmo-sp3-r1");
  // 5 is a marker: the call succeeds without finding a service pack and must not change the count.
  n = 5;
  EXPECT_EQ(instcomm_get_sp_files_in_dir("/tmp/sps", &names, &n), 0u);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(names, nullptr);
  mkdir("/tmp/empty", 0755);
  EXPECT_EQ(instcomm_get_sp_files_in_dir("/tmp/empty", &names, &n), 0u);
  EXPECT_THAT(inst_test::InstallLog(), HasSubstr("INFO: instcomm_get_sp_files_in_dir No files in /tmp/empty\n"));
  // The error number from reading the missing folder comes back as the status.
  EXPECT_EQ(instcomm_get_sp_files_in_dir("/tmp/none", &names, &n), 22u);
  EXPECT_EQ(instcomm_get_sp_files_in_dir(nullptr, &names, &n), kSpInvalid);
}

TEST_F(SpListTest, CountKeepsServicePackNames) {
  inst_test::Args entries({"a", "selmo-sp1-x", "b"});
  char **names = nullptr;
  int32_t n = 0;
  ASSERT_EQ(instcomm_get_sp_count(entries.get(), 3, &names, &n), 0u);
  EXPECT_THAT(TakeList(names, n), ElementsAre("selmo-sp1-x"));
  inst_test::Args none({"a"});
  ASSERT_EQ(instcomm_get_sp_count(none.get(), 1, &names, &n), 0u);
  EXPECT_NE(names, nullptr);  // an allocated, empty array
  EXPECT_EQ(n, 0);
  // The count is 0, but the array is still the caller's to free.
  inst_free_string_list(0, &names);
}

TEST_F(SpListTest, ListIsBuiltFromInfoFiles) {
  WriteText("/tmp/sps/selmo-sp1-a",
            "Ykvcount: 1\nRovozazacount: 1\n"
            "Packagepath: ykv_rpms/y1-1-r1.x86_64.rpm\n"
            "Packagepath: tessarin_rpms/t1-1-r1.x86_64.rpm\n");
  WriteText("/tmp/sps/selmo-sp2-a", "Hostcount: 0\n");
  inst_test::Args names({"selmo-sp1-a", "selmo-sp2-a"});
  service_pack *sp = nullptr;
  // Type 7 puts the YKV and the tessarin package of the first file into one list, which is why two
  // RPMs are expected there.
  ASSERT_EQ(instcomm_fill_splist(names.get(), "/tmp/sps", 2, &sp, 7), 0u);
  ASSERT_NE(sp, nullptr);
  ASSERT_EQ(sp->count, 2u);
  EXPECT_TRUE(marsh_presence_test(sp->presence, 0));
  EXPECT_STREQ(sp->sp_details[0].name, "selmo-sp1-a");
  ASSERT_EQ(sp->sp_details[0].rpm_count, 2u);
  EXPECT_STREQ(sp->sp_details[0].rpms[0], "y1-1-r1.x86_64");
  EXPECT_STREQ(sp->sp_details[0].rpms[1], "t1-1-r1.x86_64");
  // Declared counts all 0: a name, no RPMs, both bits set.
  EXPECT_STREQ(sp->sp_details[1].name, "selmo-sp2-a");
  EXPECT_EQ(sp->sp_details[1].rpms, nullptr);
  EXPECT_EQ(sp->sp_details[1].rpm_count, 0u);
  EXPECT_TRUE(marsh_presence_test(sp->sp_details[1].presence, 1));

  char **sp_names = nullptr;
  int32_t n = 0;
  // The names are copies: TakeList consumes them here, and the list is still displayed and freed
  // afterwards.
  ASSERT_EQ(instcomm_get_sp_names_from_sp_list(sp, &sp_names, &n), 0u);
  EXPECT_THAT(TakeList(sp_names, n), ElementsAre("selmo-sp1-a", "selmo-sp2-a"));

  // The marker file switches the debug output on. Without it instmgr_show_serv_pack would log
  // nothing.
  inst_test::PutMarker("/tmp/enable_sp_debugs");
  instmgr_show_serv_pack(sp, "caller_fn");
  const std::string log = inst_test::InstallLog();
  EXPECT_THAT(log, HasSubstr("SPDISPLAY: Function caller_fn\n"));
  EXPECT_THAT(log, HasSubstr("    SP Name: selmo-sp1-a Rpm Count: 2\n"));
  EXPECT_THAT(log, HasSubstr("      2 t1-1-r1.x86_64\n"));
  free_service_pack(sp);
}

TEST_F(SpListTest, ListIsAllOrNothing) {
  WriteText("/tmp/sps/a", "Ykvcount: 1\nPackagepath: ykv_rpms/y1-1-r1.x86_64.rpm\n");
  inst_test::Args names({"a", "b"});
  // An address that is never followed. It is still there after the failed call, so *out was not
  // written although the file for "a" had been read before "b" failed.
  service_pack *sp = reinterpret_cast<service_pack *>(0x1);
  EXPECT_EQ(instcomm_fill_splist(names.get(), "/tmp/sps", 2, &sp, 3), kSpNoAccess);
  EXPECT_EQ(sp, reinterpret_cast<service_pack *>(0x1));
  EXPECT_THAT(inst_test::InstallLog(), HasSubstr("SPERROR: Allocation failure instcomm_fill_splist\n"));
  EXPECT_EQ(instcomm_fill_splist(names.get(), "/tmp/sps", 0, &sp, 3), 0u);
}

TEST_F(SpListTest, MemoryBootWithoutInfoFilesGivesNoList) {
  int anything = 0;
  // The null matters, because the function passes *out to the display even when it built no list.
  service_pack *sp = nullptr;
  EXPECT_EQ(instcomm_memboot_get_sp_list_from_sp_info(&anything, &sp), 0u);
  EXPECT_EQ(sp, nullptr);
  EXPECT_EQ(instcomm_memboot_get_sp_list_from_sp_info(nullptr, &sp), kSpInvalid);
}

TEST_F(SpListTest, FreeingARecordWithoutEntries) {
  // Comes from calloc because free_service_pack releases the record with free. The count of 3
  // shows that the clear presence bit, and not the count, decides whether entries are released.
  auto *sp = static_cast<service_pack *>(calloc(1, sizeof(service_pack)));
  sp->count = 3;  // bit 0 clear: no entries to release
  free_service_pack(sp);
  free_service_pack(nullptr);
}

}  // namespace
}  // namespace inst_test
