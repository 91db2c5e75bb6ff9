// Installed packages checked against the RPM database: real packages in the
// private database, a deleted and a changed file, the database-damage texts
// through an rpm stand-in, service-pack RPMs grouped under their latest
// service pack.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "instcomm_status.h"
#include "peak_memory.h"
#include "verify/verify_test_support.h"

using testing::HasSubstr;
using testing::Not;

// In the test helpers' namespace, so they need no qualifier.
namespace inst_test {
namespace {

const uint64_t kMissing = instcomm_status_error(INSTCOMM_E_FILE_MISSING);
const uint64_t kDamaged = instcomm_status_error(INSTCOMM_E_RPMDB_DAMAGED);

// A software profile whose texts live as long as the builder.
class Profile {
 public:
  Profile &Package(std::vector<std::string> rpms, uint32_t type = 0) {
    inst_swp_package p{};
    Fill(p, std::move(rpms));
    p.pkg_type = type;
    pkgs_.push_back(p);
    return *this;
  }
  Profile &Image(std::vector<std::string> rpms) {
    Fill(ext_.sdr.profile.image, std::move(rpms));
    marsh_presence_set(ext_.sdr.profile.presence, 1);
    return *this;
  }
  Profile &Sp(const std::string &name, std::vector<std::string> rpms) {
    sp_detail d{};
    d.name = Keep({name}).get()[0];
    inst_test::Args &a = Keep(std::move(rpms));
    d.rpms = a.get();
    d.rpm_count = a.count();
    sps_.push_back(d);
    return *this;
  }
  Profile &SpNames(std::vector<std::string> names) {
    inst_test::Args &a = Keep(std::move(names));
    inst_sw_profile_set_sp_names(&ext_.sdr.profile, a.get(), a.count());
    return *this;
  }
  inst_sw_profile_sdr_ext *get() {
    inst_sw_profile &p = ext_.sdr.profile;
    inst_sw_profile_set_packages(&p, pkgs_.data(), static_cast<uint32_t>(pkgs_.size()));
    if (!sps_.empty()) inst_sw_profile_set_sp_details(&p, sps_.data(), static_cast<uint32_t>(sps_.size()));
    inst_sw_profile_sdr_mark_profile(&ext_.sdr);
    marsh_presence_set(ext_.presence, 0);
    return &ext_;
  }

