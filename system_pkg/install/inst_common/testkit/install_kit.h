// The install side's test kit: a private mount namespace with tmpfs over the
// fixed system paths, the stand-ins of the installation tool chain put where the
// libraries run them, real RPM packages built with rpmbuild (once per test
// program) and installed into a private rpm database, and an rpm that works
// inside a test root.
//
// Everything here needs the private mount namespace that linking
// inst_test_private_mounts gives a test program under root; tests call
// REQUIRE_INSTALL_KIT() first.
#ifndef INST_TESTKIT_INSTALL_KIT_H
#define INST_TESTKIT_INSTALL_KIT_H

#include <string>
#include <utility>
#include <vector>

#include "private_mounts.h"
#include "stage.h"

namespace inst_test {

// Once per test program: tmpfs over "/tmp" (mode 1777), "/root" (0700), "/opt",
// "/install", "/media" and "/var/lib/rpm"; rpm's database put at "/var/lib/rpm"
// (Debian's rpm keeps it under root's home otherwise) and initialised; the
// stand-ins staged. "" on success, else what failed (the same on every call).
const std::string& EnterInstallKit();

// Where the stand-ins go: "/opt/vexil/tessarin/bin/".
inline constexpr const char kToolDir[] = "/opt/vexil/tessarin/bin/";

// Copies every stand-in of the tool chain into kToolDir (the programs
// rpm_query_wrapper, get_rpms.py, pkg_hook.py and install-functions.py, the
// scripts provides_hint.py, install-functions.sh and instcommon_rpm.sh), as
// read when the kit was entered. "" on success.
std::string StageInstallTools();

// The answer of a stand-in of install-functions.sh to a call ("<function>
// <arguments joined by blanks>", or "<function> *" for every call of the
// function that no exact line answers): its exit code and output. The latest
// answer to a call replaces an earlier one.
void AnswerFunction(const std::string& call, int code, const std::string& out);

// The same for the stand-in tools that answer from a table (get_rpms.py,
// pkg_hook.py, install-functions.py), exact calls only.
void AnswerTool(const std::string& call, int code, const std::string& out);

// One file of a fixture package.
struct RpmEntry {
  enum Kind { kFile, kDir, kLink, kGhost };
  std::string path;  // absolute, may hold blanks
  Kind kind = kFile;
  std::string data;  // content of a file, target of a link
  // A %ghost entry with count > 0 stands for count entries named path followed
  // by 1..count, listed through a file list made while building: a package of
  // a great many files still has a small spec.
  unsigned count = 0;
};

// A fixture package. The defaults make a small noarch package of the old format.
struct RpmSpec {
  std::string name;
  std::string version = "1.0";
  std::string release = "1";
  std::string arch = "noarch";        // rpmbuild --target
  std::string group = "Unspecified";  // see NewFormatGroup for custom tags
  std::string prefix;                 // "Prefix:" of a relocatable package; "" for none
  std::string summary = "fixture package";
  std::vector<std::string> requirements, provides, conflicts, obsoletes;  // "x" or "x >= 1.0"
  std::vector<RpmEntry> files;
  long buildtime = 1700000000;  // fixed, so queries are repeatable
};

// A spec of the fields most fixtures set; the rest keep their defaults.
RpmSpec Spec(const std::string& name, const std::string& version, const std::string& release, const std::string& group,
             long buildtime, std::vector<RpmEntry> files);

// The GROUP text of a new-format package that carries custom tags in the one
// encoding the install side uses: "<group>,<Key>:<value>;<Key>:<value>;".
// rpm_query_wrapper serves the keys as tags (docs/install-kit.md, "Custom RPM
// tags").
std::string NewFormatGroup(const std::string& group, const std::vector<std::pair<std::string, std::string>>& tags);

// The package file for spec, built with rpmbuild the first time it is asked for
// in this test program and taken from the cache after that. "" on failure, with
// the reason in *why when given.
std::string BuildRpm(const RpmSpec& spec, std::string* why = nullptr);

// The package file of spec with name as its header's NAME, a name rpmbuild
// refuses (one that begins with '-', or holds a macro): built under a name of
// the same length, the name written into the header and its digests made
// again, so rpm reads it as an intact package. "" on failure, with the reason
// in *why when given.
std::string BuildRpmNamed(const RpmSpec& spec, const std::string& name, std::string* why = nullptr);

// Runs rpm (or any command) through the shell; its exit code, or -1.
int Shell(const std::string& cmd);
// Its standard output as well.
int ShellOut(const std::string& cmd, std::string& out);

// s as one word for sh: in single quotes, each quote inside written '\''.
std::string ShQuote(const std::string& s);

// Installs package files (rpm -i --nodeps --ignorearch, plus `extra`) into the
// database of root ("" for the private "/"), initialising a root's database the
// first time. "" on success, else rpm's error output.
std::string InstallRpms(const std::vector<std::string>& files, const std::string& root = "",
                        const std::string& extra = "");

// Erases every package of the private database (or of root's).
void EraseAllRpms(const std::string& root = "");

// Makes root a place where "chroot ROOT rpm ..." works: rpm, its libraries, its
// configuration and a database of its own. "" on success.
std::string MakeChrootRpm(const std::string& root);

// Empties the private database and registers the packages, in order (built as
// small noarch packages of the old format, installed with --justdb). "" on
// success, else what failed.
std::string MakeRpmDatabase(const std::vector<std::pair<std::string, std::string>>& name_version);

// Writes "/etc/build-info.txt" (the build's record of the running software)
// inside the namespace only: the first call puts a private copy of the
// machine's /etc over /etc, so nothing of the machine's is ever written.
// "" on success.
std::string PutBuildInfo(const std::string& text);
// Removes it from the private /etc again (nothing when there is none).
void RemoveBuildInfo();

// Adds marker as a regular file owned by uid (0 for root).
void PutMarker(const std::string& path, unsigned uid = 0);

}  // namespace inst_test

#define REQUIRE_INSTALL_KIT()                                                                      \
  do {                                                                                             \
    if (!::inst_test::HavePrivateMounts()) GTEST_SKIP() << ::inst_test::PrivateMountsSkipReason(); \
    ASSERT_EQ(::inst_test::EnterInstallKit(), "");                                                 \
  } while (0)

#endif
