/*
 * Drives the exported software-profile functions that compare, print and list profiles, and checks
 * their status, output arguments and log text. Plain specs (Prof, Pkg, Loc) go into a Builder,
 * which owns the strings and arrays its record points to, so the builder has to outlive each use
 * of that record. Comparisons run in the old package format unless the fixture switches to the new
 * one, where a stubbed tool answers which packages apply. Many outputs start at odd values such as
 * 9 or 77, so that a test can tell a value written from one left alone.
 */
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "inst_pkg_fmt.h"
#include "instcomm_status.h"
#include "instcomm_swprofile.h"
#include "swprofile/swprofile_test_support.h"

// In the test helpers' namespace, so they need no qualifier.
namespace inst_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The full status value as the comparison returns it, not the bare error code, so the table can
// compare it directly.
const uint64_t kVersion = instcomm_status_error(INSTCOMM_E_IMAGE_VERSION);

// Spec of one package. An absent name, an empty RPM list and a build time of 0 are not written to
// the record at all, so their setters leave no trace of them.
struct Pkg {
  std::optional<std::string> name;
  Texts rpms;
  uint32_t type = 0;
  uint64_t build_time = 0;
  Pkg(const char *n) : name(n) {}  // NOLINT: a package is written as its name
  Pkg(std::optional<std::string> n, Texts r, uint32_t t = 0, uint64_t bt = 0)
      : name(std::move(n)), rpms(std::move(r)), type(t), build_time(bt) {}
};

// Spec of one profile. For pkgs and sps, absent and empty differ: an empty list is still set, with
// count 0, and prints as "Packages (0) : ", while an absent one is not set. mark_image marks the
// image as present even when none of its members is given.
struct Prof {
  std::optional<std::string> image, md5, version;
  Texts image_rpms;
  bool mark_image = false;
  std::optional<std::vector<Pkg>> pkgs;
  std::optional<Texts> sps;
};

// A location profile and the nodes it applies to, each written as rack, slot, instance.
struct Loc {
  std::vector<std::array<uint32_t, 3>> nodes;
  Prof profile;
};

// Builds the records in memory; everything lives as long as the builder.
class Builder {
 public:
  // Starts zeroed, so a field or presence bit that no setter touches reads as unset. Its pointers
  // lead into the containers below.
  inst_sw_profile_sdr_ext ext{};

  // Marks the profile and the sdr even when the spec is blank, so MainProfile() finds a profile
  // for every builder. A test that needs a record with nothing set declares the struct itself
  // instead.
  explicit Builder(const Prof &main, const std::vector<Loc> &locs = {}) {
    Fill(ext.sdr.profile, main);
    inst_sw_profile_sdr_mark_profile(&ext.sdr);
    inst_sw_profile_sdr_ext_mark_sdr(&ext);
    if (!locs.empty()) {
      // Sized once, before any element is filled: the record keeps the address of this array, and
      // growing it later would move the elements.
      lps_.assign(locs.size(), inst_location_profile{});
      for (size_t i = 0; i < locs.size(); ++i) {
        nodes_.emplace_back();
        for (const auto &n : locs[i].nodes) {
          inst_node_location l{};
          inst_node_location_set_rack(&l, n[0]);
          inst_node_location_set_slot(&l, n[1]);
          inst_node_location_set_instance(&l, n[2]);
          nodes_.back().push_back(l);
        }
        // The node array is handed over after its last push_back, because a further one could
        // reallocate it and leave the record with a stale pointer.
        inst_location_profile_set_locations(&lps_[i], nodes_.back().data(),
                                            static_cast<uint32_t>(nodes_.back().size()));
        Fill(lps_[i].profile, locs[i].profile);
        inst_location_profile_mark_profile(&lps_[i]);
      }
      inst_sw_profile_sdr_set_location_profiles(&ext.sdr, lps_.data(), static_cast<uint32_t>(lps_.size()));
    }
  }
  // A copied record would still point into the strings and arrays of the builder it came from.
  Builder(const Builder &) = delete;
  inst_sw_profile &profile() { return ext.sdr.profile; }