 private:
  inst_test::Args &Keep(std::vector<std::string> words) { return args_.emplace_back(std::move(words)); }
  void Fill(inst_swp_package &p, std::vector<std::string> rpms) {
    inst_test::Args &a = Keep(std::move(rpms));
    inst_swp_package_set_rpms(&p, a.get(), a.count());
  }
  inst_sw_profile_sdr_ext ext_{};
  std::deque<inst_test::Args> args_;
  std::vector<inst_swp_package> pkgs_;
  std::vector<sp_detail> sps_;
};

class RpmdbVerifyTest : public inst_test::VerifyTest {
 protected:
  void SetUp() override {
    inst_test::VerifyTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    inst_test::EraseAllRpms();
    std::vector<std::string> files;
    for (const char *name : {"fix-a", "fix-b"}) {
      RpmSpec s;
      s.name = name;
      s.files = {{std::string("/opt/fix/") + name + "/one.txt", inst_test::RpmEntry::kFile, "one\n"},
                 {std::string("/opt/fix/") + name + "/two.txt", inst_test::RpmEntry::kFile, "two\n"}};
      files.push_back(inst_test::BuildRpm(s));
      ASSERT_NE(files.back(), "");
    }
    ASSERT_EQ(inst_test::InstallRpms(files), "");
  }
  void TearDown() override {
    setenv("PATH", path_.c_str(), 1);
    inst_test::VerifyTest::TearDown();
  }
  // An rpm first in PATH that prints text and fails, as an rpm with an old
  // database backend did on a damaged database.
  void RpmPrints(const std::string &text) { RpmRuns("printf '%s\\n' '" + text + "' >&2\nexit 1"); }
  // An rpm first in PATH that runs script.
  void RpmRuns(const std::string &script) {
    mkdir("/tmp/shim", 0755);
    std::ofstream("/tmp/shim/rpm") << "#!/bin/sh\n" << script << "\n";
    chmod("/tmp/shim/rpm", 0755);
    setenv("PATH", ("/tmp/shim:" + path_).c_str(), 1);
  }
  const std::string path_ = getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin";
};

TEST_F(RpmdbVerifyTest, UntouchedSetPasses) {
  Profile p;
  p.Package({"fix-a-1.0-1", "fix-b-1.0-1"});
  EXPECT_EQ(instcomm_verify_rpm_rpmdb(p.get()), 0u);
  EXPECT_THAT(inst_test::InstallLog(), HasSubstr("RPM Verify START: rpm -V --nodeps fix-b-1.0-1 \n"));
}

// A deleted file is a finding; a changed file is not.
TEST_F(RpmdbVerifyTest, DeletedFileIsAFindingChangedFileIsNot) {
  std::ofstream("/opt/fix/fix-a/one.txt") << "changed\n";
  Profile p;
  p.Package({"fix-a-1.0-1", "fix-b-1.0-1"});
  EXPECT_EQ(instcomm_verify_rpm_rpmdb(p.get()), 0u);
  ASSERT_EQ(unlink("/opt/fix/fix-b/two.txt"), 0);
  EXPECT_EQ(instcomm_verify_rpm_rpmdb(p.get()), kMissing);
  EXPECT_EQ(instcomm_is_anomoly_found(), 0);  // normal mode reports by status only
}

TEST_F(RpmdbVerifyTest, VerifyModeReportsEveryPackage) {
  ASSERT_EQ(unlink("/opt/fix/fix-a/two.txt"), 0);
  VerifyMode();
  Profile p;
  p.Package({"fix-a-1.0-1", "fix-b-1.0-1"});
  EXPECT_EQ(instcomm_verify_rpm_rpmdb(p.get()), 0u);
  const std::string report = ReportText();
  EXPECT_THAT(report, HasSubstr("verifying fix-a-1.0-1\nRPM detected 'missing     /opt/fix/fix-a/two.txt'\n"
                                "fix-a-1.0-1 : ANOMALIES found\n"));
  EXPECT_THAT(report, HasSubstr("verifying fix-b-1.0-1\nfix-b-1.0-1 : no anomalies found\n "));
  EXPECT_EQ(instcomm_is_anomoly_found(), 1);
}

TEST_F(RpmdbVerifyTest, HostPackagesAreNotVerified) {
  Profile p;
  p.Package({"host-only-1.0-1"}, 5).Package({"fix-a-1.0-1"});
  EXPECT_EQ(instcomm_verify_rpm_rpmdb(p.get()), 0u);
  EXPECT_THAT(inst_test::InstallLog(), Not(HasSubstr("host-only")));
}

TEST_F(RpmdbVerifyTest, DatabaseDamageTexts) {
  for (const char *text : {"error: db5 error(-30973) from dbcursor->c_get: DB_RUNRECOVERY: run database recovery",
                           "error: Lock is no longer valid", "error: cannot open Packages index using db5"}) {
    RpmPrints(text);
    Profile p;
    p.Package({"fix-a-1.0-1"});
    EXPECT_EQ(instcomm_verify_rpm_rpmdb(p.get()), kDamaged) << text;
  }
}

// An rpm that prints 300 MB before one "missing" line: its output is read a
// line at a time, so the process's peak memory grows by less than 16 MiB
// (held whole, it grows by three times the output); the finding is kept, and
// only the start of the output goes to the install log. A line too long to
// read proves nothing and fails the check.
TEST_F(RpmdbVerifyTest, AHugeOutputIsStreamedAndItsLogCapped) {
  constexpr long kBound = 16L << 20;
  RpmRuns(
      "yes 'S.5....T.  c /opt/fix/fix-a/one.txt' | head -c 300000000\n"
      "printf '\\nmissing     /opt/fix/fix-a/two.txt\\n'");
  Profile p;
  p.Package({"fix-a-1.0-1"});
  const size_t log_before = inst_test::InstallLog().size();
  uint64_t status = 0;
  const long growth = PeakGrowth([&] { status = instcomm_verify_rpm_rpmdb(p.get()); });
  EXPECT_EQ(status, kMissing);
  RecordProperty("peak_growth", std::to_string(growth));
  EXPECT_LT(growth, kBound);
  // The log is not shown when a check fails: it may be huge.
  const std::string log = inst_test::InstallLog().substr(log_before);
  EXPECT_LT(log.size(), 256u << 10);
  for (const char *line :
       {"RPM detected 'missing     /opt/fix/fix-a/two.txt'\n", "rpm output cut: 65535 of 300000036 bytes logged\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }

  RpmRuns("head -c 2000000 /dev/zero | tr '\\0' x\nprintf '\\nmissing     /opt/fix/fix-a/two.txt\\n'");
  EXPECT_EQ(instcomm_verify_rpm_rpmdb(p.get()), kFailed);
  EXPECT_THAT(inst_test::InstallLog(), HasSubstr("ERROR! rpm output could not be read"));
}

TEST_F(RpmdbVerifyTest, OutputFileClassification) {
  struct Case {
    const char *text;
    uint64_t normal;
  } cases[] = {
      {"", 0},
      {"S.5....T.  c /opt/fix/fix-a/one.txt\n", 0},
      {"missing     /opt/x\n", kMissing},
      {"rpmdb: run database recovery\n", kDamaged},
      {"Lock is no longer valid\n", kDamaged},
      {"cannot open Packages\n", kDamaged},
      {"cannot open Packages: file missing\n", kMissing},  // both: missing decides
      {"ok\nLock is no longer valid\nmissing /x\n", kDamaged},
  };
  for (const Case &c : cases) {
    std::ofstream("/tmp/out.txt") << c.text;
    EXPECT_EQ(instcomm_check_rpm_rpmdb_issues("/tmp/out.txt"), c.normal) << c.text;
  }
  EXPECT_EQ(instcomm_check_rpm_rpmdb_issues("/tmp/none.txt"), kFailed);
  EXPECT_EQ(instcomm_check_rpm_rpmdb_issues(nullptr), kInvalid);

  VerifyMode();
  std::ofstream("/tmp/out.txt") << "ok\nLock is no longer valid\nmissing /x\n";
  EXPECT_EQ(instcomm_check_rpm_rpmdb_issues("/tmp/out.txt"), kFailed);
  EXPECT_EQ(ReportText(), "RPM detected 'Lock is no longer valid'\nRPM detected 'missing /x'\n");
}

// RPMs of the first service pack are verified under their latest service pack,
// one report section per service pack.
TEST_F(RpmdbVerifyTest, ServicePackRpmsGoUnderTheLatestServicePack) {
  VerifyMode();
  Profile p;
  p.Package({"fix-a-1.0-1", "fix-b-1.0-1"})
      .Sp("selmo-sp1-x", {"fix-a-1.0-1.noarch", "fix-b-1.0-1.noarch"})
      .Sp("selmo-sp2-x", {"fix-a-1.0-1.noarch", "fix-b-1.0-1.noarch"})
      .SpNames({"selmo-sp1-x", "selmo-sp2-x"});
  EXPECT_EQ(instcomm_verify_rpm_rpmdb(p.get()), 0u);
  EXPECT_EQ(ReportText(),
            "Verifying selmo-sp1-x\nselmo-sp1-x : no anomalies found\n "
            "Verifying selmo-sp2-x\nselmo-sp2-x : no anomalies found\n ");

  // A finding in the service pack's RPMs names them and that service pack.
  inst_test::PutMarker("/tmp/inst_ut_verify_fail");
  fclose(gl_verify.report);
  VerifyMode();
  EXPECT_EQ(instcomm_verify_rpm_rpmdb(p.get()), 0u);
  EXPECT_THAT(ReportText(), HasSubstr("Verifying selmo-sp2-x\n      fix-a-1.0-1 : ANOMALIES found\n"
                                      "      fix-b-1.0-1 : ANOMALIES found\nselmo-sp2-x : ANOMALIES found\n"));
  gl_verify.verify_mode = 0;
  EXPECT_EQ(instcomm_verify_rpm_rpmdb(p.get()), kFailed);
}

// Each service pack's summary speaks for its own RPMs only.
TEST_F(RpmdbVerifyTest, ServicePackSummaryIsItsOwn) {
  ASSERT_EQ(unlink("/opt/fix/fix-a/one.txt"), 0);
  VerifyMode();
  Profile p;
  p.Package({"fix-a-1.0-1", "fix-b-1.0-1"}).Sp("selmo-sp3-x", {"fix-b-1.0-1.noarch"}).SpNames({"selmo-sp3-x"});
  EXPECT_EQ(instcomm_verify_rpm_rpmdb(p.get()), 0u);
  const std::string report = ReportText();
  EXPECT_THAT(report, HasSubstr("fix-a-1.0-1 : ANOMALIES found\n"));
  EXPECT_THAT(report, HasSubstr("Verifying selmo-sp3-x\nselmo-sp3-x : no anomalies found\n "));
}

TEST_F(RpmdbVerifyTest, ImageRpms) {
  ASSERT_EQ(unlink("/opt/fix/fix-b/one.txt"), 0);
  Profile p;
  p.Image({"fix-a-1.0-1", "fix-b-1.0-1"});
  EXPECT_EQ(instcomm_verify_rpm_iso(p.get()), 0u);  // findings never end it
  VerifyMode();
  EXPECT_EQ(instcomm_verify_rpm_iso(p.get()), 0u);
  EXPECT_EQ(ReportText(),
            "Verifying fix-a-1.0-1\nfix-a-1.0-1: no anomalies found\n"
            "Verifying fix-b-1.0-1\nRPM detected 'missing     /opt/fix/fix-b/one.txt'\nfix-b-1.0-1: ANOMALIES found\n");
  Profile none;
  none.Image({});
  EXPECT_EQ(instcomm_verify_rpm_iso(none.get()), 0u);
}

TEST_F(RpmdbVerifyTest, RefusedProfiles) {
  EXPECT_EQ(instcomm_verify_rpm_rpmdb(nullptr), kInvalid);
  EXPECT_EQ(instcomm_verify_rpm_iso(nullptr), kInvalid);
  inst_sw_profile_sdr_ext empty{};
  EXPECT_EQ(instcomm_verify_rpm_rpmdb(&empty), kInvalid);
  EXPECT_EQ(instcomm_verify_rpm_iso(&empty), kInvalid);
  EXPECT_THAT(inst_test::InstallLog(), HasSubstr("SWPROFILE is empty\n"));
  inst_sw_profile_sdr_ext no_profile{};
  inst_sw_profile_sdr_set_vm_type(&no_profile.sdr, 2);
  EXPECT_EQ(instcomm_verify_rpm_rpmdb(&no_profile), kInvalid);
}

}  // namespace
}  // namespace inst_test
