// Service-pack info files: declared counts and the RPM names of each VM type.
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

// Each test writes a short text file to a fixed path and reads it back through the functions that
// return a declared count, the RPM names for one VM type, or three lists merged from several
// files. The count lines and the package lines are checked separately, because a declared count of
// 0 stops the package lines from being used at all. Most list checks go through the fixture's Rpms
// helper, which turns the C array into strings and makes a failure look different from an empty
// result. The later tests cover refused input and the order in which arguments, file access and VM
// type are checked.
constexpr const char kInfo[] = "/tmp/selmo-sp3-info.txt";

// The second package line has a tab after its key, so a tab must work as the blank just as a space
// does. There is no Hostcount or Rovozazacount line, which is why VM types 1 and 2 get no list
// from this text.
const char kTwoYkv[] =
    "Ykvcount: 2\n"
    "Packagepath: ykv_rpms/selmo-ykv-a-1.0.0-r1.x86_64.rpm\n"
    "Packagepath:\tykv_rpms/selmo-ykv-b-1.0.0-r1.aarch64.rpm\n";

class SpInfoTest : public inst_test::SpTest {
 protected:
  // Reads kInfo for one VM type. Both optional outputs are filled before the status is looked at,
  // so a test can inspect them after a refusal too.
  std::vector<std::string> Rpms(uint32_t vm, uint64_t *st_out = nullptr, bool *null_list = nullptr) {
    char **list = nullptr;
    // A start value that no test expects, so a successful call has to store the real count before
    // TakeList uses it.
    uint32_t n = 77;
    const uint64_t st = instcomm_get_sp_rpms_from_info(kInfo, vm, &list, &n);
    if (st_out != nullptr) *st_out = st;
    if (null_list != nullptr) *null_list = list == nullptr;
    // A failed call yields one odd element instead of an empty vector, so every IsEmpty check in
    // these tests also proves that the status was 0.
    if (st != 0) return {"status"};
    return TakeList(list, n);
  }
};

TEST_F(SpInfoTest, YkvLinesCountForYkvAndForAllThree) {
  WriteText(kInfo, kTwoYkv);
  // The directory and the .rpm ending are dropped, and the architecture stays:
  // "ykv_rpms/selmo-ykv-a-1.0.0-r1.x86_64.rpm" becomes "selmo-ykv-a-1.0.0-r1.x86_64".
  EXPECT_THAT(Rpms(3), ElementsAre("selmo-ykv-a-1.0.0-r1.x86_64", "selmo-ykv-b-1.0.0-r1.aarch64"));
  EXPECT_THAT(Rpms(7), ElementsAre("selmo-ykv-a-1.0.0-r1.x86_64", "selmo-ykv-b-1.0.0-r1.aarch64"));
  bool null_list = false;
  // Type 3 finds these lines while 1 and 2 do not, so the type numbers are not bits to be
  // combined. A type without a count line succeeds with a null list.
  EXPECT_THAT(Rpms(1, nullptr, &null_list), IsEmpty());
  EXPECT_TRUE(null_list);
  EXPECT_THAT(Rpms(2, nullptr, &null_list), IsEmpty());
  EXPECT_TRUE(null_list);
}

// Which package lines qualify, one table row per rule.
TEST_F(SpInfoTest, PackageLineRules) {
  // One package line, the VM type asked for, and whether the line must show up in the result for
  // that type.
  struct Case {
    const char *line;
    uint32_t vm;
    bool counts;
  } cases[] = {
      {"Packagepath: ykv_rpms/a-1-r1.x86_64.rpm", 3, true},
      {"Packagepath: ykv_rpms/a-1-r1.ppc.rpm", 3, false},           // architecture not supported
      {"Packagepath: tessarin_rpms/a-1-r1.aarch64.rpm", 2, false},  // YKV's architecture only
      {"Packagepath:ykv_rpms/a-1-r1.x86_64.rpm", 3, false},         // no blank after the key
      {"Packagepath: old_ykv_rpms_v2/a-1-r1.x86_64.rpm", 3, true},  // the marker inside a longer name
      {"Packagepath: tessarin_rpms/a-1-r1.x86_64.rpm", 7, true},
      {"Packagepath: host_rpms/a-1-r1.x86_64.rpm", 1, true},
      {"Packagepath: other/ykv_rpms/a-1-r1.x86_64.rpm", 3, false},  // marker outside the directory
      {"  see Packagepath: ykv_rpms/a-1-r1.x86_64.rpm", 3, true},   // the key anywhere in the line
  };
  for (const Case &c : cases) {
    // All three counts are declared as 1, so the package line is considered whichever type is
    // asked for. With a count of 0 or none, the rows that expect nothing would pass without
    // testing their rule.
    WriteText(kInfo, std::string("Hostcount: 1\nRovozazacount: 1\nYkvcount: 1\n") + c.line + "\n");
    const std::vector<std::string> got = Rpms(c.vm);
    if (c.counts) {
      EXPECT_THAT(got, ElementsAre("a-1-r1.x86_64")) << c.line;
    } else {
      EXPECT_THAT(got, IsEmpty()) << c.line;
    }
  }
}