 private:
  // Returns a pointer that stays good while texts_ grows: a deque does not move its elements on
  // push_back. In a vector, a short string held inside its object would move with it.
  char *Keep(const std::string &s) {
    texts_.push_back(s);
    return texts_.back().data();
  }
  // Ends the array with a null entry that the counts passed by the callers leave out. An empty
  // list therefore still yields a non-null pointer, with a count of 0.
  char **KeepList(const Texts &items) {
    lists_.emplace_back();
    for (const auto &i : items) lists_.back().push_back(Keep(i));
    lists_.back().push_back(nullptr);
    return lists_.back().data();
  }
  void FillPkg(inst_swp_package &p, const Pkg &spec) {
    if (spec.name) inst_swp_package_set_name(&p, Keep(*spec.name));
    if (!spec.rpms.empty()) inst_swp_package_set_rpms(&p, KeepList(spec.rpms), static_cast<uint32_t>(spec.rpms.size()));
    // Assigned directly rather than through a setter, so type 0 is stored like any other value.
    p.pkg_type = spec.type;
    if (spec.build_time != 0) inst_swp_package_set_build_time(&p, spec.build_time);
  }
  // Writes the image fields into the embedded p.image, where any one of them makes ImagePresent()
  // true without mark_image. Each string and array goes through a keeper first, so the spec itself
  // may go away afterwards.
  void Fill(inst_sw_profile &p, const Prof &spec) {
    if (spec.image) inst_swp_package_set_name(&p.image, Keep(*spec.image));
    if (spec.md5) inst_swp_package_set_md5(&p.image, Keep(*spec.md5));
    if (!spec.image_rpms.empty()) {
      inst_swp_package_set_rpms(&p.image, KeepList(spec.image_rpms), static_cast<uint32_t>(spec.image_rpms.size()));
    }
    if (spec.mark_image) inst_sw_profile_mark_image(&p);
    if (spec.version) inst_sw_profile_set_version(&p, Keep(*spec.version));
    if (spec.pkgs) {
      // Creates all the packages zeroed and at their final number, so the address given to the
      // setter below holds and unset fields read as absent.
      pkgs_.emplace_back(spec.pkgs->size());
      for (size_t i = 0; i < spec.pkgs->size(); ++i) FillPkg(pkgs_.back()[i], (*spec.pkgs)[i]);
      inst_sw_profile_set_packages(&p, pkgs_.back().data(), static_cast<uint32_t>(spec.pkgs->size()));
    }
    if (spec.sps) inst_sw_profile_set_sp_names(&p, KeepList(*spec.sps), static_cast<uint32_t>(spec.sps->size()));
  }
  std::deque<std::string> texts_;
  std::deque<std::vector<char *>> lists_;
  std::deque<std::vector<inst_swp_package>> pkgs_;
  std::deque<std::vector<inst_node_location>> nodes_;
  std::vector<inst_location_profile> lps_;
};

class ProfileTest : public inst_test::SwprofileTest {
 protected:
  // The maker's platform is "selmo" in the new format.
  void NewFormat() {
    setenv("PLATFORM_NAME", "selmo", 1);
    g_inst_pkg_fmt_info.new_fmt = 1;
  }
};

// Outcome of one comparison. The verdicts are 1 for equal and 0 for different; 9 means the
// function left that output alone.
struct Cmp {
  uint64_t status;
  int match, image, sp;
};

// Compares with type 0 and presets the verdicts to 9. An expected sp of 9 thus shows that the
// comparison ended before it gave a service pack verdict.
Cmp Compare(Builder &src, Builder &dst, const inst_node_id *node = nullptr) {
  uint8_t m = 9, i = 9, s = 9;
  const uint64_t st = instcomm_cmp_swprofile_ext(&src.ext, &dst.ext, node, &m, &i, 0, &s);
  return {st, m, i, s};
}

inst_node_id Node(uint32_t r, uint32_t s, uint32_t i) {
  inst_node_id n{};
  inst_node_id_set_rack(&n, r);
  inst_node_id_set_slot(&n, s);
  inst_node_id_set_instance(&n, i);
  return n;
}

// Fills every field the table varies, so a case can change one thing and leave the rest equal.
Prof Base() {
  Prof p;
  p.image = "xr-img";
  p.md5 = "abc123";
  p.version = "7.3.2";
  p.pkgs = std::vector<Pkg>{"pkg-a", "pkg-b", "pkg-c"};
  p.sps = Texts{"SP-A", "SP-B"};
  return p;
}

