// Real bundles for the bundle tests: tar archives of real RPMs built with
// rpmbuild, with a "bundle_info.txt" written as the bundle's builder does.
#ifndef INST_BUNDLE_BUNDLE_TEST_SUPPORT_H
#define INST_BUNDLE_BUNDLE_TEST_SUPPORT_H

#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/install_log.h"
#include "testkit/file_text.h"
#include "inst_pkg_fmt.h"
#include "install_kit.h"

namespace inst_test {

namespace fs = std::filesystem;

inline bool Has(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

inline void WriteText(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string Sh(const std::string &cmd) {
  std::string out;
  EXPECT_EQ(ShellOut(cmd, out), 0) << cmd << "\n" << out;
  return out;
}

// What "md5sum" says of a file.
inline std::string Md5sum(const std::string &path) { return Sh("md5sum '" + path + "'").substr(0, 32); }

// The fields of a "bundle_info.txt".
struct InfoFields {
  std::string name = "bundle-a";
  std::string version = "7.1.1";
  std::string type = "PACKAGE";
  std::string os = "YKV";
  std::string restart = "reboot";
  bool with_md5 = true;
};

// "bundle_info.txt" for the RPM files (by path), with their real digests.
inline std::string InfoText(const InfoFields &f, const std::vector<std::string> &rpms) {
  std::string t = "Name: " + f.name + "\nVersion: " + f.version + "\nParent-version: " + f.version +
                  "\nRelease: r1\nOS: " + f.os + "\nPlatform: selmo\nPackage-type: " + f.type +
                  "\nPackage-presence: mandatory\nRestart-type: " + f.restart + "\nInstall-method: replace\n";
  if (f.with_md5) t += "MD5Sum: 0123456789abcdef0123456789abcdef\n";
  for (const auto &r : rpms) t += "Package: " + fs::path(r).filename().string() + " " + Md5sum(r) + " all PI\n";
  return t;
}

// Makes the tar file out from a "bundle_info.txt" text (none when empty) and
// the files, each put at the archive's top level under its own name.
inline void MakeTar(const std::string &out, const std::string &info, const std::vector<std::string> &files,
                    const std::string &tar_options = "") {
  const std::string stage = out + ".stage";
  fs::remove_all(stage);
  fs::create_directories(stage);
  std::string members;
  if (!info.empty()) {
    WriteText(stage + "/bundle_info.txt", info);
    members += " bundle_info.txt";
  }
  for (const auto &f : files) {
    fs::copy(f, stage + "/" + fs::path(f).filename().string(), fs::copy_options::copy_symlinks);
    members += " '" + fs::path(f).filename().string() + "'";
  }
  Sh("tar " + tar_options + " -cf '" + out + "' -C '" + stage + "'" + members);
  fs::remove_all(stage);
}

// A small noarch package of the old format, named name-1.0-1.noarch.rpm.
inline std::string Rpm(const std::string &name, const std::string &version = "1.0") {
  RpmSpec s;
  s.name = name;
  s.version = version;
  s.files = {{"/opt/fixture/" + name + "/data", RpmEntry::kFile, name + "\n"}};
  std::string why;
  const std::string f = BuildRpm(s, &why);
  EXPECT_NE(f, "") << why;
  return f;
}

inline std::string Cwd() { return fs::current_path().string(); }

// Tests of the bundle code: the install kit, a clean /install/tmp and install
// log, and a working directory of their own that every call must leave alone.
class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_INSTALL_KIT();
    Shell("rm -rf /tmp/bt /install/tmp; mkdir -p /tmp/bt/work /tmp/bt/cwd /install/tmp");
    ASSERT_EQ(chdir("/tmp/bt/cwd"), 0);
    truncate(instcomm::install_log::CurrentName().c_str(), 0);
  }
  void TearDown() override { (void)!chdir("/"); }
};

// Bundle tests that switch the package format: the old one is put back after
// each test.
class BundleFormatTest : public BundleTest {
 protected:
  void TearDown() override {
    g_inst_pkg_fmt_info.new_fmt = 0;
    BundleTest::TearDown();
  }
};

}  // namespace inst_test

#endif