TEST_F(SpInfoTest, DeclaredCountDecidesWhetherLinesAreRead) {
  // The package line is valid, but the declared 0 wins: the call succeeds with a null list.
  WriteText(kInfo, "Ykvcount: 0\nPackagepath: ykv_rpms/a-1-r1.x86_64.rpm\n");
  bool null_list = false;
  EXPECT_THAT(Rpms(3, nullptr, &null_list), IsEmpty());
  EXPECT_TRUE(null_list);

  // Here lines are read because 3 are declared, but none match. The result is an allocated array
  // with count 0, so a caller can't take a non-null pointer as a sign that there are names.
  WriteText(kInfo, "Ykvcount: 3\nsomething else\n");
  EXPECT_THAT(Rpms(3, nullptr, &null_list), IsEmpty());
  EXPECT_FALSE(null_list);  // an allocated list with count 0
}

// A file with more package lines than it declares keeps them all.
TEST_F(SpInfoTest, MoreLinesThanDeclared) {
  // One package is declared and four lines follow. They come back in file order with "a" twice, so
  // reading a single file neither cuts the list to the count nor removes duplicates.
  WriteText(kInfo,
            "Ykvcount: 1\n"
            "Packagepath: ykv_rpms/a-1-r1.x86_64.rpm\n"
            "Packagepath: ykv_rpms/b-1-r1.x86_64.rpm\n"
            "Packagepath: ykv_rpms/c-1-r1.x86_64.rpm\n"
            "Packagepath: ykv_rpms/a-1-r1.x86_64.rpm\n");
  EXPECT_THAT(Rpms(3), ElementsAre("a-1-r1.x86_64", "b-1-r1.x86_64", "c-1-r1.x86_64", "a-1-r1.x86_64"));
}

TEST_F(SpInfoTest, CountLines) {
  // The last matching count line wins, so Hostcount gives 2 and not 5. The blank after the colon
  // is optional here, unlike after Packagepath, and text after the number is ignored, so "4 extra"
  // reads as 4.
  WriteText(kInfo, "Hostcount: 5\nRovozazacount:7\nhostcount: 9\nHostcount: 2\nYkvcount: 4 extra\n");
  int32_t count = 0;
  EXPECT_EQ(instcomm_get_pkg_count_from_sp(kInfo, &count, 1), 0u);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(instcomm_get_pkg_count_from_sp(kInfo, &count, 2), 0u);
  EXPECT_EQ(count, 7);
  EXPECT_EQ(instcomm_get_pkg_count_from_sp(kInfo, &count, 3), 0u);
  EXPECT_EQ(count, 4);

  WriteText(kInfo, "nothing\n");
  // With no count line the call still returns 0 and leaves the output alone, so 13 survives.
  // Callers have to initialise the variable themselves.
  count = 13;
  EXPECT_EQ(instcomm_get_pkg_count_from_sp(kInfo, &count, 1), 0u);
  EXPECT_EQ(count, 13);
  EXPECT_THAT(inst_test::InstallLog(), HasSubstr("SPWARNING: instcomm_get_pkg_count_from_sp No rpms present for SP: "
                                                 "/tmp/selmo-sp3-info.txt Vmtype: Host\n"));
}

TEST_F(SpInfoTest, NegativeCountIsRefused) {
  // The package line is valid, so the refusal can only come from the negative count, and -2 must
  // not reach the output.
  WriteText(kInfo, "Ykvcount: -2\nPackagepath: ykv_rpms/a-1-r1.x86_64.rpm\n");
  int32_t count = 0;
  EXPECT_EQ(instcomm_get_pkg_count_from_sp(kInfo, &count, 3), kSpFailed);
  EXPECT_EQ(count, 0);
  uint64_t st = 0;
  Rpms(3, &st);
  EXPECT_EQ(st, kSpFailed);
  // 99999999999 doesn't fit an int32_t, whose largest value is 2147483647. It is refused and not
  // cut down to some other number.
  WriteText(kInfo, "Ykvcount: 99999999999\n");
  EXPECT_EQ(instcomm_get_pkg_count_from_sp(kInfo, &count, 3), kSpFailed);
}