// Table of profile pairs, compared for the node 0/1/0 in the old format.
TEST_F(ProfileTest, PairsInTheOldFormat) {
  // One pair with its expected outcome, and a piece of text the log must contain after the
  // comparison.
  struct Case {
    const char *what;
    Prof src, dst;
    Cmp want;
    const char *log;
  };
  std::vector<Case> cases;
  cases.push_back({"identical", Base(), Base(), {0, 1, 1, 1}, "SPINFO: SW Profile compare: got a match\n"});
  {
    Prof d = Base();
    d.pkgs = std::vector<Pkg>{"pkg-c", "pkg-a", "pkg-b"};
    // pkg-c stands at index 2 in the source and 0 in the destination, so the expected line carries
    // the source index.
    cases.push_back({"reordered", Base(), d, {0, 1, 1, 1}, "SW Profile compare: pkg[2] pkg-c == pkg-c\n"});
  }
  {
    Prof d = Base();
    d.version = "7.3.3";
    // The one case with an error status. It also clears the match and image verdicts and ends
    // before the service packs.
    cases.push_back({"versions differ",
                     Base(),
                     d,
                     {kVersion, 0, 0, 9},
                     "Version mismatch: src_image_version = 7.3.2, dest_image_cersion = 7.3.3 \n"});
  }
  {
    Prof d = Base();
    d.version.reset();
    // A version missing on one side is no mismatch; two versions have to be present and differ for
    // that.
    cases.push_back({"version on one side", Base(), d, {0, 1, 1, 1}, "SW Profile compare: got a match\n"});
  }
  {
    Prof d = Base();
    d.image = "other-img";
    // A difference is a verdict, not an error: the status stays 0 and the caller has to read the
    // match output.
    cases.push_back({"image names differ", Base(), d, {0, 0, 0, 9}, "SW Profile compare: image xr-img != other-img\n"});
  }
  {
    Prof d = Base();
    d.image.reset();
    // Unlike a version, an image name missing on one side counts as a difference, and the absent
    // name is logged as null.
    cases.push_back({"image name on one side", Base(), d, {0, 0, 0, 9}, "SW Profile compare: image xr-img != null\n"});
  }
  {
    Prof s = Base(), d = Base();
    s.image.reset();
    d.image.reset();
    cases.push_back({"no image names", s, d, {0, 1, 1, 1}, "SW Profile compare: got a match\n"});
  }
  {
    Prof d = Base();
    d.md5 = "fff";
    cases.push_back({"md5 differs", Base(), d, {0, 0, 0, 9}, "SW Profile compare: image md5 abc123 != fff\n"});
  }
  {
    Prof d = Base();
    d.pkgs->push_back("pkg-d");
    // The image verdict stays 1 because the image agreed; the package count clears the overall
    // match before the service packs are reached.
    cases.push_back({"package numbers differ", Base(), d, {0, 0, 1, 9}, "SW Profile compare: pkg_num 3 != 4\n"});
  }
  {
    Prof d = Base();
    (*d.pkgs)[1] = "pkg-x";
    // Both sides hold three packages, so the counts agree and the difference shows up in the walk
    // over the names: pkg-b has no partner.
    cases.push_back({"a package differs", Base(), d, {0, 0, 1, 9}, "Found mismatch for source pkg-b and (none)\n"});
  }
  {
    Prof d = Base();
    d.sps = Texts{"SP-B", "SP-A"};
    // SP-B is at index 1 in the source and 0 in the destination, so this line carries the
    // destination's index.
    cases.push_back({"service packs reordered", Base(), d, {0, 1, 1, 1}, "SW Profile compare: sp[0] SP-B == SP-B\n"});
  }
  {
    Prof s = Base(), d = Base();
    s.sps = Texts{"SP-A"};
    // Here the service pack verdict is written, as 0, because image and packages have already
    // agreed.
    cases.push_back({"service pack numbers differ", s, d, {0, 0, 1, 0}, "SW Profile compare: sp_num src 1 , dest 2\n"});
  }
  {
    Prof s = Base();
    s.sps.reset();
    cases.push_back({"service packs only in dest",
                     s,
                     Base(),
                     {0, 0, 1, 0},
                     "SPERROR: SW Profile compare: Dest has sp and src doesn't\n"});
  }
  {
    Prof s = Base(), d = Base();
    s.pkgs = std::vector<Pkg>{};
    d.pkgs = std::vector<Pkg>{};
    cases.push_back({"no packages on either side", s, d, {0, 1, 1, 1}, "SW Profile compare: got a match\n"});
  }
  for (auto &c : cases) {
    // Empties the log before each pair. Several cases expect the same "got a match" text, and a
    // line left by an earlier one would satisfy a later check.
    truncate(instcomm::install_log::CurrentName().c_str(), 0);
    Builder src(c.src), dst(c.dst);
    const inst_node_id node = Node(0, 1, 0);
    const Cmp got = Compare(src, dst, &node);
    EXPECT_EQ(got.status, c.want.status) << c.what;
    EXPECT_EQ(got.match, c.want.match) << c.what;
    EXPECT_EQ(got.image, c.want.image) << c.what;
    EXPECT_EQ(got.sp, c.want.sp) << c.what;
    EXPECT_THAT(Log(), HasSubstr(c.log)) << c.what;
  }
}

TEST_F(ProfileTest, LocationProfilesOfTheSource) {
  // A location profile with an image becomes the source profile for its node.
  Prof loc = Base();
  loc.image = "loc-img";
  Prof dst_loc = Base();
  dst_loc.image = "loc-img";
  {
    // Nodes 0/1/0 and 0/2/0 share the location profile whose image is loc-img, the destination's
    // image. Node 0/3/0 is not listed and falls back to xr-img, which differs.
    Builder src(Base(), {Loc{{{0, 1, 0}, {0, 2, 0}}, loc}}), dst(dst_loc);
    const inst_node_id on = Node(0, 2, 0), off = Node(0, 3, 0);
    EXPECT_EQ(Compare(src, dst, &on).match, 1);
    EXPECT_EQ(Compare(src, dst, &off).match, 0);  // the main profile's image then
    EXPECT_EQ(Compare(src, dst, nullptr).match, 0);
  }
  // Without an image it stays the main profile, and in the old format its
  // package number (of the last such match) is added to the source's.
  Prof extra;
  extra.pkgs = std::vector<Pkg>{"pkg-z"};
  Prof more = Base();
  more.pkgs->push_back("pkg-z");
  {
    // For node 0/1/0 the source counts 3 main packages plus 1 from the location profile, which
    // equals the destination's 4. For node 1/1/0 nothing is added, and the log shows 3 against 4.
    Builder src(Base(), {Loc{{{0, 1, 0}}, extra}}), dst(more);
    const inst_node_id on = Node(0, 1, 0), off = Node(1, 1, 0);
    EXPECT_EQ(Compare(src, dst, &on).match, 1);
    EXPECT_EQ(Compare(src, dst, &off).match, 0);
    EXPECT_THAT(Log(), HasSubstr("SW Profile compare: pkg_num 3 != 4\n"));
  }
}

