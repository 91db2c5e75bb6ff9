// The rpm database's lock files: where they lie, and their removal when no
// process holds them.
#ifndef INST_RUNNER_DB_LOCKS_H
#define INST_RUNNER_DB_LOCKS_H

#include <stddef.h>

#include <string>
#include <string_view>
#include <vector>

namespace inst::runner {

// Where lock files may lie: a directory (taken literally) and a shell pattern
// matched against the names in it.
struct DbLockFiles {
  std::string dir;
  std::string name_pattern;
};

// The system's two database locations with the pattern "__db*.*".
std::vector<DbLockFiles> SystemDbLockFiles();
// The lock files of the old-format database of an install root ("__db.00*"
// under ROOT/rpmdb/lib/rpm).
DbLockFiles RootDbLockFiles(std::string_view root);

struct DbLockRemoval {
  enum State { kRemoved, kHeld, kCheckFailed } state = kRemoved;
  int fuser_exit = 0;  // the check's exit code (-1: it did not run to an exit)
  size_t found = 0;    // lock files that matched
  bool unlink_failed = false;
};

// Removes the matching lock files when no process holds any of them
// ("FUSER_VERSION=1 fuser -s" exits 1). A held file, or a check that fails in
// any other way, removes nothing. No matching file: kRemoved without a check.
DbLockRemoval RemoveDbLocksIfUnheld(const std::vector<DbLockFiles> &where);

}  // namespace inst::runner

#endif
