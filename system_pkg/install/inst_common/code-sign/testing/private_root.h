// Tests of code signing touch fixed paths ("/install/certs", "/boot/certs",
// the logs in "/tmp"). The test process moves into a mount namespace of its
// own whose root is a fresh tmpfs: the machine's top-level directories are
// bind-mounted into it, while /tmp, /install and /boot are new and empty, so
// nothing outside the process changes.
#ifndef CS_TESTING_PRIVATE_ROOT_H
#define CS_TESTING_PRIVATE_ROOT_H

#include <string>

namespace cs::testing {

struct PrivateRoot {
  bool entered = false;
  bool needs_root = false;  // not root: tests skip
  std::string why;          // why it could not be entered
};

// Enters the private root; call it first in main(), while the process has one
// thread.
const PrivateRoot& EnterPrivateRoot();
const PrivateRoot& CurrentPrivateRoot();

}  // namespace cs::testing

// Skips without root; fails when root could not set the namespace up.
#define CS_REQUIRE_PRIVATE_ROOT()                                       \
  do {                                                                  \
    const auto& pr_ = ::cs::testing::CurrentPrivateRoot();              \
    if (pr_.needs_root) GTEST_SKIP() << pr_.why;                        \
    ASSERT_TRUE(pr_.entered) << "private mount namespace: " << pr_.why; \
  } while (0)

#endif