// With a NULL profile the verdicts come back as 1 beside an error status, so a caller must check
// the status before it trusts a verdict.
TEST_F(ProfileTest, NullProfilesKeepTheStartingVerdicts) {
  Builder a(Base());
  uint8_t m = 9, i = 9;
  EXPECT_EQ(instcomm_cmp_swprofile_ext(&a.ext, nullptr, nullptr, &m, &i, 0, nullptr), kInvalid);
  EXPECT_EQ(m, 1);
  EXPECT_EQ(i, 1);
  m = 9;
  EXPECT_EQ(instcomm_compare_swp_profiles(nullptr, &a.ext, &m, 0), kInvalid);
  EXPECT_EQ(m, 1);
  EXPECT_EQ(inst_compare_sps_in_swprofile(&a.profile(), nullptr, &m), kInvalid);
}

class NewFormatProfileTest : public ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    // A skip or fatal failure in the base SetUp() returns to this function without stopping it, so
    // it has to be checked before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    NewFormat();
  }
  // Reads the stub tool's record, one command line per call. It grows over the whole test, so an
  // exact comparison belongs right after the first comparison.
  std::string Calls() { return inst_test::ReadFile("/tmp/install-tools.record"); }
};

// The source lists five packages and the destination three, yet they match: tp-empty and tp-blank
// are dropped because the tool names no RPMs for them. The selmo packages are compared without
// asking the tool.
TEST_F(NewFormatProfileTest, ApplicabilityToolDecidesForOtherVendorsPackages) {
  Prof s = Base();
  s.pkgs =
      std::vector<Pkg>{"selmo-core", Pkg("tp-empty", {}), Pkg("tp-blank", {}), Pkg("tp-host", {}, 5), "selmo-extra"};
  inst_test::AnswerTool("get_rpms.py -a x86_64 -v admin tp-empty", 0, "");
  // Output of blanks and a newline counts as no RPMs, the same as empty output.
  inst_test::AnswerTool("get_rpms.py -a x86_64 -v admin tp-blank", 0, "  \\n");
  // Package type 5 is asked about with "-v host", the type 0 packages with "-v admin".
  inst_test::AnswerTool("get_rpms.py -a x86_64 -v host tp-host", 0, "tp-host-1.0.x86_64.rpm\\n");
  Prof d = Base();
  d.pkgs = std::vector<Pkg>{"selmo-extra", "tp-host", "selmo-core"};
  Builder src(s), dst(d);
  EXPECT_EQ(Compare(src, dst).match, 1);
  // The exact text pins one call per foreign package, in source order. tp-host is in the
  // destination too but appears once, so the reverse walk asks nothing.
  EXPECT_EQ(Calls(),
            "get_rpms.py -a x86_64 -v admin tp-empty\n"
            "get_rpms.py -a x86_64 -v admin tp-blank\n"
            "get_rpms.py -a x86_64 -v host tp-host\n");
  EXPECT_THAT(Log(), HasSubstr("Ignoring tp-empty from comparison as it doesn't apply to this node with arch x86_64"));
  EXPECT_THAT(Log(), HasSubstr("----Ignoring tp-blank from comparison"));

  // A destination that names a package left out still agrees (reverse walk
  // looks at every source package).
  Prof d2 = d;
  d2.pkgs->push_back("tp-empty");
  Builder dst2(d2);
  EXPECT_EQ(Compare(src, dst2).match, 1);
  // A destination package the source lacks is a difference.
  Prof d3 = d;
  d3.pkgs->push_back("selmo-new");
  Builder dst3(d3);
  const Cmp got = Compare(src, dst3);
  EXPECT_EQ(got.match, 0);
  EXPECT_EQ(got.image, 1);
  EXPECT_THAT(Log(), HasSubstr("Found mismatch for source (none) and selmo-new\n"));
  // A package that applies and is missing from the destination.
  Prof d4 = d;
  // Leaves out tp-host, for which the tool did name an RPM, so its absence is a real difference.
  d4.pkgs = std::vector<Pkg>{"selmo-extra", "selmo-core"};
  Builder dst4(d4);
  EXPECT_EQ(Compare(src, dst4).match, 0);
}

