// Changes of a load path: the package-list edits, the activation and
// deactivation strings, and the incremental re-pointing of the view after
// packages are added and removed, checked against a full apply of real
// packages installed into a private RPM database.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/file_text.h"
#include "inst_pkg_fmt.h"
#include "install_kit.h"
#include "instcomm_ldpath.h"
#include "instcomm_rpm.h"
#include "instcomm_status.h"
#include "ldpath/ldpath_change_util.h"
#include "ldpath/ldpath_test_util.h"

namespace fs = std::filesystem;
using inst_test::RpmEntry;
using ::testing::HasSubstr;

// In the test helpers' namespace, so they need no qualifier.
namespace ldpath_test {
namespace {

const uint64_t kNothing = instcomm_status_error(INSTCOMM_E_NOTHING_TO_DO);

// A package record as installation programs hand it in.
struct Rec {
  std::string name, ver, entry, rel;
  uint8_t smu = 0;
};

// The records' C form; the texts stay with recs.
std::vector<installed_rpm_entry> CRecords(std::vector<Rec> &recs) {
  std::vector<installed_rpm_entry> out;
  for (Rec &r : recs) {
    installed_rpm_entry e{};
    e.pkg_name = r.name.data();
    e.pkg_ver = r.ver.data();
    e.install_path = r.entry.data();
    e.release = r.rel.empty() ? nullptr : r.rel.data();
    e.is_smu_pkg = r.smu;
    e.valid = 1;
    out.push_back(e);
  }
  return out;
}

// The records of a result as "name|ver|entry|rel|valid".
struct Result {
  installed_rpm_entry *list = nullptr;
  uint32_t count = 0;
  ~Result() { instcomm_ldpath_pkg_list_delete(&list, count); }
  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    auto s = [](const char *p) { return std::string(p != nullptr ? p : "-"); };
    for (uint32_t i = 0; i < count; ++i) {
      rows.push_back(s(list[i].pkg_name) + "|" + s(list[i].pkg_ver) + "|" + s(list[i].install_path) + "|" +
                     s(list[i].release) + "|" + std::to_string(list[i].valid));
    }
    return rows;
  }
};

// ---- Package-list edits without the RPM database ----

TEST_F(LdpathChangeTest, AddKeepsCurrentEntriesAndAddsNewOnes) {
  std::vector<Rec> recs = {
      {"b", "2.1", "b-2.1", ""}, {"c", "1.0", "c-1.0", ""}, {"c", "1.0", "c-1.0", ""}, {"a", "1.0", "a-1.0", ""}};
  recs[3].smu = 1;
  auto c = CRecords(recs);
  inst_pkg_info info{};
  strcpy(info.name, "b-2.0");
  info.buildtime = 77;
  inst_pkg_info *infos[] = {&info};
  Result r;
  char *err = nullptr;
  ASSERT_EQ(instcomm_ldpath_add_pkg_list(c.data(), 4, "a-1.0:b-2.0", &r.list, &r.count, infos, 1, &err), 0u);
  EXPECT_EQ(err, nullptr);
  // The new a-1.0 is the entry already there: it keeps the current record.
  EXPECT_THAT(r.Rows(),
              ::testing::ElementsAre("a|1.0|a-1.0|-|0", "b|2.0|b-2.0|-|0", "b|2.1|b-2.1|-|1", "c|1.0|c-1.0|-|1"));
  EXPECT_EQ(r.list[0].buildtime, 0);
  EXPECT_EQ(r.list[0].is_smu_pkg, 0);
  EXPECT_EQ(r.list[1].buildtime, 77);

  // New format: the entry is cut at its last '-' only.
  Result n;
  ASSERT_EQ(instcomm_ldpath_add_pkg_list(nullptr, 0, "a-1.0-r1", &n.list, &n.count, nullptr, 0, nullptr), 0u);
  EXPECT_THAT(n.Rows(), ::testing::ElementsAre("a-1.0|r1|a-1.0-r1|-|0"));
  // In the new format name, version and release come apart, so that two
  // versions of one name compare as versions; an entry of two parts is cut
  // once.
  g_inst_pkg_fmt_info.new_fmt = 1;
  Result nv;
  ASSERT_EQ(instcomm_ldpath_add_pkg_list(nullptr, 0, "tz-2025b-1:tz-2026f-1:m4-1.4.19-3:two-1.0", &nv.list, &nv.count,
                                         nullptr, 0, nullptr),
            0u);
  EXPECT_THAT(nv.Rows(), ::testing::ElementsAre("tz|2025b|tz-2025b-1|1|0", "tz|2026f|tz-2026f-1|1|0",
                                                "m4|1.4.19|m4-1.4.19-3|3|0", "two|1.0|two-1.0|-|0"));
  EXPECT_GT(inst_ldpath_pkg_package_compare(&nv.list[0], &nv.list[1]), 0);  // 2026f first
  g_inst_pkg_fmt_info.new_fmt = 0;

  // An entry without '-', an absent and an empty load path.
  Result bad;
  ASSERT_EQ(instcomm_ldpath_add_pkg_list(nullptr, 0, "a-1.0:plain", &bad.list, &bad.count, nullptr, 0, &err), kFailed);
  EXPECT_EQ(bad.list, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(std::string(err), HasSubstr("E:Failed to parse package version for package plain;"));
  free(err);
  err = nullptr;
  Result none;
  EXPECT_EQ(instcomm_ldpath_add_pkg_list(nullptr, 0, nullptr, &none.list, &none.count, nullptr, 0, &err), 0u);
  EXPECT_EQ(none.count, 0u);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(std::string(err), HasSubstr("while getting packages from loadpath string"));
  free(err);
  Result empty;
  EXPECT_EQ(instcomm_ldpath_add_pkg_list(nullptr, 0, "", &empty.list, &empty.count, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(empty.count, 0u);

  // A new package without a version.
  std::vector<Rec> broken = {{"x", "1", "x-1", ""}};
  auto cb = CRecords(broken);
  cb[0].pkg_ver = nullptr;
  Result b2;
  err = nullptr;
  EXPECT_EQ(instcomm_ldpath_add_pkg_list(cb.data(), 1, "a-1.0", &b2.list, &b2.count, nullptr, 0, &err), kInvalid);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(std::string(err), HasSubstr("E:Failed to allocate memory;"));
  free(err);
}

TEST_F(LdpathChangeTest, RemoveDropsNamedEntries) {
  // Old format.
  std::vector<std::string> names = {"b-2.0", "zz-1.0"};
  std::vector<char *> p;
  for (auto &n : names) p.push_back(n.data());
  Result r;
  ASSERT_EQ(instcomm_ldpath_remove_pkg(p.data(), 2, "a-1.0:b-2.0:c-3.1", &r.list, &r.count, nullptr), 0u);
  EXPECT_THAT(r.Rows(), ::testing::ElementsAre("a|1.0|a-1.0|-|0", "c|3.1|c-3.1|-|0"));

  // New format: architecture suffixes go, in the caller's strings too.
  g_inst_pkg_fmt_info.new_fmt = 1;
  std::vector<std::string> arch = {"b-2.0-r2.x86_64"};
  char *ap[] = {arch[0].data()};
  Result n;
  ASSERT_EQ(instcomm_ldpath_remove_pkg(ap, 1, "a-1.0-r1:b-2.0-r2", &n.list, &n.count, nullptr), 0u);
  EXPECT_THAT(n.Rows(), ::testing::ElementsAre("a|1.0|a-1.0-r1|r1|0"));
  EXPECT_STREQ(ap[0], "b-2.0-r2");

  // Every entry named, and an entry that stays without a release.
  std::string again = "b-2.0-r2.x86_64";
  ap[0] = again.data();
  Result all;
  ASSERT_EQ(instcomm_ldpath_remove_pkg(ap, 1, "b-2.0-r2", &all.list, &all.count, nullptr), 0u);
  EXPECT_EQ(all.count, 0u);
  char *err = nullptr;
  Result bad;
  EXPECT_EQ(instcomm_ldpath_remove_pkg(ap, 1, "plain", &bad.list, &bad.count, &err), kFailed);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(std::string(err),
              HasSubstr("Hit an internal error while parsing the package name to extract release string"));
  free(err);

  // The test marker forces the release parse to fail once.
  inst_test::PutMarker("/tmp/err_msg_UT_stub_parse_pkg_rel");
  Result m1, m2;
  EXPECT_EQ(instcomm_ldpath_remove_pkg(ap, 1, "a-1.0-r1", &m1.list, &m1.count, nullptr), kFailed);
  EXPECT_FALSE(fs::exists("/tmp/err_msg_UT_stub_parse_pkg_rel"));
  EXPECT_EQ(instcomm_ldpath_remove_pkg(ap, 1, "a-1.0-r1", &m2.list, &m2.count, nullptr), 0u);
  // One that is not root's does nothing.
  inst_test::PutMarker("/tmp/err_msg_UT_stub_parse_pkg_rel", 1000);
  Result m3;
  EXPECT_EQ(instcomm_ldpath_remove_pkg(ap, 1, "a-1.0-r1", &m3.list, &m3.count, nullptr), 0u);
}

// New format: a name to remove loses only an architecture suffix the node
// knows; a version's own '.' stays (cut at its last '.', m4-1.4.19-3 would
// become m4-1.4 and never be removed).
TEST_F(LdpathChangeTest, RemoveCutsOnlyAKnownArchitecture) {
  g_inst_pkg_fmt_info.new_fmt = 1;
  struct Case {
    std::string name, left_name;
    std::vector<std::string> rows;
  } cases[] = {
      {"m4-1.4.19-3", "m4-1.4.19-3", {"z|1|z-1-1.ykv|1.ykv|0"}},
      {"m4-1.4.19-3.x86_64", "m4-1.4.19-3", {"z|1|z-1-1.ykv|1.ykv|0"}},
      {"m4-1.4.19-3.noarch", "m4-1.4.19-3", {"z|1|z-1-1.ykv|1.ykv|0"}},
      {"z-1-1.ykv", "z-1-1.ykv", {"m4|1.4.19|m4-1.4.19-3|3|0"}},
      {"m4-1.4.19-3.ppc", "m4-1.4.19-3.ppc", {"m4|1.4.19|m4-1.4.19-3|3|0", "z|1|z-1-1.ykv|1.ykv|0"}},
  };
  for (Case &c : cases) {
    char *names[] = {c.name.data()};
    Result r;
    ASSERT_EQ(instcomm_ldpath_remove_pkg(names, 1, "m4-1.4.19-3:z-1-1.ykv", &r.list, &r.count, nullptr), 0u);
    EXPECT_EQ(r.Rows(), c.rows) << c.name;
    EXPECT_STREQ(names[0], c.left_name.c_str());
  }
}

TEST_F(LdpathChangeTest, ModifyPackageList) {
  struct Case {
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {{"a-1.0", "a-1.0", "b-2.0"}, {"a-1.0", "b-2.0"}},
      {{"x-7.0.1.abc-1.0.0", "x-7.0.1.def-1.0.0"}, {"x-7.0.1-1.0.0"}},
      {{"a-1.0.0-r1"}, {"a-1.0-r1"}},
      {{"p-1", "noversion", "q-2"}, {"p-1", "q-2"}},
      {{"-x"}, {"-x"}},
  };
  for (const Case &c : cases) {
    uint32_t n = static_cast<uint32_t>(c.in.size());
    auto **list = static_cast<char **>(calloc(n, sizeof(char *)));
    for (uint32_t i = 0; i < n; ++i) list[i] = strdup(c.in[i].c_str());
    ASSERT_EQ(instcomm_ldpath_mod_pkg_list(&list, &n), 0u);
    std::vector<std::string> got(list, list + n);
    EXPECT_EQ(got, c.want) << c.in[0];
    for (uint32_t i = 0; i < n; ++i) free(list[i]);
    free(list);
  }
  char **none = nullptr;
  uint32_t zero = 0;
  EXPECT_EQ(instcomm_ldpath_mod_pkg_list(&none, &zero), 0u);
  EXPECT_EQ(instcomm_ldpath_mod_pkg_list(nullptr, &zero), kInvalid);
  EXPECT_EQ(instcomm_ldpath_mod_pkg_list(&none, nullptr), kInvalid);
  // A name longer than 255 characters is refused; the names before it stay.
  uint32_t n = 2;
  auto **list = static_cast<char **>(calloc(2, sizeof(char *)));
  list[0] = strdup("a-1");
  list[1] = strdup((std::string(300, 'n') + "-1").c_str());
  EXPECT_EQ(instcomm_ldpath_mod_pkg_list(&list, &n), kInvalid);
  ASSERT_EQ(n, 1u);
  EXPECT_STREQ(list[0], "a-1");
  free(list[0]);
  free(list);
}

TEST_F(LdpathChangeTest, DeactivationStrings) {
  std::vector<std::string> names = {"b-2.0", "gone-1.0"};
  std::vector<char *> p;
  for (auto &n : names) p.push_back(n.data());
  Text next, removed;
  char *err = nullptr;
  ASSERT_EQ(instcomm_ldpath_deacti_create_ldpath(p.data(), 2, nullptr, "c-1.0:b-2.0:a-1.0", &next.p, &removed.p,
                                                 nullptr, &err),
            0u);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(next.str(), "c-1.0:a-1.0");  // the current order, not sorted again
  EXPECT_EQ(removed.str(), "b-2.0:gone-1.0");
  EXPECT_EQ(instcomm_ldpath_deacti_create_ldpath(nullptr, 0, nullptr, nullptr, &next.p, &removed.p, nullptr, &err),
            kNothing);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(std::string(err), HasSubstr("Hit an unexpected internal error while creating the new loadpath;"));
  free(err);
  err = nullptr;
  EXPECT_EQ(instcomm_ldpath_deacti_create_ldpath(p.data(), 2, nullptr, nullptr, &next.p, &removed.p, nullptr, &err),
            kInvalid);
  free(err);
  EXPECT_EQ(instcomm_ldpath_acti_create_ldpath(nullptr, 0, nullptr, nullptr, &next.p, &removed.p, nullptr, nullptr,
                                               nullptr, 0, nullptr),
            kNothing);
}

// ---- With packages in the database ----

// New format: replacing against installed packages, and the activation
// strings built on it.
TEST_F(LdpathChangeTest, ReplaceAndActivateInTheNewFormat) {
  g_inst_pkg_fmt_info.new_fmt = 1;
  std::string why;
  std::vector<std::string> files;
  for (const auto &s : {Spec("a", "1.0", "r1", NewGroup("BASE"), 1700000001,
                             {{"/opt/vexil/YKV/packages/a-1.0-r1/all/f", RpmEntry::kFile, "a"}}),
                        Spec("b", "2.0", "r1", NewGroup("BASE"), 1700000002,
                             {{"/opt/vexil/YKV/packages/b-2.0-r1/all/f", RpmEntry::kFile, "b"}}),
                        Spec("rovozaza-hostos", "1.0", "r1", NewGroup("BASE"), 1700000003,
                             {{"/opt/vexil/YKV/packages/rovozaza-hostos-1.0-r1/all/h", RpmEntry::kFile, "h"}})}) {
    files.push_back(inst_test::BuildRpm(s, &why));
    ASSERT_FALSE(files.back().empty()) << why;
  }
  ASSERT_EQ(inst_test::InstallRpms(files), "");
  const std::string current = "a-1.0-r1:b-2.0-r1:rovozaza-hostos-1.0-r1";

  struct Case {
    const char *what;
    std::vector<Rec> news;
    std::vector<std::string> want_entries;
    std::string want_replaced;
  };
  const Case cases[] = {
      {"a new version replaces",
       {{"b", "2.1", "b-2.1-r1", "r1"}},
       {"b-2.1-r1", "a-1.0-r1", "rovozaza-hostos-1.0-r1"},
       "b-2.0-r1"},
      {"an SMU goes beside",
       {{"b", "2.0.1", "b-2.0.1-r1", "r1", 1}},
       {"b-2.0.1-r1", "a-1.0-r1", "b-2.0-r1", "rovozaza-hostos-1.0-r1"},
       ""},
      {"a host-OS SMU replaces",
       {{"rovozaza-hostos", "1.1", "rovozaza-hostos-1.1-r1", "r1", 1}},
       {"rovozaza-hostos-1.1-r1", "a-1.0-r1", "b-2.0-r1"},
       "rovozaza-hostos-1.0-r1"},
      {"an SMU already in the load path stays once",
       {{"b", "2.0", "b-2.0-r1", "r1", 1}},
       {"b-2.0-r1", "a-1.0-r1", "rovozaza-hostos-1.0-r1"},
       "b-2.0-r1"},
      {"the same package twice",
       {{"a", "1.1", "a-1.1-r1", "r1"}, {"a", "1.1", "a-1.1-r1", "r1"}},
       {"a-1.1-r1", "b-2.0-r1", "rovozaza-hostos-1.0-r1"},
       "a-1.0-r1"},
      {"no new packages", {}, {"a-1.0-r1", "b-2.0-r1", "rovozaza-hostos-1.0-r1"}, ""},
  };
  for (const Case &c : cases) {
    std::vector<Rec> news = c.news;
    auto cn = CRecords(news);
    Result r;
    Text replaced;
    char *err = nullptr;
    ASSERT_EQ(instcomm_ldpath_replace_pkg_list(cn.data(), static_cast<uint32_t>(cn.size()), current.c_str(), &r.list,
                                               &r.count, &replaced.p, nullptr, 0, nullptr, &err),
              0u)
        << c.what << " " << (err ? err : "");
    free(err);
    std::vector<std::string> got;
    for (uint32_t i = 0; i < r.count; ++i) got.push_back(r.list[i].install_path);
    EXPECT_EQ(got, c.want_entries) << c.what;
    EXPECT_EQ(replaced.str(), c.want_replaced) << c.what;
    // A kept entry carries its installed build time and is classified.
    for (uint32_t i = 0; i < r.count; ++i) {
      if (std::string(r.list[i].install_path) == "a-1.0-r1") {
        EXPECT_EQ(r.list[i].buildtime, 1700000001) << c.what;
        EXPECT_EQ(r.list[i].valid, 1) << c.what;
        EXPECT_STREQ(r.list[i].pkg_name, "a");
        EXPECT_STREQ(r.list[i].pkg_ver, "1.0");
        EXPECT_STREQ(r.list[i].release, "r1");
      }
    }
  }

  // An entry that is not installed has no build time; one without '-' no
  // release; a new package without a release.
  for (const auto &[ldpath, want] : std::vector<std::pair<std::string, std::string>>{
           {"ghost-1.0-r1", "Failed to get buildtime for package ghost-1.0-r1"}}) {
    Result r;
    Text replaced;
    char *err = nullptr;
    EXPECT_NE(instcomm_ldpath_replace_pkg_list(nullptr, 0, ldpath.c_str(), &r.list, &r.count, &replaced.p, nullptr, 0,
                                               nullptr, &err),
              0u);
    EXPECT_EQ(r.list, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(std::string(err), HasSubstr(want));
    free(err);
  }
  std::vector<Rec> norel = {{"z", "1", "z-1-r1", ""}};
  auto cz = CRecords(norel);
  Result rz;
  Text rep;
  char *err = nullptr;
  EXPECT_EQ(instcomm_ldpath_replace_pkg_list(cz.data(), 1, "", &rz.list, &rz.count, &rep.p, nullptr, 0, nullptr, &err),
            kInvalid);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(std::string(err), HasSubstr("E:Failed to allocate memory;"));
  free(err);
  inst_test::PutMarker("/tmp/err_msg_UT_stub_parse_pkg_rel");
  err = nullptr;
  EXPECT_EQ(instcomm_ldpath_replace_pkg_list(nullptr, 0, current.c_str(), &rz.list, &rz.count, &rep.p, nullptr, 0,
                                             nullptr, &err),
            kFailed);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(std::string(err), HasSubstr("Failed to parse package release for package a-1.0;"));
  free(err);

  // Activation of a new version of b: the load path in load-path order, the
  // new packages' string and the replaced entries.
  const std::string b21 = inst_test::BuildRpm(Spec("b", "2.1", "r1", NewGroup("BASE"), 1700000009,
                                                   {{"/opt/vexil/YKV/packages/b-2.1-r1/all/f", RpmEntry::kFile, "b2"}}),
                                              &why);
  ASSERT_FALSE(b21.empty()) << why;
  ASSERT_EQ(inst_test::InstallRpms({b21}), "");

  // Two current entries of one name: a new version takes the place of both,
  // an SMU of that name goes beside both.
  const struct {
    Rec news;
    std::vector<std::string> want_entries;
    std::string want_replaced;
  } two_cases[] = {
      {{"b", "2.2", "b-2.2-r1", "r1"}, {"b-2.2-r1", "a-1.0-r1"}, "b-2.0-r1:b-2.1-r1"},
      {{"b", "2.2", "b-2.2-r1", "r1", 1}, {"b-2.2-r1", "a-1.0-r1", "b-2.0-r1", "b-2.1-r1"}, ""},
  };
  for (const auto &c : two_cases) {
    std::vector<Rec> news = {c.news};
    auto cn = CRecords(news);
    Result r;
    Text replaced;
    err = nullptr;
    ASSERT_EQ(instcomm_ldpath_replace_pkg_list(cn.data(), 1, "a-1.0-r1:b-2.0-r1:b-2.1-r1", &r.list, &r.count,
                                               &replaced.p, nullptr, 0, nullptr, &err),
              0u)
        << (err ? err : "");
    free(err);
    std::vector<std::string> got;
    for (uint32_t i = 0; i < r.count; ++i) got.push_back(r.list[i].install_path);
    EXPECT_EQ(got, c.want_entries);
    EXPECT_EQ(replaced.str(), c.want_replaced);
  }
  // Other vendors' packages are those whose file name lacks the platform name;
  // the fixture's files are named after their package.
  ASSERT_EQ(setenv("PLATFORM_NAME", "b-2.1", 1), 0);
  char *acti[] = {const_cast<char *>(b21.c_str())};
  Text next, added, replaced;
  err = nullptr;
  ASSERT_EQ(instcomm_ldpath_acti_create_ldpath(acti, 1, nullptr, current.c_str(), &next.p, &added.p, &replaced.p,
                                               nullptr, nullptr, 0, &err),
            0u)
      << (err ? err : "");
  free(err);
  EXPECT_EQ(added.str(), "b-2.1-r1");
  EXPECT_EQ(replaced.str(), "b-2.0-r1");
  EXPECT_THAT(next.str(), HasSubstr("b-2.1-r1"));
  EXPECT_THAT(next.str(), ::testing::Not(HasSubstr("b-2.0-r1")));
  // Every file of another vendor: the current packages alone, and the note.
  ASSERT_EQ(setenv("PLATFORM_NAME", "elsewhere", 1), 0);
  Text next2, added2;
  err = nullptr;
  ASSERT_EQ(instcomm_ldpath_acti_create_ldpath(acti, 1, nullptr, current.c_str(), &next2.p, &added2.p, nullptr, nullptr,
                                               nullptr, 0, &err),
            0u);
  EXPECT_EQ(added2.str(), "");
  for (const char *e : {"a-1.0-r1", "b-2.0-r1", "rovozaza-hostos-1.0-r1"}) {
    EXPECT_THAT(next2.str(), HasSubstr(e));
  }
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(std::string(err), HasSubstr("An internal error occurred as the number of RPM packages is 0"));
  free(err);
  unsetenv("PLATFORM_NAME");
}

// ---- Incremental re-pointing ----

// Twenty-two packages whose files overlap: each has a file of its own, one of
// five shared libraries and the common configuration file. Every fourth of
// p0..p19 is an SMU, their build times distinct and in another order than
// their names; q comes in two versions, 1.0 and 2.0, installed side by side
// with the same view paths (the higher version wins).
std::vector<std::pair<std::string, std::string>> BuildFarmSet(bool new_fmt, std::string *why) {
  std::vector<std::pair<std::string, std::string>> out;  // entry, package file
  for (int i = 0; i < 22; ++i) {
    const std::string name = i < 20 ? "p" + std::to_string(i) : "q";
    const std::string version = i < 21 ? "1.0" : "2.0";
    const std::string entry = name + "-" + version + (new_fmt ? "-1" : "");
    const std::string dir = "/opt/vexil/YKV/packages/" + entry + (new_fmt ? "/all" : "");
    const bool smu = i < 20 && i % 4 == 0;
    const std::string group = new_fmt ? NewGroup(smu ? "SMU" : "BASE") : smu ? kGroupSmu : kGroupBase;
    const std::string file =
        inst_test::BuildRpm(Spec(name, version, "1", group, 1700000000 + i,
                                 {{dir + "/bin/" + name, RpmEntry::kFile, entry},
                                  {dir + "/lib/shared" + std::to_string(i % 5) + ".so", RpmEntry::kFile, entry},
                                  {dir + "/etc/common.conf", RpmEntry::kFile, entry},
                                  {dir + "/lib/deep/dir" + std::to_string(i % 3) + "/x.so", RpmEntry::kFile, entry}}),
                            why);
    if (file.empty()) return {};
    out.emplace_back(entry, file);
  }
  return out;
}

// The words of the listing of installed packages' facts, and of every
// installed package's files (the separators of both carry a fresh mark of 32
// hex digits), as a shell pattern between single quotes.
std::string MarkPattern() {
  std::string mark;
  for (int i = 0; i < 32; ++i) mark += "[0-9a-f]";
  return mark;
}
std::string FactsListing() { return "-qa --queryformat \\a'" + MarkPattern() + "'%{NAME}\\v"; }
std::string FilesListing() { return "-qa --queryformat \\a'" + MarkPattern() + "'@@PKG\\v"; }

// An rpm in PATH that fails a listing (by default that of installed packages'
// facts) and runs every other query.
class ListingFails {
 public:
  explicit ListingFails(const std::string &words = FactsListing()) {
    EXPECT_EQ(inst_test::Shell(std::string("rm -rf ") + kDir + " && mkdir -p " + kDir), 0);
    std::ofstream(std::string(kDir) + "/rpm") << "#!/bin/sh\ncase \"$*\" in *'" << words << "'*) echo >>" << kDir
                                              << "/failed; exit 1;; esac\nexec /usr/bin/rpm \"$@\"\n";
    EXPECT_EQ(chmod((std::string(kDir) + "/rpm").c_str(), 0755), 0);
    path_ = getenv("PATH");
    setenv("PATH", (std::string(kDir) + ":" + path_).c_str(), 1);
  }
  ~ListingFails() { setenv("PATH", path_.c_str(), 1); }
  // Whether a listing was asked for (and failed).
  static bool Failed() { return fs::exists(std::string(kDir) + "/failed"); }

 private:
  static constexpr const char kDir[] = "/tmp/listing-fails";
  std::string path_;
};

// The private database of "/", and a root holding only a database (no rpm of
// its own, so the old format only); the views under /opt, below the root.
class IncrementalFarm : public LdpathChangeTest, public ::testing::WithParamInterface<FarmCase> {};

TEST_P(IncrementalFarm, EqualsAFullApply) {
  const std::string root = GetParam().root;
  const bool new_fmt = GetParam().new_fmt;
  g_inst_pkg_fmt_info.new_fmt = new_fmt ? 1 : 0;
  const char *const r = root.empty() ? nullptr : root.c_str();
  const std::string rpm_root = root.empty() ? "" : " --root " + inst_test::ShQuote(root);
  instcomm_set_install_view_root("/opt/view1");
  std::string why;
  const auto set = BuildFarmSet(new_fmt, &why);
  const size_t n = set.size();
  ASSERT_EQ(n, 22u) << why;
  std::vector<bool> installed(n, false);
  std::vector<std::string> first;
  // Both versions of q from the start, and half of the others.
  for (size_t i = 0; i < n; ++i) {
    if (i >= 10 && i < 20) continue;
    first.push_back(set[i].second);
    installed[i] = true;
  }
  ASSERT_EQ(inst_test::InstallRpms(first, root), "");
  char *err = nullptr;
  ASSERT_EQ(instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, r, 3, 1, 1, &err), 0u) << (err ? err : "");
  free(err);
  // The newer build of two SMUs comes first, the higher of two versions.
  const std::string created = StoredLdpath(root);
  const std::string v = new_fmt ? "-1.0-1" : "-1.0";
  EXPECT_LT(created.find("p8" + v), created.find("p4" + v)) << created;
  EXPECT_LT(created.find(new_fmt ? "q-2.0-1" : "q-2.0"), created.find("q" + v)) << created;

  // One known sequence, or the one INST_PROPERTY_SEED names; a failure names its seed.
  const char *const seed_text = getenv("INST_PROPERTY_SEED");
  const uint32_t seed = seed_text != nullptr ? static_cast<uint32_t>(strtoull(seed_text, nullptr, 10)) : 20261215u;
  SCOPED_TRACE("INST_PROPERTY_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  int removals = 0;
  for (int step = 0; step < 24; ++step) {
    std::vector<size_t> in, out;
    for (size_t i = 0; i < n; ++i) (installed[i] ? in : out).push_back(i);
    const bool add = in.empty() || (!out.empty() && rng() % 2 == 0);
    // Now and then the kept owners of the view are lost: the change reads
    // the whole load path then, and must come to the same farm.
    if (rng() % 3 == 0) ForgetViewOwners(root);
    std::string what;
    std::optional<ListingFails> no_listing;
    if (GetParam().listing_fails) no_listing.emplace();
    if (add) {
      const size_t i = out[rng() % out.size()];
      ASSERT_EQ(inst_test::InstallRpms({set[i].second}, root), "");
      char *files[] = {const_cast<char *>(set[i].second.c_str())};
      ASSERT_EQ(instcomm_ldpath_add_ldpath_from_rpm_list(files, 1, r, 3, 1, 1), 0u) << set[i].first;
      installed[i] = true;
      what = "add " + set[i].first;
    } else {
      const size_t i = in[rng() % in.size()];
      // In the new format every other name carries its architecture.
      std::string entry = set[i].first + (new_fmt && ++removals % 2 == 0 ? ".noarch" : "");
      char *names[] = {entry.data()};
      ASSERT_EQ(instcomm_ldpath_remove_ldpath_from_rpm_list(names, 1, r, 3, 1, 1), 0u) << set[i].first;
      ASSERT_EQ(inst_test::Shell("rpm -e --nodeps --noscripts" + rpm_root + " " + set[i].first + " 2>/dev/null"), 0);
      installed[i] = false;
      what = "remove " + set[i].first;
    }
    if (no_listing) {
      EXPECT_TRUE(ListingFails::Failed()) << what;
    }
    no_listing.reset();
    // The stored load path is what a full computation gives.
    const std::string stored = StoredLdpath(root);
    ASSERT_EQ(instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, r, 3, 0, 1, nullptr), 0u) << what;
    EXPECT_EQ(stored, StoredLdpath(root)) << what;
    // A fresh full apply in a second view equals the incremental view.
    inst_test::Shell("rm -rf " + inst_test::ShQuote(root + "/opt/view2"));
    instcomm_set_install_view_root("/opt/view2");
    ASSERT_EQ(instcomm_ldpath_update_symlinks_from_ldpath_str(stored.c_str(), r, 3, 1, nullptr), 0u);
    instcomm_set_install_view_root("/opt/view1");
    const auto incremental = View(root, "/opt/view1");
    ASSERT_EQ(incremental, View(root, "/opt/view2")) << "after step " << step << ": " << what;
  }
}

// The activation's load path of a package's next version equals a fresh
// create once the next version replaced the old one: SMUs newest first, the
// higher of two installed versions first, with the listing of installed
// packages and without it.
TEST_F(LdpathChangeTest, ActivationOrdersAsAFreshCreate) {
  g_inst_pkg_fmt_info.new_fmt = 1;
  instcomm_set_install_view_root("/opt/view1");
  std::string why;
  const auto set = BuildFarmSet(true, &why);
  ASSERT_EQ(set.size(), 22u) << why;
  const std::string next =
      inst_test::BuildRpm(Spec("p1", "1.1", "1", NewGroup("BASE"), 1700000100,
                               {{"/opt/vexil/YKV/packages/p1-1.1-1/all/bin/p1", RpmEntry::kFile, "next"}}),
                          &why);
  ASSERT_FALSE(next.empty()) << why;
  for (const bool listing_fails : {false, true}) {
    SCOPED_TRACE(listing_fails ? "without the listing" : "with the listing");
    inst_test::EraseAllRpms();
    std::vector<std::string> files;
    for (const auto &[entry, file] : set) files.push_back(file);
    ASSERT_EQ(inst_test::InstallRpms(files), "");
    ASSERT_EQ(instcomm_ldpath_write_local_ldpath("", nullptr, 3, nullptr), 0u);
    ASSERT_EQ(instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, nullptr, 3, 0, 1, nullptr), 0u);
    const std::string current = StoredLdpath("");
    ASSERT_EQ(inst_test::InstallRpms({next}), "");
    instcomm_rpm_cleanup_rpm_mdata_list();
    Text computed, added, replaced;
    {
      std::optional<ListingFails> no_listing;
      if (listing_fails) no_listing.emplace();
      char *acti[] = {const_cast<char *>(next.c_str())};
      ASSERT_EQ(instcomm_ldpath_acti_create_ldpath(acti, 1, nullptr, current.c_str(), &computed.p, &added.p,
                                                   &replaced.p, nullptr, nullptr, 0, nullptr),
                0u);
      EXPECT_EQ(ListingFails::Failed(), listing_fails);
    }
    EXPECT_EQ(replaced.str(), "p1-1.0-1");
    ASSERT_EQ(inst_test::Shell("rpm -e --nodeps --noscripts p1-1.0-1"), 0);
    ASSERT_EQ(instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, nullptr, 3, 0, 1, nullptr), 0u);
    EXPECT_EQ(computed.str(), StoredLdpath(""));
  }
}

// Two versions of one SMU with one build time, which the order rules rank
// alike, stand in one order whichever path made the load path: a create, an
// addition that puts one of them back behind the other, an activation that
// reads it first.
TEST_F(LdpathChangeTest, VersionsOfOneSmuAndBuildTimeOrderAsAFreshCreate) {
  instcomm_set_install_view_root("/opt/view1");
  for (const bool new_fmt : {false, true}) {
    SCOPED_TRACE(new_fmt ? "new format" : "old format");
    g_inst_pkg_fmt_info.new_fmt = new_fmt ? 1 : 0;
    inst_test::EraseAllRpms();
    inst_test::Shell("rm -rf /opt/vexil/YKV /opt/view1 /install/instdb");
    std::string why;
    std::map<std::string, std::string> files;  // entry -> package file
    for (const auto &[name, version, smu] :
         {std::tuple("t", "1.0", true), std::tuple("t", "1.1", true), std::tuple("base", "1.0", false)}) {
      const std::string entry = std::string(name) + "-" + version + (new_fmt ? "-1" : "");
      const std::string dir = "/opt/vexil/YKV/packages/" + entry + (new_fmt ? "/all" : "");
      const std::string group = new_fmt ? NewGroup(smu ? "SMU" : "BASE") : smu ? kGroupSmu : kGroupBase;
      files[entry] = inst_test::BuildRpm(
          Spec(name, version, "1", group, 1700000060, {{dir + "/lib/x.so", RpmEntry::kFile, entry}}), &why);
      ASSERT_FALSE(files[entry].empty()) << why;
    }
    const std::string older = new_fmt ? "t-1.0-1" : "t-1.0", newer = new_fmt ? "t-1.1-1" : "t-1.1";
    ASSERT_EQ(inst_test::InstallRpms({files[older], files[newer], files[new_fmt ? "base-1.0-1" : "base-1.0"]}), "");
    ASSERT_EQ(instcomm_ldpath_write_local_ldpath("", nullptr, 3, nullptr), 0u);
    ASSERT_EQ(instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, nullptr, 3, 1, 1, nullptr), 0u);
    const std::string created = StoredLdpath("");
    EXPECT_EQ(created, newer + ":" + older + ":" + (new_fmt ? "base-1.0-1" : "base-1.0"));
    const std::string winner = "/opt/vexil/YKV/packages/" + newer + (new_fmt ? "/all" : "") + "/lib/x.so";
    for (const std::string &entry : {older, newer}) {
      SCOPED_TRACE(entry);
      // Out of the load path (still installed) and back in.
      std::string name = entry;
      char *names[] = {name.data()};
      ASSERT_EQ(instcomm_ldpath_remove_ldpath_from_rpm_list(names, 1, nullptr, 3, 1, 1), 0u);
      const std::string without = StoredLdpath("");
      char *file[] = {const_cast<char *>(files[entry].c_str())};
      if (new_fmt) {
        Text next, added, replaced;
        ASSERT_EQ(instcomm_ldpath_acti_create_ldpath(file, 1, nullptr, without.c_str(), &next.p, &added.p, &replaced.p,
                                                     nullptr, nullptr, 0, nullptr),
                  0u);
        EXPECT_EQ(next.str(), created) << "activation";
      }
      ASSERT_EQ(instcomm_ldpath_add_ldpath_from_rpm_list(file, 1, nullptr, 3, 1, 1), 0u);
      EXPECT_EQ(StoredLdpath(""), created) << "addition";
      EXPECT_EQ(fs::read_symlink("/opt/view1/lib/x.so"), winner);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(LdpathChangeTest, IncrementalFarm,
                         ::testing::Values(FarmCase{"", false}, FarmCase{"/tmp/farm", false}, FarmCase{"", true},
                                           FarmCase{"", true, true}),
                         [](const ::testing::TestParamInfo<FarmCase> &i) {
                           return std::string(i.param.new_fmt ? "NewFormat" : "OldFormat") +
                                  (std::string(i.param.root).empty() ? "OnTheSystemDatabase" : "UnderARoot") +
                                  (i.param.listing_fails ? "WithoutTheListing" : "");
                         });

// Every rpm query a change call starts ahead is taken where it was started
// for: one that is not cost an rpm run for nothing, and says that the start
// and its taker asked apart. The trace of each call, made with and without
// kept owners, names no query started ahead and not taken.
class QueriesAhead : public LdpathChangeTest, public ::testing::WithParamInterface<FarmCase> {};

// What the trace of call (a change call; it must succeed) says was started
// ahead and not taken, a line each.
template <class Call>
std::string NotTakenBy(Call &&call) {
  instcomm_ldpath_set_debug_verbosity_level(3);
  ::testing::internal::CaptureStderr();
  const uint64_t status = call();
  const std::string trace = ::testing::internal::GetCapturedStderr();
  instcomm_ldpath_set_debug_verbosity_level(0);
  EXPECT_EQ(status, 0u);
  // Not every echo ends its line: each note is cut out of the trace.
  constexpr std::string_view kNote = "Query started ahead and not taken";
  std::string out;
  for (size_t at = trace.find(kNote); at != std::string::npos; at = trace.find(kNote, at + 1)) {
    out += trace.substr(at, trace.find('\n', at) - at) + "\n";
  }
  return out;
}

TEST_P(QueriesAhead, AreTakenByEveryChangeCall) {
  const std::string root = GetParam().root;
  const bool new_fmt = GetParam().new_fmt;
  g_inst_pkg_fmt_info.new_fmt = new_fmt ? 1 : 0;
  const char *const r = root.empty() ? nullptr : root.c_str();
  instcomm_set_install_view_root("/opt/view1");
  auto entry = [&](const std::string &n, const std::string &v) { return n + "-" + v + (new_fmt ? "-1" : ""); };
  std::map<std::string, std::string> files;  // entry -> package file
  for (const auto &[name, version] :
       {std::pair("a", "1.0"), std::pair("a", "1.1"), std::pair("b", "1.0"), std::pair("c", "1.0")}) {
    const std::string e = entry(name, version);
    const std::string dir = "/opt/vexil/YKV/packages/" + e + (new_fmt ? "/all" : "");
    std::string why;
    files[e] = inst_test::BuildRpm(
        Spec(name, version, "1", new_fmt ? NewGroup("BASE") : kGroupBase, 1700000000,
             {{dir + "/bin/" + name, RpmEntry::kFile, e}, {dir + "/etc/common.conf", RpmEntry::kFile, e}}),
        &why);
    ASSERT_FALSE(files[e].empty()) << why;
  }
  const std::string a = entry("a", "1.0"), b = entry("b", "1.0"), c = entry("c", "1.0");
  ASSERT_EQ(inst_test::InstallRpms({files[a], files[b]}, root), "");
  ASSERT_EQ(instcomm_ldpath_write_local_ldpath("", r, 3, nullptr), 0u);
  auto create = [&] { return instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, r, 3, 1, 1, nullptr); };
  auto add = [&](uint8_t links) {
    char *names[] = {const_cast<char *>(files[c].c_str())};
    return instcomm_ldpath_add_ldpath_from_rpm_list(names, 1, r, 3, links, 1);
  };
  auto remove = [&] {
    // New format: the name as installation programs pass it, with its
    // architecture.
    std::string name = c + (new_fmt ? ".noarch" : "");
    char *names[] = {name.data()};
    return instcomm_ldpath_remove_ldpath_from_rpm_list(names, 1, r, 3, 1, 1);
  };
  auto activate = [&] {
    char *next_a[] = {const_cast<char *>(files[entry("a", "1.1")].c_str())};
    Text current, next, added, replaced;
    const uint64_t st = instcomm_ldpath_get_local_ldpath_str(&current.p, r, 3, nullptr);
    return st != 0 ? st
                   : instcomm_ldpath_acti_create_ldpath(next_a, 1, r, current.p, &next.p, &added.p, &replaced.p,
                                                        nullptr, nullptr, 0, nullptr);
  };
  auto repoint = [&] { return instcomm_ldpath_update_pkg_symlinks(c.c_str(), StoredLdpath(root).c_str(), r, 3, 1); };
  enum Before { kNothing, kInstallC, kForgetOwners };
  const struct {
    const char *what;
    Before before;
    std::function<uint64_t()> call;
  } steps[] = {
      {"create", kNothing, create},
      {"add", kInstallC, [&] { return add(1); }},
      {"activate", kNothing, activate},
      {"re-point", kNothing, repoint},
      {"remove", kNothing, remove},
      {"add without kept owners", kForgetOwners, [&] { return add(1); }},
      {"remove without kept owners", kForgetOwners, remove},
      {"add without links", kNothing, [&] { return add(0); }},
      {"re-point without kept owners", kForgetOwners, repoint},
  };
  for (const auto &step : steps) {
    if (step.before == kInstallC) {
      ASSERT_EQ(inst_test::InstallRpms({files[c]}, root), "");
    }
    if (step.before == kForgetOwners) ForgetViewOwners(root);
    EXPECT_EQ(NotTakenBy(step.call), "") << step.what;
  }
  // The calls did their work: c's file is linked, the load path holds it.
  EXPECT_EQ(fs::read_symlink(root + "/opt/view1/bin/c"),
            "/opt/vexil/YKV/packages/" + c + (new_fmt ? "/all" : "") + "/bin/c");
  EXPECT_THAT(StoredLdpath(root), HasSubstr(c));
}

INSTANTIATE_TEST_SUITE_P(LdpathChangeTest, QueriesAhead,
                         ::testing::Values(FarmCase{"", false}, FarmCase{"/tmp/farm", false}, FarmCase{"", true}),
                         [](const ::testing::TestParamInfo<FarmCase> &i) {
                           return std::string(i.param.new_fmt ? "NewFormat" : "OldFormat") +
                                  (std::string(i.param.root).empty() ? "OnTheSystemDatabase" : "UnderARoot");
                         });

// An add and a remove of one package run the same programs whether the load
// path holds two packages or eight: the load path's packages are asked for in
// one query, not one each, and no program runs per entry. A shared file still
// goes to the right package, and the kept owners are checked against the
// listing the call makes anyway.
TEST_F(LdpathChangeTest, ChangeCallsDoNotGrowWithTheLoadPath) {
  instcomm_set_install_view_root("/opt/view1");
  for (const bool new_fmt : {false, true}) {
    SCOPED_TRACE(new_fmt ? "new format" : "old format");
    g_inst_pkg_fmt_info.new_fmt = new_fmt ? 1 : 0;
    const std::string rel = new_fmt ? "-r1" : "";
    const std::string card = new_fmt ? "/all" : "";
    auto entry = [&](const std::string &n) { return n + "-1.0" + rel; };
    auto path = [&](const std::string &n, const std::string &f) {
      return "/opt/vexil/YKV/packages/" + entry(n) + card + f;
    };
    auto build = [&](const std::string &n, std::vector<RpmEntry> files) {
      std::string why;
      const std::string f = inst_test::BuildRpm(
          Spec(n, "1.0", new_fmt ? "r1" : "1", new_fmt ? NewGroup("BASE") : kGroupBase, 1700000000, files), &why);
      EXPECT_FALSE(f.empty()) << why;
      return f;
    };
    const std::string big = build("big", {{path("big", "/bin/big"), RpmEntry::kFile, "b"},
                                          {path("big", "/etc/common.conf"), RpmEntry::kFile, "b"}});
    std::vector<std::string> set;
    for (int i = 0; i < 8; ++i) {
      const std::string n = "s" + std::to_string(i);
      std::vector<RpmEntry> files = {{path(n, "/lib/" + n + "/" + n + ".so"), RpmEntry::kFile, n}};
      if (i == 0) files.push_back({path(n, "/etc/common.conf"), RpmEntry::kFile, n});
      set.push_back(build(n, files));
    }
    ASSERT_FALSE(big.empty() || std::count(set.begin(), set.end(), "") != 0);
    std::string runs[2];
    for (const int n : {2, 8}) {
      inst_test::EraseAllRpms();
      inst_test::Shell("rm -rf /opt/vexil/YKV /opt/view1 /install/instdb " INST_LDPATH_LOG_FILE);
      ASSERT_EQ(inst_test::InstallRpms(std::vector<std::string>(set.begin(), set.begin() + n)), "");
      ASSERT_EQ(instcomm_ldpath_write_local_ldpath("", nullptr, 3, nullptr), 0u);
      ASSERT_EQ(instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, nullptr, 3, 1, 1, nullptr), 0u);
      ASSERT_EQ(inst_test::InstallRpms({big}), "");
      instcomm_rpm_cleanup_rpm_mdata_list();
      {
        ProgramCounter counter;
        char *files[] = {const_cast<char *>(big.c_str())};
        ASSERT_EQ(instcomm_ldpath_add_ldpath_from_rpm_list(files, 1, nullptr, 3, 1, 1), 0u);
        EXPECT_EQ(fs::read_symlink("/opt/view1/etc/common.conf"), path("big", "/etc/common.conf"));
        // The activation's load path of the same package file (strings only).
        char *current = nullptr;
        ASSERT_EQ(instcomm_ldpath_get_local_ldpath_str(&current, nullptr, 3, nullptr), 0u);
        char *next = nullptr, *added = nullptr, *replaced = nullptr;
        EXPECT_EQ(instcomm_ldpath_acti_create_ldpath(files, 1, nullptr, current, &next, &added, &replaced, nullptr,
                                                     nullptr, 0, nullptr),
                  0u);
        free(current);
        free(next);
        free(added);
        free(replaced);
        // New format: the name as installation programs pass it, with its
        // architecture.
        std::string gone = entry("big") + (new_fmt ? ".noarch" : "");
        char *names[] = {gone.data()};
        ASSERT_EQ(instcomm_ldpath_remove_ldpath_from_rpm_list(names, 1, nullptr, 3, 1, 1), 0u);
        EXPECT_EQ(fs::read_symlink("/opt/view1/etc/common.conf"), path("s0", "/etc/common.conf"));
        runs[n == 8] = counter.Runs();
        // Only the changed package's files are read: the owners of the rest
        // are known from the create.
        EXPECT_EQ(counter.FileListsNaming(entry("big")), 2) << counter.Args();
        EXPECT_EQ(counter.FileListsNaming(entry("s1")), 0) << counter.Args();
        // Nor are the stamps of the rest asked again: the listing that orders
        // the load path gave them.
        EXPECT_EQ(counter.StampQueries(), 0) << counter.Args();
      }
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_THAT(runs[1], HasSubstr("rpm "));
    EXPECT_EQ(runs[1].find("ls "), std::string::npos);
    // The metadata batch hands its names to rpm itself, not through xargs.
    EXPECT_EQ(runs[1].find("xargs "), std::string::npos);
  }
}

// A create lists the files of every installed package with one rpm run while
// it lists and orders the packages; without that listing it asks for its
// packages' files by name, and the farm is the same.
TEST_F(LdpathChangeTest, ACreateListsTheFilesOfEveryPackageOnce) {
  for (const bool new_fmt : {false, true}) {
    SCOPED_TRACE(new_fmt ? "new format" : "old format");
    g_inst_pkg_fmt_info.new_fmt = new_fmt ? 1 : 0;
    std::string why;
    const auto set = BuildFarmSet(new_fmt, &why);
    ASSERT_EQ(set.size(), 22u) << why;
    std::vector<std::string> files;
    for (const auto &[entry, file] : set) files.push_back(file);
    inst_test::EraseAllRpms();
    ASSERT_EQ(inst_test::InstallRpms(files), "");
    ASSERT_EQ(instcomm_ldpath_write_local_ldpath("", nullptr, 3, nullptr), 0u);
    std::map<std::string, std::string> views[2];
    for (const bool listing_fails : {false, true}) {
      inst_test::Shell("rm -rf /opt/view1");
      instcomm_set_install_view_root("/opt/view1");
      std::optional<ListingFails> no_listing;
      if (listing_fails) no_listing.emplace(FilesListing());
      ProgramCounter counter;
      ASSERT_EQ(instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, nullptr, 3, 1, 1, nullptr), 0u);
      views[listing_fails] = View("", "/opt/view1");
      int listings = 0, batches = 0;
      std::istringstream args(counter.Args());
      for (std::string l; std::getline(args, l);) {
        if (l.rfind("rpm ", 0) != 0 || l.find("FILEMODES") == std::string::npos) continue;
        ++(l.find("rpm -qa ") == 0 ? listings : batches);
      }
      // A failed run is run once more, as every rpm query is.
      EXPECT_EQ(listings, listing_fails ? 2 : 1) << counter.Args();
      EXPECT_EQ(batches, listing_fails ? 1 : 0) << counter.Args();
      if (no_listing) {
        EXPECT_TRUE(ListingFails::Failed());
      }
    }
    // A file of its own for each name, five shared libraries, the common
    // configuration, three deep directories.
    EXPECT_EQ(views[0].size(), 21u + 5 + 1 + 3);
    EXPECT_EQ(views[0], views[1]);
  }
}

TEST_F(LdpathChangeTest, RemovingTheLastPackageEmptiesTheViewAndKeepsPlainFiles) {
  const std::string root = "/tmp/last";
  std::string why;
  const std::string a =
      inst_test::BuildRpm(Spec("solo", "1.0", "1", kGroupBase, 1700000000,
                               {{"/opt/vexil/YKV/packages/solo-1.0/bin/solo", RpmEntry::kFile, "s"},
                                {"/opt/vexil/YKV/packages/solo-1.0/etc/keep.conf", RpmEntry::kFile, "k"}}),
                          &why);
  ASSERT_FALSE(a.empty()) << why;
  ASSERT_EQ(inst_test::InstallRpms({a}, root), "");
  char *files[] = {const_cast<char *>(a.c_str())};
  // No load-path file yet: nothing can be read, nothing is written.
  EXPECT_EQ(instcomm_ldpath_add_ldpath_from_rpm_list(files, 1, root.c_str(), 3, 1, 1), instcomm_status_errno(ENOENT));
  ASSERT_EQ(instcomm_ldpath_write_local_ldpath("", root.c_str(), 3, nullptr), 0u);
  ASSERT_EQ(instcomm_ldpath_add_ldpath_from_rpm_list(files, 1, root.c_str(), 3, 1, 1), 0u);
  EXPECT_EQ(StoredLdpath(root), "solo-1.0");
  EXPECT_EQ(View(root, "/pkg").size(), 2u);
  // A plain file put where a link was stays through the removal.
  fs::remove(root + "/pkg/etc/keep.conf");
  std::ofstream(root + "/pkg/etc/keep.conf") << "mine";
  std::string entry = "solo-1.0";
  char *names[] = {entry.data()};
  ASSERT_EQ(instcomm_ldpath_remove_ldpath_from_rpm_list(names, 1, root.c_str(), 3, 1, 1), 0u);
  EXPECT_EQ(StoredLdpath(root), "");
  EXPECT_TRUE(View(root, "/pkg").empty());
  EXPECT_EQ(inst_test::ReadFile(root + "/pkg/etc/keep.conf"), "mine");
  // Nothing to do for no packages; a missing list is refused.
  EXPECT_EQ(instcomm_ldpath_add_ldpath_from_rpm_list(nullptr, 0, root.c_str(), 3, 1, 1), 0u);
  EXPECT_EQ(instcomm_ldpath_remove_ldpath_from_rpm_list(nullptr, 1, root.c_str(), 3, 1, 1), kInvalid);
  EXPECT_EQ(instcomm_ldpath_update_pkg_symlinks("solo-1.0", nullptr, root.c_str(), 3, 1), kInvalid);
}

// Only the changed package's view paths are visited, and a shadowed file comes
// back when the package in front of it goes.
TEST_F(LdpathChangeTest, RepointingTouchesOnlyTheChangedPackagesLinks) {
  const std::string root = "/tmp/touch";
  std::string why;
  auto P = [](const std::string &e, const std::string &r) { return "/opt/vexil/YKV/packages/" + e + r; };
  const std::string front = inst_test::BuildRpm(
      Spec("front", "1.0", "1", kGroupSmu, 1700000005, {{P("front-1.0", "/lib/x.so"), RpmEntry::kFile, "f"}}), &why);
  const std::string back = inst_test::BuildRpm(
      Spec("back", "1.0", "1", kGroupBase, 1700000000,
           {{P("back-1.0", "/lib/x.so"), RpmEntry::kFile, "b"}, {P("back-1.0", "/bin/b"), RpmEntry::kFile, "b"}}),
      &why);
  ASSERT_FALSE(front.empty() || back.empty()) << why;
  ASSERT_EQ(inst_test::InstallRpms({front, back}, root), "");
  ASSERT_EQ(instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, root.c_str(), 3, 1, 1, nullptr), 0u);
  EXPECT_EQ(fs::read_symlink(root + "/pkg/lib/x.so"), P("front-1.0", "/lib/x.so"));
  struct stat before;
  ASSERT_EQ(lstat((root + "/pkg/bin/b").c_str(), &before), 0);
  // A stray link outside the changed package's view paths is not touched.
  fs::create_symlink("/stray", root + "/pkg/bin/stray");
  std::string entry = "front-1.0";
  char *names[] = {entry.data()};
  ASSERT_EQ(instcomm_ldpath_remove_ldpath_from_rpm_list(names, 1, root.c_str(), 3, 1, 1), 0u);
  EXPECT_EQ(fs::read_symlink(root + "/pkg/lib/x.so"), P("back-1.0", "/lib/x.so"));
  struct stat after;
  ASSERT_EQ(lstat((root + "/pkg/bin/b").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(fs::read_symlink(root + "/pkg/bin/stray"), "/stray");
  // A directory where a link must go stops the walk with EEXIST.
  fs::remove(root + "/pkg/lib/x.so");
  fs::create_directory(root + "/pkg/lib/x.so");
  EXPECT_EQ(instcomm_ldpath_update_pkg_symlinks("back-1.0", "back-1.0", root.c_str(), 3, 1),
            instcomm_status_errno(EEXIST));
}

// The owners kept beside the load-path file count only whole: a file cut
// short (a crash while it was written elsewhere, a full disk) names fewer
// shared view paths than the farm has, and trusting it would drop the link of
// the package behind the removed one.
TEST_F(LdpathChangeTest, KeptOwnersCutShortAreNotUsed) {
  const std::string root = "/tmp/cut";
  std::string why;
  auto P = [](const std::string &e, const std::string &r) { return "/opt/vexil/YKV/packages/" + e + r; };
  const std::string front = inst_test::BuildRpm(
      Spec("front", "1.0", "1", kGroupSmu, 1700000005, {{P("front-1.0", "/lib/x.so"), RpmEntry::kFile, "f"}}), &why);
  const std::string back = inst_test::BuildRpm(
      Spec("back", "1.0", "1", kGroupBase, 1700000000, {{P("back-1.0", "/lib/x.so"), RpmEntry::kFile, "b"}}), &why);
  ASSERT_FALSE(front.empty() || back.empty()) << why;
  ASSERT_EQ(inst_test::InstallRpms({front, back}, root), "");
  ASSERT_EQ(instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, root.c_str(), 3, 1, 1, nullptr), 0u);
  const std::vector<std::string> owners = ViewOwnersFiles(root);
  ASSERT_FALSE(owners.empty());
  const std::string &kept = owners.back();
  const std::string text = inst_test::ReadFile(kept);
  const size_t shared = text.find("shared 1\n");
  ASSERT_NE(shared, std::string::npos) << text;
  std::ofstream(kept, std::ios::trunc) << text.substr(0, shared + 9);
  std::string entry = "front-1.0";
  char *names[] = {entry.data()};
  ASSERT_EQ(instcomm_ldpath_remove_ldpath_from_rpm_list(names, 1, root.c_str(), 3, 1, 1), 0u);
  EXPECT_EQ(fs::read_symlink(root + "/pkg/lib/x.so"), P("back-1.0", "/lib/x.so"));
}

// A shared view path whose link is not its first kept owner's says the farm
// was changed without the kept owners: the change reads every package (the
// trace says why), and the link ends where a full read puts it.
TEST_F(LdpathChangeTest, ASharedLinkNotItsFirstOwnersTakesTheFullRead) {
  const std::string root = "/tmp/shared";
  std::string why;
  auto P = [](const std::string &e, const std::string &r) { return "/opt/vexil/YKV/packages/" + e + r; };
  const std::string front = inst_test::BuildRpm(
      Spec("front", "1.0", "1", kGroupSmu, 1700000005, {{P("front-1.0", "/lib/x.so"), RpmEntry::kFile, "f"}}), &why);
  const std::string back = inst_test::BuildRpm(
      Spec("back", "1.0", "1", kGroupBase, 1700000000, {{P("back-1.0", "/lib/x.so"), RpmEntry::kFile, "b"}}), &why);
  const std::string late = inst_test::BuildRpm(
      Spec("late", "1.0", "1", kGroupBase, 1700000000, {{P("late-1.0", "/lib/x.so"), RpmEntry::kFile, "l"}}), &why);
  ASSERT_FALSE(front.empty() || back.empty() || late.empty()) << why;
  ASSERT_EQ(inst_test::InstallRpms({front, back, late}, root), "");
  char *two[] = {const_cast<char *>("front-1.0"), const_cast<char *>("back-1.0")};
  ASSERT_EQ(instcomm_ldpath_write_local_ldpath("front-1.0:back-1.0", root.c_str(), 3, nullptr), 0u);
  ASSERT_EQ(instcomm_ldpath_update_symlinks_from_rpm_list(two, 2, root.c_str(), 3, 1, nullptr), 0u);
  const std::string link = root + "/pkg/lib/x.so";
  ASSERT_EQ(fs::read_symlink(link), P("front-1.0", "/lib/x.so"));
  // By hand, to the second owner's file: a target the kept owners know.
  fs::remove(link);
  fs::create_symlink(P("back-1.0", "/lib/x.so"), link);
  instcomm_ldpath_set_debug_verbosity_level(3);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(instcomm_ldpath_update_pkg_symlinks("late-1.0", "front-1.0:back-1.0:late-1.0", root.c_str(), 3, 1), 0u);
  const std::string trace = ::testing::internal::GetCapturedStderr();
  instcomm_ldpath_set_debug_verbosity_level(0);
  EXPECT_THAT(trace, HasSubstr("Kept view owners not used: the farm is not what they say"));
  EXPECT_EQ(fs::read_symlink(link), P("front-1.0", "/lib/x.so"));
}

// rpm's install time counts seconds: a package erased and installed again
// from another build within one second keeps it. The kept owners must still
// see another installation (here the second install is put into that second
// by giving the kept file the new install time, tagged as this system tags
// it), or the change trusts the old build's files: the removed package's link
// would go to a file the new build no longer has.
TEST_F(LdpathChangeTest, APackageInstalledAgainWithinOneSecondTakesTheFullRead) {
  const std::string root = "/tmp/again";
  std::string why;
  auto P = [](const std::string &e, const std::string &r) { return "/opt/vexil/YKV/packages/" + e + r; };
  const std::string front = inst_test::BuildRpm(
      Spec("front", "1.0", "1", kGroupSmu, 1700000005, {{P("front-1.0", "/lib/x.so"), RpmEntry::kFile, "f"}}), &why);
  const std::string back = inst_test::BuildRpm(
      Spec("back", "1.0", "1", kGroupBase, 1700000000, {{P("back-1.0", "/lib/x.so"), RpmEntry::kFile, "b"}}), &why);
  const std::string rebuilt = inst_test::BuildRpm(
      Spec("back", "1.0", "1", kGroupBase, 1700000000, {{P("back-1.0", "/lib/y.so"), RpmEntry::kFile, "y"}}), &why);
  ASSERT_FALSE(front.empty() || back.empty() || rebuilt.empty()) << why;
  ASSERT_EQ(inst_test::InstallRpms({front, back}, root), "");
  ASSERT_EQ(instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, root.c_str(), 3, 1, 1, nullptr), 0u);
  const std::string link = root + "/pkg/lib/x.so";
  ASSERT_EQ(fs::read_symlink(link), P("front-1.0", "/lib/x.so"));
  auto installed_at = [&] {
    std::string out;
    EXPECT_EQ(inst_test::ShellOut("rpm -q --root " + root + " --qf '%{INSTALLTIME}' back", out), 0) << out;
    return out;
  };
  const std::string first = installed_at();
  std::string out;
  ASSERT_EQ(inst_test::ShellOut("rpm -e --nodeps --noscripts --root " + root + " back 2>&1", out), 0) << out;
  ASSERT_EQ(inst_test::InstallRpms({rebuilt}, root), "");
  const std::string second = installed_at();
  const std::vector<std::string> owners = ViewOwnersFiles(root);
  ASSERT_FALSE(owners.empty());
  const std::string &kept = owners.back();
  std::string text = OwnersBodyOf(inst_test::ReadFile(kept));
  const size_t entry = text.find("\nentry back-1.0 ");
  const size_t at = entry == std::string::npos ? entry : text.find(first, entry);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, first.size(), second);
  ASSERT_NO_FATAL_FAILURE(WriteTaggedOwners(kept, text));
  instcomm_ldpath_set_debug_verbosity_level(3);
  ::testing::internal::CaptureStderr();
  char *names[] = {const_cast<char *>("front-1.0")};
  ASSERT_EQ(instcomm_ldpath_remove_ldpath_from_rpm_list(names, 1, root.c_str(), 3, 1, 1), 0u);
  const std::string trace = ::testing::internal::GetCapturedStderr();
  instcomm_ldpath_set_debug_verbosity_level(0);
  EXPECT_THAT(trace, HasSubstr("Kept view owners not used: a package that stays was reinstalled"));
  EXPECT_FALSE(fs::is_symlink(link)) << fs::read_symlink(link);
}

