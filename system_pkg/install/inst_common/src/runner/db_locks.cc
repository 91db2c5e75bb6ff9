/*
 * Finds rpm database lock files by directory and name pattern, and deletes them only after one
 * fuser call over the whole list reports no user. A single held file therefore keeps the files of
 * every directory in place.
 */
#include "runner/db_locks.h"

#include <dirent.h>
#include <errno.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>

#include "runner/argv_runner.h"

namespace inst::runner {

std::vector<DbLockFiles> SystemDbLockFiles() { return {{"/rpmdb/lib/rpm", "__db*.*"}, {"/var/lib/rpm", "__db*.*"}}; }

DbLockFiles RootDbLockFiles(std::string_view root) { return {std::string(root) + "/rpmdb/lib/rpm", "__db.00*"}; }

DbLockRemoval RemoveDbLocksIfUnheld(const std::vector<DbLockFiles> &where) {
  DbLockRemoval r;
  std::vector<std::string> files;
  for (const DbLockFiles &w : where) {
    DIR *d = opendir(w.dir.c_str());
    if (d == nullptr) continue;
    std::vector<std::string> here;
    while (const dirent *e = readdir(d)) {
      // FNM_PERIOD stops a leading wildcard from matching "." and "..", or hidden names.
      if (fnmatch(w.name_pattern.c_str(), e->d_name, FNM_PERIOD) == 0) here.push_back(w.dir + "/" + e->d_name);
    }
    closedir(d);
    std::sort(here.begin(), here.end());
    files.insert(files.end(), here.begin(), here.end());
  }
  r.found = files.size();
  if (files.empty()) return r;

  // An argument vector: the paths reach fuser as they are, whatever they hold.
  std::vector<std::string> argv = {"env", "FUSER_VERSION=1", "fuser", "-s"};
  // A relative dir such as "-x" becomes "./-x/__db.001", which fuser cannot read as an option.
  for (const std::string &f : files) argv.push_back(f[0] == '/' ? f : "./" + f);
  r.fuser_exit = RunArgv(argv).outcome.exit_code().value_or(-1);
  if (r.fuser_exit == 0) {
    r.state = DbLockRemoval::kHeld;
    return r;
  }
  if (r.fuser_exit != 1) {
    // A missing fuser (127) or an error of its own says nothing about users of
    // the files.
    r.state = DbLockRemoval::kCheckFailed;
    return r;
  }
  for (const std::string &f : files) {
    // A file already gone counts as removed. Other errors set the flag, but the loop goes on and
    // state stays kRemoved, so callers must look at both.
    if (unlink(f.c_str()) != 0 && errno != ENOENT) r.unlink_failed = true;
  }
  return r;
}

}  // namespace inst::runner