TEST_F(NewFormatProfileTest, AFailingToolEndsTheForwardWalkWithItsStatus) {
  Prof s = Base();
  s.pkgs = std::vector<Pkg>{"selmo-core", "tp-fails", "tp-never-asked"};
  inst_test::AnswerTool("get_rpms.py -a x86_64 -v admin tp-fails", 3, "boom");
  Prof d = Base();
  d.pkgs = std::vector<Pkg>{"selmo-core", "tp-fails", "tp-never-asked"};
  Builder src(s), dst(d);
  const Cmp got = Compare(src, dst);
  // The status reports the failure while the match verdict below is still 1, so the verdict means
  // nothing without the status.
  EXPECT_EQ(got.status, kFailed);
  EXPECT_EQ(got.match, 1);  // the reverse walk and the service packs still ran
  EXPECT_EQ(got.sp, 1);
  EXPECT_THAT(Log(),
              HasSubstr("Failed to get output of /opt/vexil/tessarin/bin/get_rpms.py -a x86_64 -v admin tp-fails\n"));
  EXPECT_THAT(Calls(), Not(HasSubstr("tp-never-asked")));
  // The package name reaches the tool as one word.
  Prof h = Base();
  h.pkgs = std::vector<Pkg>{"tp;touch /tmp/pwned"};
  Builder hs(h), hd(h);
  (void)Compare(hs, hd);
  EXPECT_FALSE(fs::exists("/tmp/pwned"));
  EXPECT_THAT(Calls(), HasSubstr("get_rpms.py -a x86_64 -v admin tp;touch /tmp/pwned\n"));
}

// The reversed order puts source package i at position 999 - i. Logging each unequal pair would
// write 0 + 1 + ... + 999 = 499500 lines per direction, against the 2100 allowed for both.
TEST_F(NewFormatProfileTest, ManyPackagesReversedWriteFewLines) {
  Prof s = Base(), d = Base();
  s.pkgs = std::vector<Pkg>{};
  d.pkgs = std::vector<Pkg>{};
  for (int i = 0; i < 1000; ++i) s.pkgs->push_back(Pkg("selmo-pkg-" + std::to_string(i), {}));
  for (int i = 999; i >= 0; --i) d.pkgs->push_back(Pkg("selmo-pkg-" + std::to_string(i), {}));
  Builder src(s), dst(d);
  EXPECT_EQ(Compare(src, dst).match, 1);
  const std::string log = Log();
  size_t lines = 0;
  for (char c : log) lines += c == '\n';
  EXPECT_LT(lines, 2100u);  // one line per package and direction, a few more
  EXPECT_THAT(log, Not(HasSubstr("Found mismatch for source selmo")));
}

// Both sides hold the same three packages in a different order, and the compare type decides
// whether that is a match.
TEST_F(ProfileTest, ComparisonByCompareType) {
  Prof a, b;
  a.image = b.image = "img";
  a.pkgs = std::vector<Pkg>{Pkg("host-1", {}, 5), Pkg("app-1", {}, 1), Pkg("app-2", {}, 2)};
  b.pkgs = std::vector<Pkg>{Pkg("app-2", {}, 2), Pkg("host-1", {}, 5), Pkg("app-1", {}, 1)};
  Builder pa(a), pb(b);
  const struct {
    uint32_t type;
    // Type 2 expects 0 for equal packages in another order, while types 0 and 1 accept it. The
    // unlisted type 7 still ends with 1.
    uint8_t want;
  } cases[] = {{0, 1}, {1, 1}, {2, 0}, {7, 1}};
  for (const auto &c : cases) {
    uint8_t m = 9;
    EXPECT_EQ(instcomm_compare_swp_profiles(&pa.ext, &pb.ext, &m, c.type), 0u);
    EXPECT_EQ(m, c.want) << c.type;
  }
  EXPECT_THAT(Log(), HasSubstr("Failed to get comparison type\n"));
  EXPECT_THAT(Log(), HasSubstr("SPINFO: SW Profile compare: got a SP match\n"));
  // Type 1 also wants the same package type.
  Prof c = b;
  (*c.pkgs)[0].type = 3;
  // app-2 now has type 3 here and type 2 in pa, under the same name. Type 1 sees that difference;
  // type 0 does not look at app-2.
  Builder pc(c);
  uint8_t m = 9;
  EXPECT_EQ(instcomm_compare_swp_profiles(&pa.ext, &pc.ext, &m, 1), 0u);
  EXPECT_EQ(m, 0);
  EXPECT_EQ(instcomm_compare_swp_profiles(&pa.ext, &pc.ext, &m, 0), 0u);
  EXPECT_EQ(m, 1);  // only host packages are compared
  // Type 2 with different numbers of packages.
  Prof d = a;
  d.pkgs->pop_back();
  Builder pd(d);
  EXPECT_EQ(instcomm_compare_swp_profiles(&pa.ext, &pd.ext, &m, 2), 0u);
  EXPECT_EQ(m, 0);
  EXPECT_THAT(Log(), HasSubstr("SW Profile compare: pkg_num 3 != 2\n"));
  // Service packs that differ leave an "SP only" match.
  Prof e = a;
  e.sps = Texts{"SP-1"};
  Builder pe(e);
  EXPECT_EQ(instcomm_compare_swp_profiles(&pa.ext, &pe.ext, &m, 0), 0u);
  EXPECT_EQ(m, 0);
  EXPECT_THAT(Log(), HasSubstr("SPINFO: SW Profile compare: got a SP only match\n"));
  // A location-specific profile on either side is refused as different.
  Builder located(a, {Loc{{{0, 0, 0}}, Prof{}}});
  // Both main profiles are equal and the location profile is blank, so its mere existence decides
  // the verdict. The status is still 0.
  EXPECT_EQ(instcomm_compare_swp_profiles(&pa.ext, &located.ext, &m, 0), 0u);
  EXPECT_EQ(m, 0);
  EXPECT_THAT(Log(), HasSubstr("Location specific profile exists. so returning failure. \n"));
}

