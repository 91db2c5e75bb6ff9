/*
 * main() settles the mount namespace first and only then starts googletest, so g_have has its
 * final value before a test can read it. As root, a failed step ends the run with 1 and no test
 * runs. Without root the tests still start, with g_have left false.
 */
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "private_mounts.h"

namespace inst_test {
namespace {

bool g_have = false;
std::string g_reason = "needs root to make a private mount namespace with a tmpfs over /var/log";

}  // namespace

bool HavePrivateMounts() { return g_have; }

const std::string& PrivateMountsSkipReason() { return g_reason; }

bool MountTmpfs(const std::string& dir, const std::string& options) {
  if (!g_have) return false;
  // Makes each prefix in turn: "/a/b" gives "/a", then "/a/b". mkdir's result is ignored because
  // existing directories are normal; one still missing makes the mount below fail.
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at == dir.size() || dir[at] == '/') mkdir(dir.substr(0, at).c_str(), 0755);
  }
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    fprintf(stderr, "mount tmpfs on %s: %s\n", dir.c_str(), strerror(errno));
    return false;
  }
  return true;
}

}  // namespace inst_test

int main(int argc, char** argv) {
  if (geteuid() == 0) {
    // Under root a namespace that cannot be made is a broken environment: fail.
    if (unshare(CLONE_NEWNS) != 0) {
      fprintf(stderr, "unshare(CLONE_NEWNS): %s\n", strerror(errno));
      return 1;
    }
    // A mount with shared propagation would pass the mounts made here back to the parent
    // namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      fprintf(stderr, "making / private: %s\n", strerror(errno));
      return 1;
    }
    // Must come before the next call: MountTmpfs refuses while this is false.
    inst_test::g_have = true;
    if (!inst_test::MountTmpfs("/var/log", "size=256m,mode=0755")) return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
