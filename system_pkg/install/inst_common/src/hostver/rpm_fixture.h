// Test support: a private home for root with a real RPM database holding the
// packages a test names (built with rpmbuild, registered with rpm --justdb).
#ifndef INST_HOSTVER_RPM_FIXTURE_H
#define INST_HOSTVER_RPM_FIXTURE_H

#include <string>
#include <utility>
#include <vector>

namespace inst_test {

// Mounts a tmpfs over /root (inside the test's private mount namespace) and
// registers the packages, in order, in root's RPM database. An empty string
// when all went well, else what failed.
std::string MakeRpmDatabase(const std::vector<std::pair<std::string, std::string>>& name_version);

// Adds marker as a regular file owned by uid (0 for root).
void PutMarker(const std::string& path, unsigned uid);

}  // namespace inst_test

#endif