// This function returns the verdict itself, 1 for equal, rather than a status with an output
// argument.
TEST(CommitActive, Table) {
  std::vector<inst_swp_package> host(1), app(2);
  inst_swp_package_set_name(&host[0], const_cast<char *>("h"));
  // Type 5 makes this a host package, which compare type 0 looks at; the two app packages keep
  // type 0 and are skipped by it.
  host[0].pkg_type = 5;
  inst_swp_package_set_name(&app[0], const_cast<char *>("a"));
  inst_swp_package_set_name(&app[1], const_cast<char *>("b"));
  EXPECT_EQ(instcomm_compare_commitswp_activeswp(1, host.data(), 0, nullptr, 0), 1);
  EXPECT_EQ(instcomm_compare_commitswp_activeswp(0, nullptr, 2, app.data(), 0), 1);  // all skipped
  for (uint32_t type : {1u, 2u, 9u})
    EXPECT_EQ(instcomm_compare_commitswp_activeswp(0, nullptr, 2, app.data(), type), 0);
  EXPECT_EQ(instcomm_compare_commitswp_activeswp(1, host.data(), 1, host.data(), 0), 1);
  EXPECT_EQ(instcomm_compare_commitswp_activeswp(2, app.data(), 2, app.data(), 2), 1);
}

// ---- Text ----

class TextTest : public ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    // Build times are printed in local time, so the zone is fixed to keep the expected text the
    // same on every machine; tzset() makes the C library read the new value.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // Returns the text as a string and frees the allocated one. The "<NULL>" marker separates a call
  // that gave no text from one that gave an empty text.
  std::string Whole(const inst_sw_profile_sdr_ext *ext, bool verbose) {
    char *text = nullptr;
    EXPECT_EQ(instcomm_get_swprofile_sdr_str(ext, &text, verbose ? 1 : 0, nullptr), 0u);
    std::string s = text != nullptr ? text : "<NULL>";
    free(text);
    return s;
  }
};

// pkg-b has neither RPMs nor a build time, so the expected texts also show a package line without
// those parts.
Prof Rich() {
  Prof p;
  p.image = "xr-img";
  p.md5 = "abc";
  p.image_rpms = {"r1", "r2"};
  p.version = "7.3.2";
  p.pkgs = std::vector<Pkg>{Pkg("pkg-a", {"a1"}, 0, 1700000000), Pkg("pkg-b", {}, 0, 0)};
  p.sps = Texts{"SP-1"};
  return p;
}

TEST_F(TextTest, ShortAndVerboseForms) {
  Builder b(Rich());
  inst_sw_profile_set_label(&b.profile(), const_cast<char *>("lab"));
  inst_sw_profile_set_lv_name(&b.profile(), const_cast<char *>("lv0"));
  inst_sw_profile_set_is_single_initrd_supported(&b.profile(), 1);
  inst_sw_profile_sdr_set_vm_type(&b.ext.sdr, 4);
  inst_sw_profile_sdr_set_sdr_key(&b.ext.sdr, const_cast<char *>("key-1"));
  inst_sw_profile_sdr_ext_set_checksum(&b.ext, const_cast<char *>("ck"));
  inst_sw_profile_sdr_ext_set_length(&b.ext, 42);
  // The short form keeps the label, names, RPMs and service packs, and leaves out the checksum,
  // md5, version, counts and build times.
  EXPECT_EQ(Whole(&b.ext, false),
            "Label : lab\n"
            "    xr-img\n"
            "        r1 \n"
            "        r2 \n"
            "    pkg-a\n"
            "        a1 \n"
            "    pkg-b\n"
            "       SP-1 \n");
  // RPM lines are numbered from 0 within their package. The build time 1700000000 becomes
  // 2023-11-14 22:13:20 in UTC, and pkg-b, without one, gets no bracket.
  EXPECT_EQ(Whole(&b.ext, true),
            "Checksum: ck\n"
            "Length: 42\n"
            "VM Type: 4 (Unknown) \n"
            "SDR Key: key-1\n"
            "lv_name: lv0\n"
            "is_single_initrd_supported: 1\n"
            "Label : lab\n"
            "Image: xr-img\n"
            "Image md5: abc\n"
            "Version: 7.3.2\n"
            " -------- iso rpm 0: r1 \n"
            " -------- iso rpm 1: r2 \n"
            "Packages (2) : \n"
            " ---- 0: pkg-a [Build time: 2023-11-14 22:13:20]\n"
            " -------- pkg 0 rpm 0: a1 \n"
            " ---- 1: pkg-b \n"
            " ---- SP 0: SP-1\n");
}

