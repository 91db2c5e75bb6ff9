// Test support: a private mount namespace for tests that write system paths.
//
// Linking inst_test_private_mounts gives a test binary a main() that, as root,
// moves the process into its own mount namespace (before any thread starts) and
// mounts a tmpfs over "/var/log", so the install log the tests write never
// touches the machine's. Without root the namespace is not made and tests that
// need it skip through REQUIRE_PRIVATE_MOUNTS().
#ifndef INST_TESTKIT_PRIVATE_MOUNTS_H
#define INST_TESTKIT_PRIVATE_MOUNTS_H

#include <string>

namespace inst_test {

// True when main() made the namespace and the tmpfs over /var/log.
bool HavePrivateMounts();
// Why not, for the skip message.
const std::string& PrivateMountsSkipReason();
// Mounts a fresh tmpfs over dir (created first) inside the namespace; false on
// failure. Only valid when HavePrivateMounts().
bool MountTmpfs(const std::string& dir, const std::string& options = "size=64m,mode=0755");

}  // namespace inst_test

#define REQUIRE_PRIVATE_MOUNTS()                                                                   \
  do {                                                                                             \
    if (!::inst_test::HavePrivateMounts()) GTEST_SKIP() << ::inst_test::PrivateMountsSkipReason(); \
  } while (0)

#endif
