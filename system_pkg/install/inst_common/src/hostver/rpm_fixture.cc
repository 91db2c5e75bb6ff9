/*
 * Builds a throwaway RPM database for tests: a tmpfs covers /root, then each package gets a spec
 * file, an rpmbuild run and a database-only install, in the order given. The first step that fails
 * ends the run and its text is returned.
 */
#include "rpm_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "private_mounts.h"

namespace inst_test {

std::string MakeRpmDatabase(const std::vector<std::pair<std::string, std::string>>& name_version) {
  if (!MountTmpfs("/root", "size=64m,mode=0700")) return "cannot mount a tmpfs over /root";
  std::filesystem::create_directories("/root/rb/SPECS");
  for (const auto& [name, version] : name_version) {
    const std::string spec = "/root/rb/SPECS/" + name + ".spec";
    std::ofstream(spec) << "Name: " << name << "\nVersion: " << version
                        << "\nRelease: 1\nSummary: test package\nLicense: none\nBuildArch: noarch\n"
                           "%description\ntest package\n%files\n";
    // Setting _topdir keeps the build tree inside the tmpfs and fixes where the package lands.
    // With noarch and release 1 from the spec, "foo" version "2" becomes
    // RPMS/noarch/foo-2-1.noarch.rpm.
    const std::string build = "rpmbuild -bb --quiet --define '_topdir /root/rb' " + spec + " >/dev/null 2>&1";
    if (system(build.c_str()) != 0) return "rpmbuild failed for " + name;
    const std::string install = "rpm -i --nodeps --justdb /root/rb/RPMS/noarch/" + name + "-" + version +
                                "-1.noarch.rpm >/dev/null 2>&1";
    if (system(install.c_str()) != 0) return "rpm -i failed for " + name;
  }
  return {};
}

// Opening the stream creates the file, or empties one that is already there.
void PutMarker(const std::string& path, unsigned uid) {
  std::ofstream(path).close();
  (void)chown(path.c_str(), uid, uid);
}

}  // namespace inst_test