TEST_F(TextTest, EdgeCases) {
  EXPECT_EQ(Whole(nullptr, true), "Empty\n");
  inst_sw_profile_sdr_ext empty{};
  EXPECT_EQ(Whole(&empty, true), "Empty\n");
  inst_sw_profile_sdr_ext only_checksum{};
  inst_sw_profile_sdr_ext_set_checksum(&only_checksum, const_cast<char *>("ck"));
  EXPECT_EQ(Whole(&only_checksum, true), "Checksum: ck\n");
  // The checksum makes the record non-empty, so "Empty" is not printed; the short form does not
  // show checksums, which leaves an empty text.
  EXPECT_EQ(Whole(&only_checksum, false), "");
  // An image without a name, a profile without a version.
  Prof p;
  // The image's own bit is enough to print it, with "none" for the missing name and "null" for the
  // missing version.
  p.mark_image = true;
  Builder b(p);
  EXPECT_EQ(Whole(&b.ext, true), "Image: none\nVersion: null\n");
  // No image at all: no Version line.
  Prof q;
  q.version = "1.0";
  q.pkgs = std::vector<Pkg>{};
  Builder c(q);
  EXPECT_EQ(Whole(&c.ext, true), "Packages (0) : \n");
  char *text = nullptr;
  char *err = nullptr;
  // The missing argument is reported twice, by the status and by a message the caller has to free.
  EXPECT_EQ(instcomm_get_swprofile_sdr_str(&b.ext, nullptr, 1, &err), kInvalid);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(std::string(err), HasSubstr("Hit an unexpected NULL pointer while getting YKV software profile string"));
  free(err);
  EXPECT_EQ(text, nullptr);
}

TEST_F(TextTest, LocationProfilesAndNodeNames) {
  Prof l1, l2;
  l1.pkgs = std::vector<Pkg>{"loc-pkg-1"};
  l2.pkgs = std::vector<Pkg>{"loc-pkg-2"};
  Prof main;
  main.pkgs = std::vector<Pkg>{"main-pkg"};
  // Nodes print as rack/slot/CPU and instance, so {0, 2, 1} becomes 0/2/CPU1. All nodes of one
  // location profile share a heading.
  Builder b(main, {Loc{{{0, 1, 0}, {0, 2, 1}}, l1}, Loc{{{1, 3, 0}}, l2}});
  EXPECT_EQ(Whole(&b.ext, false),
            "    main-pkg\n"
            "------- Location SWP----- 0/1/CPU0 0/2/CPU1\n"
            "    loc-pkg-1\n"
            "------- Location SWP----- 1/3/CPU0\n"
            "    loc-pkg-2\n");
}

TEST_F(TextTest, TextsAreCutNotOverrun) {
  Prof p;
  p.pkgs = std::vector<Pkg>{};
  for (int i = 0; i < 5000; ++i) p.pkgs->push_back(Pkg("package-with-a-long-name-" + std::to_string(i), {}));
  Builder b(p);
  const std::string whole = Whole(&b.ext, true);
  // Each package line takes at least 37 characters, so 5000 of them need over 185000. The text is
  // cut to 102399, which with its terminator makes 100 * 1024 bytes.
  EXPECT_EQ(whole.size(), 102399u);
  char small[16];
  memset(small, 'X', sizeof small);
  EXPECT_EQ(instcomm_get_swprofile_str(&b.profile(), small, 10, 1), 0u);
  // A size of 10 leaves room for 9 characters and the terminator at index 9; index 10 must keep
  // its 'X'.
  EXPECT_EQ(strlen(small), 9u);
  EXPECT_EQ(small[10], 'X');
  EXPECT_EQ(instcomm_get_swprofile_str(&b.profile(), nullptr, 10, 1), kInvalid);
  EXPECT_THAT(Log(), HasSubstr("Error! parameter is NULL, instcomm_get_swprofile_str, "));
}