TEST_F(SpInfoTest, RefusedVmTypesAndMissingFiles) {
  WriteText(kInfo, kTwoYkv);
  int32_t count = 0;
  // The file exists and is well formed at this point, so the refusal is due to VM type 4 alone.
  EXPECT_EQ(instcomm_get_pkg_count_from_sp(kInfo, &count, 4), kSpFailed);
  uint64_t st = 0;
  Rpms(4, &st);
  EXPECT_EQ(st, kSpFailed);
  const std::string log = inst_test::InstallLog();
  EXPECT_THAT(log, HasSubstr("ERROR: unsupported vm_type\n"));
  EXPECT_THAT(log, HasSubstr("ERROR: Unsupported vm_type 4\n"));

  unlink(kInfo);
  EXPECT_EQ(instcomm_get_pkg_count_from_sp(kInfo, &count, 3), kSpNoAccess);
  // Type 4 again, but now the file is gone and the status is kSpNoAccess: file access is checked
  // before the VM type.
  Rpms(4, &st);
  EXPECT_EQ(st, kSpNoAccess);
  EXPECT_EQ(instcomm_get_pkg_count_from_sp(nullptr, &count, 3), kSpInvalid);
  char **list = nullptr;
  // The file is still missing, yet the null count pointer gives kSpInvalid, so arguments are
  // checked before the file is touched.
  EXPECT_EQ(instcomm_get_sp_rpms_from_info(kInfo, 3, &list, nullptr), kSpInvalid);
}

TEST_F(SpInfoTest, SeparateListsMergeAcrossFiles) {
  WriteText("/tmp/a-sp1-x",
            "Ykvcount: 1\nRovozazacount: 1\nHostcount: 1\n"
            "Packagepath: ykv_rpms/y1-1-r1.x86_64.rpm\n"
            "Packagepath: tessarin_rpms/t1-1-r1.x86_64.rpm\n"
            "Packagepath: host_rpms/h1-1-r1.x86_64.rpm\n");
  // y1 is listed in both files but must appear once in the merged list, with y2 after it. This
  // differs from a single file, where repeats are kept.
  WriteText("/tmp/a-sp2-x",
            "Ykvcount: 2\n"
            "Packagepath: ykv_rpms/y1-1-r1.x86_64.rpm\n"
            "Packagepath: ykv_rpms/y2-1-r1.x86_64.rpm\n");
  inst_test::Args names({"a-sp1-x", "a-sp2-x"});
  char **ykv = nullptr, **admin = nullptr, **host = nullptr;
  int32_t yn = 0, an = 0, hn = 0;
  ASSERT_EQ(instcomm_get_sp_rpms_from_info_separate("/tmp", names.get(), 2, &ykv, &yn, &admin, &an, &host, &hn), 0u);
  EXPECT_THAT(TakeList(ykv, yn), ElementsAre("y1-1-r1.x86_64", "y2-1-r1.x86_64"));
  EXPECT_THAT(TakeList(admin, an), ElementsAre("t1-1-r1.x86_64"));
  EXPECT_THAT(TakeList(host, hn), ElementsAre("h1-1-r1.x86_64"));

  // A missing file stops with its status and hands over nothing.
  inst_test::Args missing({"a-sp1-x", "gone"});
  // Set to null so that the check after the failing call shows that y1, already read from the
  // first file, was not handed over.
  ykv = admin = host = nullptr;
  EXPECT_EQ(instcomm_get_sp_rpms_from_info_separate("/tmp", missing.get(), 2, &ykv, &yn, &admin, &an, &host, &hn),
            kSpNoAccess);
  EXPECT_EQ(ykv, nullptr);
  EXPECT_THAT(inst_test::InstallLog(),
              HasSubstr("ERROR: instcomm_get_sp_rpms_from_info_separate Failed to get ykv sp rpms\n"));

  // A name that leaves the folder is refused.
  inst_test::Args outside({"../etc/passwd"});
  EXPECT_EQ(instcomm_get_sp_rpms_from_info_separate("/tmp", outside.get(), 1, &ykv, &yn, &admin, &an, &host, &hn),
            kSpInvalid);
  // With zero files even null outputs are accepted, so the count is looked at before the pointers.
  EXPECT_EQ(
      instcomm_get_sp_rpms_from_info_separate("/tmp", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
      0u);
}

}  // namespace
}  // namespace inst_test
