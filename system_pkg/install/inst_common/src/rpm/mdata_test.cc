// The package metadata record, its cache and its queries, against real
// packages built with rpmbuild and the query wrapper that serves custom tags.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "instcomm_ldpath.h"
#include "instcomm_rpm.h"
#include "rpm/rpm_shared.h"
#include "instcomm_status.h"
#include "rpm/installed_facts.h"
#include "rpm/listing_mark.h"
#include "rpm/mdata_cache.h"
#include "rpm/mdata_parse.h"
#include "rpm/rpm_test_support.h"

// In the test helpers' namespace, so they need no qualifier.
namespace inst_test {
namespace {

constexpr const char kRecord[] = "/tmp/wrapper.record";

class MdataTest : public inst_test::RpmLayerTest {
 protected:
  void SetUp() override {
    inst_test::RpmLayerTest::SetUp();
    instcomm_rpm_cleanup_rpm_mdata_list();
    setenv("RPM_QUERY_WRAPPER_RECORD", kRecord, 1);
    g_inst_pkg_fmt_info = inst_pkg_fmt_info{};
    g_inst_pkg_fmt_info.new_fmt = 1;
  }
  void TearDown() override {
    instcomm_rpm_cleanup_rpm_mdata_list();
    unsetenv("RPM_QUERY_WRAPPER_RECORD");
    g_inst_pkg_fmt_info = inst_pkg_fmt_info{};
  }
};

// Runs of the query wrapper so far.
int WrapperRuns() {
  std::ifstream in(kRecord);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

std::string Out(const std::string &cmd) {
  std::string out;
  EXPECT_EQ(inst_test::ShellOut(cmd, out), 0) << cmd;
  return out;
}

// What "rpm -qp --qf" prints for a tag through the wrapper.
std::string Tag(const std::string &file, const std::string &tag) {
  return Out(std::string(inst_test::kToolDir) + "rpm_query_wrapper -qp --qf '%{" + tag + "}' " + file);
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    nl = nl == std::string::npos ? text.size() : nl + 1;
    out.push_back(text.substr(pos, nl - pos));
    pos = nl;
  }
  return out;
}

std::vector<std::string> List(const rpm_mdata_str_list &l) {
  return std::vector<std::string>(l.list, l.list + l.count);
}

RpmSpec FullSpec(const std::string &name) {
  RpmSpec s;
  s.name = name;
  s.version = "7.4.1";
  s.release = "r741";
  s.arch = "x86_64";
  s.summary = "tools; with a semicolon";
  s.group = inst_test::NewFormatGroup("rovozaza", {{"Suppcards", "rp"},
                                                   {"Vmtype", "YKV"},
                                                   {"Packagetype", "SMU"},
                                                   {"Packagepresence", "OPTIONAL"},
                                                   {"Restarttype", "reboot"},
                                                   {"Installmethod", "parallel"},
                                                   {"Parentversion", "7.4.0"},
                                                   {"Pipd", ""},
                                                   {"Vexilhw", "lunder"},
                                                   {"YKVVersion", "7.4.1.23I"},
                                                   {"Cardtype", "rp"}});
  s.requirements = {"rovozaza-base >= 7.4.0", "libplain", "okmykv-core"};
  s.provides = {"okmykv-feature = 2.0", "plaincap"};
  s.conflicts = {"oldthing < 1.0", "otherthing"};
  s.obsoletes = {"rovozaza-legacy < 7.0", "unrelated"};
  s.buildtime = 4102444800;  // beyond 32 bits' signed range
  return s;
}

TEST_F(MdataTest, EveryFieldAsRpmPrintsIt) {
  const std::string file = inst_test::BuildRpm(FullSpec("mdata-full"));
  ASSERT_FALSE(file.empty());
  rpm_mdata *md = nullptr;
  ASSERT_EQ(search_in_list(file.c_str(), 0, &md, nullptr), 0u);
  ASSERT_NE(md, nullptr);
  const struct {
    const char *tag;
    const char *value;
  } fields[] = {{"SUPPCARDS", md->suppcards},
                {"PREFIXES", md->prefixes},
                {"NAME", md->name},
                {"VERSION", md->version},
                {"RELEASE", md->release},
                {"VMTYPE", md->os},
                {"PACKAGETYPE", md->package_type},
                {"PACKAGEPRESENCE", md->package_presence},
                {"RESTARTTYPE", md->restart_type},
                {"INSTALLMETHOD", md->install_method},
                {"PARENTVERSION", md->parent_version},
                {"PIPD", md->pipd},
                {"VEXILHW", md->platform},
                {"ARCH", md->arch},
                {"YKVRELEASE", md->tp_release},
                {"BUILDHOST", md->build_host},
                {"PACKAGER", md->build_user},
                {"CARDTYPE", md->card_type},
                {"LICENSE", md->license},
                {"VENDOR", md->vendor},
                {"SUMMARY", md->summary},
                {"DESCRIPTION", md->description}};
  for (const auto &f : fields) EXPECT_EQ(f.value, Tag(file, f.tag)) << f.tag;
  // Spot checks that the comparison above is not of two empty texts.
  EXPECT_STREQ(md->package_type, "SMU");
  EXPECT_STREQ(md->pipd, "");  // an empty value does not stop the fields after it
  EXPECT_STREQ(md->platform, "lunder");
  EXPECT_STREQ(md->summary, "tools; with a semicolon");
  EXPECT_STREQ(md->description, "tools; with a semicolon");
  EXPECT_EQ(md->buildtime, 4102444800u);

  EXPECT_EQ(List(md->prerequisites_all), Lines(Out("rpm -qpR " + file)));
  EXPECT_EQ(List(md->prerequisites), (std::vector<std::string>{"okmykv-core\n", "rovozaza-base >= 7.4.0\n"}));
  EXPECT_EQ(List(md->supercedes_all), Lines(Out("rpm -qp --obsoletes " + file)));
  EXPECT_EQ(List(md->supercedes), (std::vector<std::string>{"rovozaza-legacy < 7.0\n"}));

  const std::vector<std::string> provides = Lines(Out("rpm -qp --provides " + file));
  ASSERT_EQ(md->provides_count, provides.size());
  for (uint32_t i = 0; i < md->provides_count; ++i) {
    std::string line = std::string(md->provides[i].name);
    if (md->provides[i].relop[0] != '\0')
      line += std::string(" ") + md->provides[i].relop + " " + md->provides[i].version;
    EXPECT_EQ(line + "\n", provides[i]);
  }
  const std::vector<std::string> conflicts = Lines(Out("rpm -qp --conflicts " + file));
  ASSERT_EQ(md->conflicts_count, conflicts.size());
  const std::string base = file.substr(file.rfind('/') + 1);
  for (uint32_t i = 0; i < md->conflicts_count; ++i) {
    EXPECT_EQ(std::string(md->conflicts[i].name) + "\n", conflicts[i]);
    EXPECT_EQ(md->conflicts[i].package, base);
  }
}

TEST_F(MdataTest, OneQueryPerPackageThenTheCache) {
  const std::string file = inst_test::BuildRpm(FullSpec("mdata-once"));
  ASSERT_FALSE(file.empty());
  const std::string dir = file.substr(0, file.rfind('/'));
  const std::string base = file.substr(dir.size() + 1);
  const std::string stem = base.substr(0, base.size() - 4);  // without ".rpm"
  rpm_mdata *first = nullptr;
  ASSERT_EQ(search_in_list(file.c_str(), 0, &first, nullptr), 0u);
  EXPECT_EQ(WrapperRuns(), 1);
  // The same package by path, by file name and by name with its architecture:
  // one cache entry, no further query.
  for (const std::string &arg : {file, base, stem}) {
    rpm_mdata *again = nullptr;
    EXPECT_EQ(search_in_list(arg.c_str(), 1, &again, nullptr), 0u) << arg;
    EXPECT_EQ(again, first) << arg;
  }
  char *value = nullptr;
  EXPECT_EQ(get_rpm_field(file.c_str(), "packagepresence", 0, &value, nullptr), 0u);
  EXPECT_STREQ(value, "OPTIONAL");
  free(value);
  EXPECT_EQ(get_rpm_field(file.c_str(), "PACKAGETYPE", 0, &value, nullptr), 22u);
  EXPECT_EQ(get_rpm_field(file.c_str(), nullptr, 0, &value, nullptr), kInvalid);
  EXPECT_EQ(WrapperRuns(), 1);
  uint8_t smu = 0;
  EXPECT_EQ(instcomm_is_smu_package(nullptr, file.c_str(), &smu, 0), 0u);
  EXPECT_EQ(smu, 1);
  EXPECT_EQ(WrapperRuns(), 1);

  // A package that cannot be queried: no record, nothing cached.
  rpm_mdata *none = reinterpret_cast<rpm_mdata *>(1);
  EXPECT_EQ(search_in_list("/tmp/missing-1.0-1.x86_64.rpm", 0, &none, nullptr), kInvalid);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(get_rpm_field("/tmp/missing-1.0-1.x86_64.rpm", "name", 0, &value, nullptr), 5u);
  EXPECT_EQ(instcomm_is_smu_package(nullptr, "/tmp/missing-1.0-1.x86_64.rpm", &smu, 0), 5u);
  EXPECT_EQ(smu, 0);
  EXPECT_EQ(search_in_list(nullptr, 0, &none, nullptr), kInvalid);
  EXPECT_EQ(search_in_list(file.c_str(), 0, nullptr, nullptr), kInvalid);
  // rpm's complaint went to the log, and no work file stayed behind.
  EXPECT_THAT(inst_test::InstallLog(), testing::HasSubstr("RPMWARNING: rpm: "));
  EXPECT_NE(inst_test::Shell("ls -d /tmp/rpm_query.* 2>/dev/null | grep -q ."), 0);
}

TEST_F(MdataTest, InstalledPackagesAndRoots) {
  const std::string file = inst_test::BuildRpm(FullSpec("mdata-inst"));
  ASSERT_EQ(inst_test::InstallRpms({file}), "");
  // Under a root the package is queried inside it, with the root's own wrapper
  // (here one that serves every custom tag as absent: "(none)").
  const std::string root = "/tmp/root-a";
  ASSERT_EQ(inst_test::MakeChrootRpm(root), "");
  ASSERT_EQ(inst_test::InstallRpms({file}, root), "");
  inst_test::PutRootQueryWrapper(root);
  rpm_mdata *in_root = nullptr;
  ASSERT_EQ(search_in_list("mdata-inst", 1, &in_root, root.c_str()), 0u) << inst_test::InstallLog();
  EXPECT_STREQ(in_root->name, "mdata-inst");
  EXPECT_STREQ(in_root->os, "(none)");
  EXPECT_THAT(inst_test::InstallLog(), testing::HasSubstr("INFO: Using V2 rpm_query_wrapper"));
  // A lookup without a root takes the newest node of the key, whatever its root.
  rpm_mdata *any = nullptr;
  ASSERT_EQ(search_in_list("mdata-inst", 1, &any, nullptr), 0u);
  EXPECT_EQ(any, in_root);
  EXPECT_EQ(WrapperRuns(), 0);  // the root's wrapper records nothing

  // The local installed package, once the cache is empty.
  instcomm_rpm_cleanup_rpm_mdata_list();
  rpm_mdata *md = nullptr;
  ASSERT_EQ(search_in_list("mdata-inst", 1, &md, nullptr), 0u);
  EXPECT_STREQ(md->version, "7.4.1");
  EXPECT_STREQ(md->os, "YKV");
  EXPECT_EQ(WrapperRuns(), 1);
  // A node without a root answers a lookup under any root.
  rpm_mdata *under = nullptr;
  ASSERT_EQ(search_in_list("mdata-inst", 1, &under, root.c_str()), 0u);
  EXPECT_EQ(under, md);
}

// An installed package under a root is asked for through the wrapper copied
// into the root, run there by chroot; the root is one word, and one that
// begins with '-' is never read as chroot's option.
TEST_F(MdataTest, TheQueryUnderARootTakesTheRootAsOneWord) {
  const std::string words =
      " root/rpm_query_wrapper -q --queryformat '" + inst::rpm::MdataQueryFormat() + "' -- mdata-none\n";
  const struct {
    const char *root;
    std::string chroot;
  } cases[] = {{"/tmp/no such root", "chroot '/tmp/no such root'"}, {"-r x", "chroot './-r x'"}};
  ASSERT_EQ(chdir("/tmp"), 0);
  for (const auto &c : cases) {
    truncate(instcomm::install_log::CurrentName().c_str(), 0);
    rpm_mdata *md = nullptr;
    EXPECT_NE(search_in_list("mdata-none", 1, &md, c.root), 0u) << c.root;
    EXPECT_THAT(inst_test::InstallLog(), testing::HasSubstr(c.chroot + words)) << c.root;
  }
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(MdataTest, ConcurrentLookupsAgree) {
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) files.push_back(inst_test::BuildRpm(FullSpec("mdata-thr" + std::to_string(i))));
  std::vector<std::vector<rpm_mdata *>> seen(8, std::vector<rpm_mdata *>(files.size()));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (size_t k = 0; k < files.size(); ++k) {
        const size_t i = (k + static_cast<size_t>(t)) % files.size();
        if (search_in_list(files[i].c_str(), 0, &seen[t][i], nullptr) != 0) ++failures;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 1; t < 8; ++t) EXPECT_EQ(seen[t], seen[0]);
  for (size_t i = 0; i < files.size(); ++i) EXPECT_STREQ(seen[0][i]->name, ("mdata-thr" + std::to_string(i)).c_str());
  EXPECT_EQ(WrapperRuns(), 4);
}

// rpm runs without the cache's lock: while one thread's query runs, another
// thread's lookup of a cached package is answered. The query's rpm waits at a
// gate (an rpm first in PATH that waits for the test), so the lookup falls
// inside it; with the lock held it would give up after its wait.
TEST_F(MdataTest, ALookupIsAnsweredWhileAnotherQueryRuns) {
  const std::string cached = inst_test::BuildRpm(FullSpec("mdata-cached"));
  const std::string held = inst_test::BuildRpm(FullSpec("mdata-held"));
  ASSERT_FALSE(cached.empty() || held.empty());
  rpm_mdata *first = nullptr;
  ASSERT_EQ(search_in_list(cached.c_str(), 0, &first, nullptr), 0u);

  const std::string gate = "/tmp/mdata-gate";
  ASSERT_EQ(inst_test::Shell("rm -rf " + gate + " && mkdir -p " + gate + "/bin && mkfifo " + gate + "/started " + gate +
                             "/go"),
            0);
  std::ofstream(gate + "/bin/rpm") << "#!/bin/sh\necho >" << gate << "/started\nread _ <" << gate
                                   << "/go\nexec /usr/bin/rpm \"$@\"\n";
  ASSERT_EQ(chmod((gate + "/bin/rpm").c_str(), 0755), 0);
  const std::string path = getenv("PATH");
  setenv("PATH", (gate + "/bin:" + path).c_str(), 1);
  inst::rpm::testing::SetCacheLockWait(std::chrono::milliseconds(300));
  const int started = open((gate + "/started").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(started, 0);
  rpm_mdata *slow = nullptr;
  uint64_t slow_st = 1;
  std::thread query([&] { slow_st = search_in_list(held.c_str(), 0, &slow, nullptr); });
  struct pollfd in_rpm = {started, POLLIN, 0};
  const bool at_gate = poll(&in_rpm, 1, 60'000) == 1;
  rpm_mdata *again = nullptr;
  const uint64_t st = search_in_list(cached.c_str(), 0, &again, nullptr);
  if (at_gate) {
    const int go = open((gate + "/go").c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(write(go, "\n", 1), 1);
    close(go);
  }
  query.join();
  close(started);
  setenv("PATH", path.c_str(), 1);
  inst::rpm::testing::SetCacheLockWait(std::chrono::seconds(100));
  ASSERT_TRUE(at_gate);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(again, first);
  ASSERT_EQ(slow_st, 0u);
  EXPECT_STREQ(slow->name, "mdata-held");
}

// The listing answers a label with what the package's metadata record holds,
// and answers nothing where rpm -q would print several packages or none, or
// where the record would be refused.
TEST_F(MdataTest, TheListingAnswersAsTheRecordsDo) {
  auto spec = [](const std::string &name, const std::string &version, const std::string &type,
                 const std::string &presence, uint64_t buildtime) {
    RpmSpec s = FullSpec(name);
    s.version = version;
    s.group = inst_test::NewFormatGroup("rovozaza", {{"Packagetype", type}, {"Packagepresence", presence}});
    s.buildtime = buildtime;
    return s;
  };
  const std::vector<std::string> files = {
      inst_test::BuildRpm(spec("facts-smu", "3.0", "SMU", "OPTIONAL", 4102444800)),
      inst_test::BuildRpm(spec("facts-two", "1.0", "BASE", "MANDATORY", 1700000000)),
      inst_test::BuildRpm(spec("facts-two", "2.0", "BASE", "MANDATORY", 1800000000)),
      inst_test::BuildRpm(spec("facts-long", "1.0", std::string(70, 'T'), "MANDATORY", 1700000000))};
  ASSERT_EQ(std::count(files.begin(), files.end(), ""), 0);
  ASSERT_EQ(inst_test::InstallRpms(files), "");
  const int runs_before = WrapperRuns();
  morvane_private_rpm_facts *facts = morvane_private_rpm_list_facts(nullptr);
  ASSERT_NE(facts, nullptr) << inst_test::InstallLog();
  EXPECT_EQ(WrapperRuns(), runs_before + 1);
  for (const char *label :
       {"facts-smu", "facts-smu-3.0", "facts-smu-3.0-r741", "facts-two-1.0", "facts-two-2.0-r741"}) {
    SCOPED_TRACE(label);
    morvane_private_rpm_fact f{};
    ASSERT_EQ(morvane_private_rpm_find_fact(facts, label, &f), 1);
    rpm_mdata *md = nullptr;
    ASSERT_EQ(search_in_list(label, 1, &md, nullptr), 0u);
    EXPECT_STREQ(f.version, md->version);
    EXPECT_STREQ(f.release, md->release);
    EXPECT_STREQ(f.package_type, md->package_type);
    EXPECT_STREQ(f.package_presence, md->package_presence);
    EXPECT_EQ(f.buildtime, md->buildtime);
  }
  morvane_private_rpm_fact f{};
  ASSERT_EQ(morvane_private_rpm_find_fact(facts, "facts-smu-3.0-r741", &f), 1);
  EXPECT_STREQ(f.package_type, "SMU");
  EXPECT_EQ(f.buildtime, 4102444800u);
  // Two installed versions: rpm -q prints both.
  EXPECT_EQ(morvane_private_rpm_find_fact(facts, "facts-two", &f), 0);
  EXPECT_EQ(morvane_private_rpm_find_fact(facts, "facts-none", &f), 0);
  // A package type longer than the record's field: the record is refused.
  EXPECT_EQ(morvane_private_rpm_find_fact(facts, "facts-long-1.0-r741", &f), 0);
  rpm_mdata *refused = nullptr;
  EXPECT_NE(search_in_list("facts-long-1.0-r741", 1, &refused, nullptr), 0u);
  morvane_private_rpm_free_facts(facts);

  // Under a root, the root's wrapper answers (this one serves no custom tag).
  const std::string root = "/tmp/root-facts";
  ASSERT_EQ(inst_test::MakeChrootRpm(root), "");
  ASSERT_EQ(inst_test::InstallRpms({files[0]}, root), "");
  inst_test::PutRootQueryWrapper(root);
  facts = morvane_private_rpm_list_facts(root.c_str());
  ASSERT_NE(facts, nullptr) << inst_test::InstallLog();
  ASSERT_EQ(morvane_private_rpm_find_fact(facts, "facts-smu", &f), 1);
  EXPECT_STREQ(f.package_type, "(none)");
  EXPECT_EQ(morvane_private_rpm_find_fact(facts, "facts-two-1.0", &f), 0);
  morvane_private_rpm_free_facts(facts);
  // No listing: nothing to answer from.
  EXPECT_EQ(morvane_private_rpm_list_facts("/tmp/no such root"), nullptr);
  EXPECT_EQ(morvane_private_rpm_find_fact(nullptr, "facts-smu", &f), 0);
}

// A package whose NAME holds the listing's separators (BEL, VT, a line feed)
// and whole records after them adds no package of its own: the listing that
// would show one is not used, and the load path asks rpm for each label, which
// finds the package rpm has.
TEST_F(MdataTest, ANameCannotForgeAListedPackage) {
  auto spec = [](const std::string &name, const std::string &type, const std::string &presence, uint64_t buildtime) {
    RpmSpec s;
    s.name = name;
    s.version = "1.0";
    s.release = "r1";
    s.group = inst_test::NewFormatGroup("rovozaza", {{"Packagetype", type}, {"Packagepresence", presence}});
    s.buildtime = buildtime;
    return s;
  };
  // What rpm has for v-1.0-r1.
  const std::string real = inst_test::BuildRpm(spec("v", "BASE", "OPTIONAL", 1700000000));
  ASSERT_NE(real, "");
  ASSERT_EQ(inst_test::InstallRpms({real}), "");
  auto answer_for_v = [](morvane_private_rpm_facts *facts) {
    morvane_private_rpm_fact f{};
    if (morvane_private_rpm_find_fact(facts, "v-1.0-r1", &f) == 0) return std::string("none");
    return std::to_string(f.buildtime) + " " + f.package_type + " " + f.package_presence;
  };
  morvane_private_rpm_facts *facts = morvane_private_rpm_list_facts(nullptr);
  ASSERT_NE(facts, nullptr) << inst_test::InstallLog();
  EXPECT_EQ(answer_for_v(facts), "1700000000 BASE OPTIONAL");
  morvane_private_rpm_free_facts(facts);

  // Each name closes its own record and adds one for v-1.0-r1 (named so, or
  // v with version "1.0-r1"), then opens one that the header's own fields
  // close.
  const std::string tail = "\v1\v1\v1\vBASE\vOPTIONAL\n";
  const std::string forgers[] = {
      "f" + tail + "\av-1.0-r1\v9\v9\v4102444800\vSMU\vMANDATORY\n\ag",
      "f" + tail + "\av\v1.0-r1\v9\v4102444800\vSMU\vMANDATORY\n\ag",
      // Without a line feed: a record begins wherever a BEL stands.
      "f\v1\v1\v1\vBASE\vOPTIONAL\av-1.0-r1\v9\v9\v4102444800\vSMU\vMANDATORY\ag",
  };
  for (size_t i = 0; i < std::size(forgers); ++i) {
    SCOPED_TRACE(i);
    std::string why;
    const std::string forger = inst_test::BuildRpmNamed(
        spec("forger" + std::to_string(i), "PACKAGE", "OPTIONAL", 1700000000), forgers[i], &why);
    ASSERT_NE(forger, "") << why;
    ASSERT_EQ(inst_test::InstallRpms({forger}), "");
    instcomm_rpm_cleanup_rpm_mdata_list();
    facts = morvane_private_rpm_list_facts(nullptr);
    const std::string answer = facts != nullptr ? answer_for_v(facts) : "no listing";
    morvane_private_rpm_free_facts(facts);
    EXPECT_EQ(answer, "no listing");
    EXPECT_THAT(inst_test::InstallLog(),
                testing::HasSubstr("RPMERROR: morvane_private_rpm_list_facts Failed to parse"));

    // The load path keeps v-1.0-r1 as rpm has it: no SMU, its own build time.
    ExpectReplacedAsRpmHasIt();
    ASSERT_EQ(inst_test::Shell("rpm -e --nodeps " + inst_test::ShQuote(forgers[i])), 0);
  }
}

TEST_F(MdataTest, ALookupThatCannotHaveTheCacheGivesUp) {
  inst::rpm::testing::SetCacheLockWait(std::chrono::milliseconds(300));
  std::atomic<bool> held{false}, done{false};
  std::thread holder([&] {
    pthread_mutex_lock(&gl_mdata_info.lock);  // as a long query of another thread would
    held = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pthread_mutex_unlock(&gl_mdata_info.lock);
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  rpm_mdata *md = nullptr;
  EXPECT_EQ(search_in_list("anything.rpm", 0, &md, nullptr), instcomm_status_errno(ETIMEDOUT));
  EXPECT_EQ(WrapperRuns(), 0);
  done = true;
  holder.join();
  inst::rpm::testing::SetCacheLockWait(std::chrono::seconds(100));
}

// A package path that is a FIFO (nothing ever writes to it) would hold rpm,
// and the cache lock with it. It is refused at once without the lock: while
// another thread holds the lock the lookup still answers, and no rpm runs.
TEST_F(MdataTest, AFifoAsPackageFileFailsAtOnceWithoutTheCacheLock) {
  const std::string good = inst_test::BuildRpm(FullSpec("mdata-beside-fifo"));
  ASSERT_FALSE(good.empty());
  const std::string fifo = "/tmp/mdata-fifo-1.0-1.x86_64.rpm";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  inst::rpm::testing::SetCacheLockWait(std::chrono::milliseconds(300));
  std::atomic<bool> held{false}, done{false};
  std::thread holder([&] {
    pthread_mutex_lock(&gl_mdata_info.lock);
    held = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pthread_mutex_unlock(&gl_mdata_info.lock);
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  rpm_mdata *md = reinterpret_cast<rpm_mdata *>(8);
  const uint64_t st = search_in_list(fifo.c_str(), 0, &md, nullptr);
  inst_test::Args args({fifo, good});
  rpm_mdata **out = reinterpret_cast<rpm_mdata **>(8);
  const uint64_t list_st = instcomm_rpm_get_rpm_mdata_from_files(args.count(), args.get(), &out, nullptr);
  done = true;
  holder.join();
  inst::rpm::testing::SetCacheLockWait(std::chrono::seconds(100));
  ASSERT_EQ(st, kInvalid);  // not the lock's time-out
  EXPECT_EQ(md, reinterpret_cast<rpm_mdata *>(8));
  ASSERT_EQ(list_st, kInvalid);
  EXPECT_EQ(out, reinterpret_cast<rpm_mdata **>(8));
  EXPECT_THAT(inst_test::InstallLog(),
              testing::HasSubstr("RPMERROR: search_in_list Package file " + fifo + " is not a regular file"));
  // With the lock free the same: refused, and no query ran.
  EXPECT_EQ(search_in_list(fifo.c_str(), 0, &md, nullptr), kInvalid);
  char *value = nullptr;
  EXPECT_EQ(get_rpm_field(fifo.c_str(), "name", 0, &value, nullptr), 5u);
  EXPECT_EQ(WrapperRuns(), 0);
  // Another lookup proceeds.
  ASSERT_EQ(search_in_list(good.c_str(), 0, &md, nullptr), 0u);
  EXPECT_STREQ(md->name, "mdata-beside-fifo");
  // A directory under a root is no package file either.
  ASSERT_EQ(mkdir("/tmp/root-d", 0700), 0);
  ASSERT_EQ(mkdir("/tmp/root-d/p.rpm", 0700), 0);
  EXPECT_EQ(search_in_list("p.rpm", 0, &md, "/tmp/root-d"), kInvalid);
  EXPECT_EQ(WrapperRuns(), 1);
}

TEST_F(MdataTest, CopiesOfPackageFiles) {
  std::vector<std::string> files;
  for (int i = 0; i < 6; ++i) files.push_back(inst_test::BuildRpm(FullSpec("mdata-copy" + std::to_string(i))));
  files.push_back(files[0]);  // the same file twice
  inst_test::Args args(files);
  rpm_mdata **out = nullptr;
  char *err = nullptr;
  ASSERT_EQ(instcomm_rpm_get_rpm_mdata_from_files(args.count(), args.get(), &out, &err), 0u);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(WrapperRuns(), 1);  // one batched query for all of them
  ASSERT_NE(out, nullptr);
  EXPECT_NE(out[0], out[6]);
  EXPECT_STREQ(out[6]->name, "mdata-copy0");
  rpm_mdata *cached = nullptr;
  ASSERT_EQ(search_in_list(files[3].c_str(), 0, &cached, nullptr), 0u);
  EXPECT_STREQ(out[3]->description, cached->description);
  EXPECT_EQ(out[3]->buildtime, cached->buildtime);
  EXPECT_EQ(List(out[3]->prerequisites_all), List(cached->prerequisites_all));
  EXPECT_NE(out[3]->prerequisites_all.list, cached->prerequisites_all.list);
  EXPECT_EQ(out[3]->provides_count, cached->provides_count);
  for (uint32_t i = 0; i < args.count(); ++i) instcomm_rpm_cleanup_package_mdata(&out[i]);
  free(out);
  // The cache keeps its own records.
  EXPECT_STREQ(cached->name, "mdata-copy3");
  EXPECT_EQ(WrapperRuns(), 1);

  // The one-file form.
  rpm_mdata *one = nullptr;
  ASSERT_EQ(instcomm_rpm_get_rpm_mdata_from_file(files[2].c_str(), &one), 0u);
  EXPECT_STREQ(one->name, "mdata-copy2");
  instcomm_rpm_cleanup_package_mdata(&one);
  EXPECT_EQ(one, nullptr);
  instcomm_rpm_cleanup_package_mdata(&one);  // harmless again
}

// Texts shown to people are cut to their fields as they always were; only the
// values the install reads must fit whole.
TEST_F(MdataTest, ALongSummaryIsCutNotRefused) {
  inst_test::RpmSpec spec = FullSpec("mdata-long-summary");
  spec.summary = std::string(300, 's');
  const std::string file = inst_test::BuildRpm(spec);
  ASSERT_FALSE(file.empty());
  rpm_mdata *one = nullptr;
  ASSERT_EQ(instcomm_rpm_get_rpm_mdata_from_file(file.c_str(), &one), 0u);
  EXPECT_EQ(std::string(one->summary), std::string(RPM_MDATA_SUMMARY_SIZE - 1, 's'));
  EXPECT_STREQ(one->name, "mdata-long-summary");
  instcomm_rpm_cleanup_package_mdata(&one);
}

TEST_F(MdataTest, AFailedPathFailsTheList) {
  const std::string good = inst_test::BuildRpm(FullSpec("mdata-good"));
  inst_test::Args args({"/tmp/absent-1.0-1.x86_64.rpm", good});
  rpm_mdata **out = reinterpret_cast<rpm_mdata **>(8);
  char *err = nullptr;
  EXPECT_EQ(instcomm_rpm_get_rpm_mdata_from_files(args.count(), args.get(), &out, &err), kInvalid);
  EXPECT_EQ(out, reinterpret_cast<rpm_mdata **>(8));
  free(err);
  rpm_mdata *one = reinterpret_cast<rpm_mdata *>(8);
  EXPECT_EQ(instcomm_rpm_get_rpm_mdata_from_file("/tmp/absent-1.0-1.x86_64.rpm", &one), kInvalid);
  EXPECT_EQ(one, reinterpret_cast<rpm_mdata *>(8));
  EXPECT_THAT(inst_test::InstallLog(),
              testing::HasSubstr("Failed to get meta-data from RPM /tmp/absent-1.0-1.x86_64.rpm"));
  EXPECT_EQ(instcomm_rpm_get_rpm_mdata_from_files(0, args.get(), &out, &err), 22u);

  // The old package format fails the list for a missing path as well, and
  // fills name, version and the type its GROUP names.
  g_inst_pkg_fmt_info.new_fmt = 0;
  EXPECT_EQ(instcomm_rpm_get_rpm_mdata_from_files(args.count(), args.get(), &out, &err), kInvalid);
  free(err);
  inst_test::RpmSpec old_spec;
  old_spec.name = "mdata-old";
  old_spec.version = "7.3.2";
  old_spec.group = "Tessarin/a/b/c/SMU/OPTIONAL";
  inst_test::Args old_args({good, inst_test::BuildRpm(old_spec)});
  rpm_mdata **old = nullptr;
  ASSERT_EQ(instcomm_rpm_get_rpm_mdata_from_files(old_args.count(), old_args.get(), &old, nullptr), 0u);
  EXPECT_STREQ(old[0]->name, "mdata-good");
  EXPECT_STREQ(old[0]->package_type, "");
  EXPECT_STREQ(old[1]->name, "mdata-old");
  EXPECT_STREQ(old[1]->version, "7.3.2");
  EXPECT_STREQ(old[1]->package_type, "SMU");
  for (int i = 0; i < 2; ++i) instcomm_rpm_cleanup_package_mdata(&old[i]);
  free(old);
}

TEST_F(MdataTest, RecordAllocationAndCleanup) {
  rpm_mdata *md = static_cast<rpm_mdata *>(calloc(1, sizeof(rpm_mdata)));
  ASSERT_EQ(instcomm_alloc_pkg_group_mdata(&md), 0u);
  EXPECT_NE(md->platform, nullptr);
  EXPECT_EQ(md->name, nullptr);
  instcomm_rpm_cleanup_package_mdata(&md);  // only the group subset: freed cleanly
  EXPECT_EQ(md, nullptr);
  EXPECT_EQ(instcomm_alloc_pkg_mdata_all(&md), kInvalid);
  EXPECT_EQ(instcomm_alloc_pkg_mdata_all(nullptr), kInvalid);
  instcomm_rpm_cleanup_package_mdata(nullptr);
}

TEST_F(MdataTest, DebugDumpOnlyWithItsMarker) {
  rpm_mdata *md = static_cast<rpm_mdata *>(calloc(1, sizeof(rpm_mdata)));
  ASSERT_EQ(instcomm_alloc_pkg_mdata_all(&md), 0u);
  testing::internal::CaptureStderr();
  print_package_mdata(md);
  print_package_mdata(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  inst_test::PutMarker("/tmp/debug_rpm_install");
  testing::internal::CaptureStderr();
  print_package_mdata(md);
  print_package_mdata(nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, testing::HasSubstr("RPM DEBUG: provides_count=0\n"));
  EXPECT_THAT(err, testing::Not(testing::HasSubstr("provides[0]")));
  EXPECT_THAT(err, testing::HasSubstr("RPM DEBUG: pkg_mdata is NULL\n"));
  EXPECT_THAT(inst_test::InstallLog(), testing::HasSubstr("print_package_mdata: Package name="));
  instcomm_rpm_cleanup_package_mdata(&md);
}

TEST_F(MdataTest, CacheKeys) {
  char key[RPM_MDATA_KEY_SIZE];
  const struct {
    const char *arg;
    const char *key;
  } cases[] = {{"/pkgs/foo-1.0-r1.x86_64.rpm", "foo-1.0-r1.x86_64.rpm"},
               {"foo-1.0-r1.x86_64", "foo-1.0-r1.x86_64.rpm"},
               {"foo.RPM", "foo.RPM"},
               {"foo", "foo"}};
  for (const auto &c : cases) {
    ASSERT_EQ(add_arch_to_rpm_name(c.arg, key), 0u) << c.arg;
    EXPECT_STREQ(key, c.key);
  }
  ASSERT_EQ(add_arch_to_rpm_name("foo-1.0-r1", key), 0u);
  EXPECT_EQ(std::string(key).rfind("foo-1.0-r1.", 0), 0u);
  EXPECT_EQ(std::string(key).substr(std::string(key).size() - 4), ".rpm");
  const std::string long_name = std::string(494, 'a') + ".x86_64";
  EXPECT_EQ(add_arch_to_rpm_name(long_name.c_str(), key), 12u);
  rpm_mdata *md = nullptr;
  EXPECT_EQ(search_in_list(long_name.c_str(), 1, &md, nullptr), 12u);
  EXPECT_EQ(add_arch_to_rpm_name(nullptr, key), kInvalid);

  // The marker of a card without an architecture counts only as root's file.
  const struct {
    unsigned owner;
    bool bare;
  } markers[] = {{0, true}, {65534, false}};
  for (const auto &m : markers) {
    inst_test::PutMarker("/tmp/inst_ut_stub_arch_suffix", m.owner);
    ASSERT_EQ(add_arch_to_rpm_name("foo-1.0-r1", key), 0u) << m.owner;
    EXPECT_EQ(std::string(key) == "foo-1.0-r1", m.bare) << key;
    unlink("/tmp/inst_ut_stub_arch_suffix");
  }
  EXPECT_THAT(inst_test::InstallLog(), testing::HasSubstr("Failed to get architecture suffix\n"));
}

TEST_F(MdataTest, RequiresFileReader) {
  std::ofstream("/tmp/req") << "okmykv-a >= 1\nplain\nrovozaza-b\n" << std::string(3000, 'x') << "\n";
  rpm_mdata_str_list all{}, kept{};
  ASSERT_EQ(read_prereq_n_obsoletes_outfile(&all, &kept, "/tmp/req"), 0u);
  ASSERT_EQ(all.count, 5u);  // the long line is read in two pieces
  EXPECT_STREQ(all.list[1], "plain\n");
  EXPECT_EQ(std::string(all.list[3]).size(), 2047u);
  ASSERT_EQ(kept.count, 2u);
  EXPECT_STREQ(kept.list[1], "rovozaza-b\n");
  inst_free_string_list(all.count, &all.list);
  inst_free_string_list(kept.count, &kept.list);
  rpm_mdata_str_list none{7, nullptr}, untouched{3, nullptr};
  EXPECT_EQ(read_prereq_n_obsoletes_outfile(&none, &untouched, "/tmp/absent"), 0u);
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(untouched.count, 3u);
  // A FIFO is not waited on: read like a file that cannot be opened.
  ASSERT_EQ(mkfifo("/tmp/req-fifo", 0600), 0);
  EXPECT_EQ(read_prereq_n_obsoletes_outfile(&none, &untouched, "/tmp/req-fifo"), 0u);
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(untouched.count, 3u);
}

// The reader of the query output on texts rpm can print.
TEST(MdataParse, FramedRecords) {
  using inst::rpm::kMdataKeyCount;
  using inst::rpm::kMdataKeys;
  auto record = [](const std::string &buildtime, const std::string &desc) {
    std::string r = "\x1d";
    for (size_t i = 0; i < kMdataKeyCount; ++i) {
      std::string v = std::string(kMdataKeys[i]) == "BUILDTIME"     ? buildtime
                      : std::string(kMdataKeys[i]) == "DESCRIPTION" ? desc
                                                                    : "";
      r += std::string(kMdataKeys[i]) + ";" + v + "\x1c";
    }
    return r +
           "REQUIRES;a\nb >= 1\n\x1cOBSOLETES;\x1cPROVIDES;p = 1\n\x1c"
           "CONFLICTS;\x1c\n";
  };
  auto two = inst::rpm::ParseMdataOutput(record("1", "line one\nline; two") + record("(none)", ""));
  EXPECT_EQ(two.error, "");
  ASSERT_EQ(two.records.size(), 2u);
  EXPECT_EQ(two.records[0].values[kMdataKeyCount - 1], "line one\nline; two");
  EXPECT_EQ(two.records[0].requires_lines, (std::vector<std::string>{"a\n", "b >= 1\n"}));
  EXPECT_EQ(two.records[1].buildtime, 0u);
  auto bad = inst::rpm::ParseMdataOutput(record("1", "") + record("12x", "") + record("2", ""));
  EXPECT_EQ(bad.records.size(), 1u);
  EXPECT_EQ(bad.error, "record 2: BUILDTIME is not a decimal number");
  EXPECT_EQ(inst::rpm::ParseMdataOutput(record("18446744073709551616", "")).records.size(), 0u);
  EXPECT_NE(inst::rpm::ParseMdataOutput("SUPPCARDS;x;").error, "");
  std::string name, relop, version;
  inst::rpm::SplitProvideLine("solo\n", name, relop, version);
  EXPECT_EQ(name, "solo");
  EXPECT_EQ(relop, "");
  EXPECT_EQ(version, "");
}

TEST(MdataParse, InstalledListing) {
  const std::string m = "5e1f";  // the listing's mark
  auto rec = [&](const std::string &n, const std::string &v, const std::string &r, const std::string &bt = "5",
                 const std::string &type = "BASE", const std::string &installed = "") {
    return "\a" + m + n + "\v" + m + v + "\v" + m + r + "\v" + m + bt + "\v" + m + type + "\v" + m + "MANDATORY\v" + m +
           (installed.empty() ? "1700000000\v" + m + "42" : installed) + "\n";
  };
  std::vector<inst::rpm::InstalledFact> facts;
  const struct {
    std::string text;
    bool ok;
    size_t records;
  } cases[] = {
      {"", true, 0},
      {rec("a", "1", "1") + rec("b", "2", "1", "(none)"), true, 2},
      // A value may hold blanks: only the marks frame it.
      {rec("a b", "1", "1", "5", "two words"), true, 1},
      {"junk" + rec("a", "1", "1"), false, 0},
      {rec("a", "1", "1") + "\a" + m + "a\v" + m + "1\v" + m + "1\v" + m + "5\v" + m + "BASE\n", false, 0},
      // An install time and a record number are decimal, and both are there.
      {rec("a", "1", "1", "5", "BASE", "17x\v" + m + "42"), false, 0},
      {rec("a", "1", "1", "5", "BASE", "1700000000\v" + m + "(none)"), false, 0},
      {rec("a", "1", "1", "5", "BASE", "1700000000"), false, 0},
      {rec("a", "1", "1", "12x"), false, 0},
      {rec("a", "1", "1", "18446744073709551616"), false, 0},
      {rec("a", "1", "1").substr(0, rec("a", "1", "1").size() - 1), false, 0},
      // Separators without the mark are a header's own text, and no header
      // rpm prints so holds a control character.
      {rec("a\v1\v1\v5\vBASE\vMANDATORY\n\ab", "1", "1"), false, 0},
      {rec("a", "1", "1", "5", "line\none"), false, 0},
      {rec("a\tb", "1", "1"), false, 0},
      // Nor a version or release that holds '-', nor an empty one.
      {rec("a", "1.0-r1", "1"), false, 0},
      {rec("a", "1", "r-1"), false, 0},
      {rec("a", "", "1"), false, 0},
      {rec("", "1", "1"), false, 0},
      // A listing made with another mark.
      {std::string("\a7c2d") + "a\v7c2d" + "1\v7c2d" + "1\v7c2d" + "5\v7c2d" + "BASE\v7c2d" + "MANDATORY\n", false, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(inst::rpm::ParseFacts(c.text, m, &facts), c.ok) << c.text;
    EXPECT_EQ(facts.size(), c.records) << c.text;
  }
  EXPECT_FALSE(inst::rpm::ParseFacts(rec("a", "1", "1"), "", &facts));
  EXPECT_EQ(inst::rpm::FactsQueryFormat(m),
            "\\a5e1f%{NAME}\\v5e1f%{VERSION}\\v5e1f%{RELEASE}\\v5e1f%{BUILDTIME}\\v5e1f%{PACKAGETYPE}\\v5e1f"
            "%{PACKAGEPRESENCE}\\v5e1f%{INSTALLTIME}\\v5e1f%{DBINSTANCE}\\n");
  // Marks are drawn afresh: 32 hex digits, never the same twice.
  const std::string m1 = inst::rpm::DrawListingMark(), m2 = inst::rpm::DrawListingMark();
  EXPECT_EQ(m1.size(), 32u);
  EXPECT_EQ(m1.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(m1, m2);
  // rpm -q takes a label as a name, then as name-version, then as
  // name-version-release, and prints every package that matches.
  ASSERT_TRUE(inst::rpm::ParseFacts(rec("a-1.0", "9", "9") + rec("a", "1.0", "2") + rec("tz", "2025b", "1") +
                                        rec("tz", "2026f", "1") + rec("br", "1{2}", "1") + rec("br", "11", "1") +
                                        rec("cr", "1.0^g1", "r{1}"),
                                    m, &facts));
  const inst::rpm::FactsIndex index(std::move(facts));
  const struct {
    const char *label;
    const char *version;  // of the one package found; nullptr: none
  } finds[] = {{"a-1.0", "9"},
               {"a", "1.0"},
               {"a-1.0-2", "1.0"},
               {"a-1.0-9", "9"},
               {"a-1.0-3", nullptr},
               {"tz", nullptr},
               {"tz-2026f", "2026f"},
               {"tz-2025b-1", "2025b"},
               {"tz-2027a", nullptr},
               // rpm compares a label's version and release as patterns: where
               // one is not plain text rpm answers for itself.
               {"br-1{2}", nullptr},
               {"br-11", "11"},
               {"br-1{2}-1", nullptr},
               {"cr-1.0^g1", "1.0^g1"},
               {"cr-1.0^g1-r{1}", nullptr}};
  for (const auto &f : finds) {
    const inst::rpm::InstalledFact *found = index.Find(f.label);
    if (f.version == nullptr) {
      EXPECT_EQ(found, nullptr) << f.label;
    } else {
      ASSERT_NE(found, nullptr) << f.label;
      EXPECT_EQ(found->version, f.version) << f.label;
      EXPECT_EQ(found->installtime, 1700000000u) << f.label;
      EXPECT_EQ(found->record, 42u) << f.label;
    }
  }
}

}  // namespace
}  // namespace inst_test