TEST_F(TextTest, PackageRpmsBuildInfoAndVersion) {
  Prof p;
  p.version = "7.3.2";
  // The first "dup" hands over d1, and the third package frees that list and replaces it with d2
  // and d3. The last "dup" has no RPMs, so it sets found but leaves the list alone.
  p.pkgs = std::vector<Pkg>{Pkg("dup", {"d1"}), Pkg("empty", {}), Pkg("dup", {"d2", "d3"}), Pkg("dup", {})};
  Builder b(p);
  uint8_t found = 0;
  char **list = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(instcomm_get_swprofile_pkg_rpms(&b.ext, "dup", &found, &list, &count), 0u);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(Take(list, count), (Texts{"d2", "d3"}));  // the last one with RPMs
  found = 0;
  count = 77;
  ASSERT_EQ(instcomm_get_swprofile_pkg_rpms(&b.ext, "empty", &found, &list, &count), 0u);
  EXPECT_EQ(found, 1);
  // A package without RPMs sets found but writes neither list nor count, so callers have to preset
  // both.
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(list, nullptr);
  found = 5;
  ASSERT_EQ(instcomm_get_swprofile_pkg_rpms(&b.ext, "absent", &found, &list, &count), 0u);
  // found is set to 1 on a hit and not cleared on a miss; a caller that does not zero it first
  // cannot tell the two apart.
  EXPECT_EQ(found, 5);

  char *text = nullptr;
  // Each RPM takes its length plus a newline: 3 + 3 bytes, and 1 for the terminator, makes a block
  // of 7.
  ASSERT_EQ(instcomm_get_build_info(&b.profile().packages[2], &text), 0u);
  EXPECT_STREQ(text, "d2\nd3\n");
  free(text);
  // Without RPMs the result is an allocated empty string, not NULL, and still has to be freed.
  ASSERT_EQ(instcomm_get_build_info(&b.profile().packages[1], &text), 0u);
  EXPECT_STREQ(text, "");
  free(text);
  // The version is a pointer into the record itself, so it is not freed here and is good while the
  // builder lives.
  EXPECT_STREQ(instcomm_version_str_from_marsh_inst_sw_profile_sdr_ext(&b.ext), "7.3.2");
  EXPECT_EQ(instcomm_version_str_from_marsh_inst_sw_profile_sdr_ext(nullptr), nullptr);
}

// ---- Lists ----

TEST_F(ProfileTest, RpmsOfAProfile) {
  Prof p;
  p.image = "img";
  p.image_rpms = {"a", "b"};
  p.pkgs = std::vector<Pkg>{Pkg("P", {"c"}), Pkg("Q", {"d", "a"})};
  Builder b(p);
  char **list = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(instcomm_get_rpms_in_swprofile(&b.ext, &list, &count), 0u);
  // Image RPMs come first, then each package's in order. Duplicates stay: "a" is in the image and
  // in Q, so it is listed twice.
  EXPECT_EQ(Take(list, count), (Texts{"a", "b", "c", "d", "a"}));
  EXPECT_THAT(Log(), HasSubstr("Total no. of RPM's in SWP: 5\n"));
  EXPECT_THAT(Log(), HasSubstr("    - RPM's in ISO: 2\n"));
  EXPECT_THAT(Log(), HasSubstr("    - RPM's in package(s): 3\n"));

  // Kept as it is: a profile without an image yields no RPMs at all.
  Prof no_image;
  no_image.pkgs = std::vector<Pkg>{Pkg("P", {"c"})};
  Builder n(no_image);
  count = 9;
  ASSERT_EQ(instcomm_get_rpms_in_swprofile(&n.ext, &list, &count), 0u);
  EXPECT_EQ(count, 0u);
  // The count is 0, yet the array exists, because Release() allocates at least one slot. It holds
  // no strings, so freeing the array is enough.
  ASSERT_NE(list, nullptr);
  free(list);

  inst_sw_profile_sdr_ext empty{};
  // A marker address that is compared but not dereferenced. It shows that an empty record returns
  // success without touching list or count.
  list = reinterpret_cast<char **>(0x1);
  count = 9;
  EXPECT_EQ(instcomm_get_rpms_in_swprofile(&empty, &list, &count), 0u);
  EXPECT_EQ(count, 9u);
  EXPECT_EQ(list, reinterpret_cast<char **>(0x1));
  EXPECT_THAT(Log(), HasSubstr("SWPROFILE is empty\n"));
  EXPECT_EQ(instcomm_get_rpms_in_swprofile(nullptr, &list, &count), kInvalid);
}

TEST_F(ProfileTest, BundlesOfANode) {
  Prof main, xy, none;
  main.pkgs = std::vector<Pkg>{"A", "B"};
  xy.pkgs = std::vector<Pkg>{"X", "Y"};
  // The first location profile has no packages, so the search passes over it even for its own node
  // 0/5/0. The second serves two nodes, and its packages follow the main ones.
  Builder b(main, {Loc{{{0, 5, 0}}, none}, Loc{{{0, 1, 0}, {0, 2, 0}}, xy}});
  const struct {
    inst_node_id node;
    Texts want;
  } cases[] = {
      {Node(0, 2, 0), {"A", "B", "X", "Y"}},
      {Node(0, 3, 0), {"A", "B"}},
      {Node(0, 5, 0), {"A", "B"}},  // its location profile has no packages
  };
  for (const auto &c : cases) {
    char **list = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(instcomm_get_bundles_from_swprofile(&b.ext, &list, &count, &c.node), 0u);
    EXPECT_EQ(Take(list, count), c.want);
  }
  Prof bare;
  Builder nb(bare, {Loc{{{0, 5, 0}}, none}});
  // Unlike the RPM list, this function clears both outputs before anything else, so the marker and
  // the 9 must turn into NULL and 0 even when there is nothing to list.
  char **list = reinterpret_cast<char **>(0x1);
  uint32_t count = 9;
  const inst_node_id n5 = Node(0, 5, 0);
  ASSERT_EQ(instcomm_get_bundles_from_swprofile(&nb.ext, &list, &count, &n5), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(list, nullptr);
}

}  // namespace
}  // namespace inst_test