// In the new format a package may ship one view path's file under all/ and
// under its card type's folder, or as an instance file: it holds that view
// path once, by the file a full read links. The kept owners stay usable on
// such a farm (a change reads only the changed package), and a kept file
// whose tag is not this system's is not taken: either way the view is a
// fresh apply's. The kept owners' use shows in rpm's runs: with them the
// packages that stay are not read.
TEST_F(LdpathChangeTest, CardVariantsKeepTheKeptOwnersAndAWrongTagDoesNot) {
  g_inst_pkg_fmt_info.new_fmt = 1;
  instcomm_set_install_view_root("/opt/view1");
  std::ofstream("/root/card_instances.txt") << "inst 0,1\n";
  auto P = [](const std::string &e, const std::string &r) { return "/opt/vexil/YKV/packages/" + e + "-1.0-1" + r; };
  auto build = [](const std::string &n, long buildtime, std::vector<RpmEntry> files) {
    std::string why;
    const std::string f = inst_test::BuildRpm(Spec(n, "1.0", "1", NewGroup("BASE"), buildtime, files), &why);
    EXPECT_FALSE(f.empty()) << why;
    return f;
  };
  const std::string v = build("v", 1700000001,
                              {{P("v", "/all/bin/v"), RpmEntry::kFile, "v all"},
                               {P("v", "/rp/bin/v"), RpmEntry::kFile, "v rp"},
                               {P("v", "/all/lib/x.so"), RpmEntry::kFile, "v all"},
                               {P("v", "/all/instances/1/lib/x.so"), RpmEntry::kFile, "v inst"},
                               {P("v", "/rp/instances/0/etc/v.conf"), RpmEntry::kFile, "v inst"},
                               {P("v", "/all/etc/v.conf"), RpmEntry::kFile, "v all"}});
  const std::string w = build("w", 1700000002,
                              {{P("w", "/all/lib/x.so"), RpmEntry::kFile, "w"},
                               {P("w", "/rp/lib/x.so"), RpmEntry::kFile, "w rp"},
                               {P("w", "/all/bin/w"), RpmEntry::kFile, "w"}});
  const std::string z = build("z", 1700000003,
                              {{P("z", "/all/lib/x.so"), RpmEntry::kFile, "z"},
                               {P("z", "/rp/bin/z"), RpmEntry::kFile, "z rp"},
                               {P("z", "/all/bin/z"), RpmEntry::kFile, "z"},
                               {P("z", "/all/bin/v"), RpmEntry::kFile, "z"}});
  ASSERT_FALSE(v.empty() || w.empty() || z.empty());
  ASSERT_EQ(inst_test::InstallRpms({v, w}), "");
  ASSERT_EQ(instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, nullptr, 3, 1, 1, nullptr), 0u);
  ASSERT_EQ(inst_test::InstallRpms({z}), "");
  // The view a full read gives for the stored load path.
  auto fresh = [] {
    inst_test::Shell("rm -rf /opt/view2");
    instcomm_set_install_view_root("/opt/view2");
    const std::string stored = StoredLdpath("");
    EXPECT_EQ(instcomm_ldpath_update_symlinks_from_ldpath_str(stored.c_str(), nullptr, 3, 1, nullptr), 0u);
    instcomm_set_install_view_root("/opt/view1");
    return View("", "/opt/view2");
  };
  auto traced = [](const std::function<uint64_t()> &call) {
    instcomm_ldpath_set_debug_verbosity_level(3);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call(), 0u);
    const std::string trace = ::testing::internal::GetCapturedStderr();
    instcomm_ldpath_set_debug_verbosity_level(0);
    return trace;
  };

  // The packages that stay are read only by a full read: their file lists
  // are what the kept owners save.
  std::string added, added_runs;
  {
    ProgramCounter counter;
    added = traced([&] {
      char *files[] = {const_cast<char *>(z.c_str())};
      return instcomm_ldpath_add_ldpath_from_rpm_list(files, 1, nullptr, 3, 1, 1);
    });
    added_runs = counter.Args();
    EXPECT_EQ(counter.FileListsNaming("v-1.0-1"), 0) << added_runs;
    EXPECT_EQ(counter.FileListsNaming("w-1.0-1"), 0) << added_runs;
    EXPECT_EQ(counter.FileListsOfAll(), 0) << added_runs;
    EXPECT_EQ(counter.FileListsNaming("z-1.0-1"), 1) << added_runs;
  }
  EXPECT_THAT(added, HasSubstr("Kept view owners used"));
  EXPECT_THAT(added, ::testing::Not(HasSubstr("Kept view owners not used")));
  EXPECT_EQ(View("", "/opt/view1"), fresh());
  EXPECT_EQ(fs::read_symlink("/opt/view1/bin/v"), P("v", "/all/bin/v"));

  // The genuine file with one digit of its tag changed.
  const std::vector<std::string> owners = ViewOwnersFiles("");
  ASSERT_FALSE(owners.empty());
  std::string text = inst_test::ReadFile(owners.front());
  const size_t tag = text.rfind("\ntag ");
  ASSERT_NE(tag, std::string::npos) << text;
  text[tag + 6] = text[tag + 6] == '0' ? '1' : '0';
  std::ofstream(owners.front(), std::ios::binary | std::ios::trunc) << text;
  std::string removed;
  {
    ProgramCounter counter;
    removed = traced([&] {
      std::string entry = "v-1.0-1";
      char *names[] = {entry.data()};
      return instcomm_ldpath_remove_ldpath_from_rpm_list(names, 1, nullptr, 3, 1, 1);
    });
    // The full read: the files of the packages that stay are read.
    const int stays = counter.FileListsNaming("w-1.0-1") + counter.FileListsOfAll();
    EXPECT_EQ(stays, 1) << counter.Args();
    EXPECT_EQ(counter.FileListsNaming("z-1.0-1") + counter.FileListsOfAll(), 1) << counter.Args();
  }
  EXPECT_THAT(removed, HasSubstr("its tag does not match"));
  EXPECT_THAT(removed, ::testing::Not(HasSubstr("Kept view owners used")));
  EXPECT_EQ(View("", "/opt/view1"), fresh());
  unlink("/root/card_instances.txt");
}

}  // namespace
}  // namespace ldpath_test
