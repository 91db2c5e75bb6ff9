// Listing directories and testing files.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/std_fds.h"
#include "inst_errmsg.h"
#include "instcomm_fileutil.h"
#include "instcomm_status.h"
#include "base/c_boundary.h"
#include "base/unique_fd.h"
#include "foundation/util_trace.h"

namespace {

// n is the number of entries to free, which may be fewer than the array has slots.
void FreeList(char **list, size_t n) {
  if (list == nullptr) return;
  for (size_t i = 0; i < n; ++i) free(list[i]);
  free(list);
}

// Copies names into a malloc'ed array of `slots` entries (callers free with
// free()); NULL when memory runs out, with nothing left allocated.
char **CopyOut(const std::vector<std::string> &names, size_t slots) {
  // calloc zeroes the array, so slots beyond the last name read as NULL. slots must be at least
  // names.size(), or the loop below would write past the end.
  char **arr = static_cast<char **>(calloc(slots, sizeof(char *)));
  if (arr == nullptr) return nullptr;
  for (size_t i = 0; i < names.size(); ++i) {
    arr[i] = strdup(names[i].c_str());
    if (arr[i] == nullptr) {
      // Entry i is the one that failed, so only the i entries before it hold strings.
      FreeList(arr, i);
      return nullptr;
    }
  }
  return arr;
}

// Collects the full paths of regular files directly in dir. *paths and *count are set only on
// success. A failed opendir returns the plain errno value, while other failures return an instcomm
// status.
uint64_t ListRegularFiles(const char *dir, uint32_t *count, char ***paths, char **err) {
  inst::UniqueDir d(opendir(dir));
  if (!d) {
    const int e = errno;
    INST_TRACE("sdss", "%s: failed to opendir %s: %d(%s)\n", "instcomm_get_file_list_from_dir", dir, e, strerror(e));
    // The caller's text gets the entry; dir names come from our callers.
    inst_errmsg_add_error(err, "Failed to opendir() %s (%s)\n", dir, strerror(e));
    return static_cast<uint64_t>(e);
  }
  std::vector<std::string> found;
  uint64_t st = 0;
  while (struct dirent *ent = readdir(d.get())) {
    if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
    std::string full = std::string(dir) + "/" + ent->d_name;
    uint8_t regular = 0;
    // The check follows symbolic links, so a link to a regular file is listed, and one dangling
    // link ends the whole listing with an error.
    st = instcomm_check_regular_file(full.c_str(), &regular, err);
    if (st != 0) {
      INST_TRACE("ssD", "%s: failed to check file %s: rc=%ld\n", "instcomm_get_file_list_from_dir", full.c_str(),
                 static_cast<long>(st));
      inst_errmsg_add_error(err, "Failed to get file information for  %s\n", full.c_str());
      // Leaves the loop instead of returning, so that the directory is still closed below before
      // st is returned.
      break;
    }
    if (regular != 0) found.push_back(std::move(full));
  }
  // Closed here to report a failure; an exception on the way closes it too.
  if (closedir(d.release()) != 0) {
    // A failed close is only traced, since the entries have already been read.
    const int e = errno;
    INST_TRACE("sdss", "%s: failed to closedir %s: %d(%s), ignore the error.\n", "instcomm_get_file_list_from_dir", dir,
               e, strerror(e));
  }
  if (st != 0) return st;
  // No files is a success with a NULL array, so the caller has nothing to free.
  if (found.empty()) {
    *paths = nullptr;
    *count = 0;
    return 0;
  }
  // The array has exactly as many slots as names and so no NULL at the end; the caller must go by
  // *count.
  char **arr = CopyOut(found, found.size());
  if (arr == nullptr) {
    inst_errmsg_add_error(err, "Failed to allocate memory\n");
    return instcomm_status_error(INSTCOMM_E_NOMEM);
  }
  *paths = arr;
  *count = static_cast<uint32_t>(found.size());
  return 0;
}

// Returns bare names of every entry type, not full paths, leaving out ".", ".." and ".CC". Its
// results are errno values: EINVAL for a bad path, EIO when opening or reading fails, and ENOMEM.
// The outputs are set only on success.
int ListNames(const char *dir, uint32_t *count, char ***names) {
  struct stat st;
  if (stat(dir, &st) != 0) {
    const int e = errno;
    INST_TRACE("sds", "Can't orcdir '%s' (errno=%d): Can't stat path parameter: %s\n", dir, e, strerror(e));
    return EINVAL;
  }
  if (!S_ISDIR(st.st_mode)) {
    INST_TRACE("s", "Can't orcdir '%s': Not a directory\n", dir);
    return EINVAL;
  }
  inst::UniqueDir d(opendir(dir));
  if (!d) {
    const int e = errno;
    INST_TRACE("sds", "Can't orcdir '%s' (errno=%d): Can't opendir: %s\n", dir, e, strerror(e));
    return EIO;
  }
  std::vector<std::string> found;
  int rc = 0;
  for (;;) {
    // readdir returns NULL both at the end and on an error, and only errno tells them apart. It
    // must be cleared before each call, or an old value would look like a read error.
    errno = 0;
    struct dirent *ent = readdir(d.get());
    if (ent == nullptr) {
      if (errno != 0) {
        const int e = errno;
        INST_TRACE("sds", "Can't orcdir '%s' (errno=%d): Can't readdir: %s\n", dir, e, strerror(e));
        rc = EIO;
      }
      break;
    }
    if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0 || strcmp(ent->d_name, ".CC") == 0) continue;
    found.emplace_back(ent->d_name);
  }
  // release() gives up ownership first, so the directory is not closed a second time when d goes
  // out of scope.
  if (closedir(d.release()) != 0) {
    const int e = errno;
    INST_TRACE("sds", "While orcdir '%s': Closedir failed (errno=%d): %s\n", dir, e, strerror(e));
  }
  // After a read error the names found so far are dropped; the caller gets no partial list.
  if (rc != 0) return rc;
  // The array starts at 1024 slots and grows by 512, as callers have known it.
  size_t slots = 1024;
  while (slots < found.size()) slots += 512;
  // 1025 names give 1536 slots, with the spare ones NULL. An empty directory still gets an array
  // of 1024 slots, which the caller must free although *count is 0.
  char **arr = CopyOut(found, slots);
  if (arr == nullptr) {
    INST_TRACE("s", "Failed to create path stack for '%s': no enough memory space\n", dir);
    return ENOMEM;
  }
  *names = arr;
  *count = static_cast<uint32_t>(found.size());
  return 0;
}

}  // namespace

// A path that exists but is something else is a success with *is_regular 0. On an error
// *is_regular is left unset, so callers must look at the status first. Links are followed.
extern "C" uint64_t instcomm_check_regular_file(const char *path, uint8_t *is_regular, char **err) {
  const inst::ExportedCall exported;
  if (path == nullptr || is_regular == nullptr) {
    inst_errmsg_add_error(err, "Hit an unexpected NULL pointer while checking file type\n");
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  struct stat st;
  if (stat(path, &st) != 0) {
    const int e = errno;
    INST_TRACE("ssds", "%s: failed to stat %s: %d(%s)\n", "instcomm_check_regular_file", path, e, strerror(e));
    inst_errmsg_add_error(err, "Failed to stat() the file %s (%s)\n", path, strerror(e));
    return instcomm_status_error(INSTCOMM_E_FAILED);
  }
  *is_regular = S_ISREG(st.st_mode) ? 1 : 0;
  return 0;
}

extern "C" uint64_t instcomm_get_file_list_from_dir(const char *dir, uint32_t *count, char ***paths, char **err) {
  if (dir == nullptr || count == nullptr || paths == nullptr) {
    inst_errmsg_add_error(err, "Hit an unexpected NULL pointer while igetting file list from directory\n");
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  const uint64_t nomem = instcomm_status_error(INSTCOMM_E_NOMEM);
  // The vector and strings built while listing can throw when memory runs out, hence the
  // out-of-memory status given to the guard.
  return inst::CallGuarded(nomem, nomem, [&] { return ListRegularFiles(dir, count, paths, err); });
}

extern "C" int instcomm_orcdir(const char *dir, uint32_t *count, char ***names) {
  if (dir == nullptr || count == nullptr || names == nullptr) {
    INST_TRACE("s", "Invalid argument(s) passed to function %s\n", "instcomm_orcdir");
    return EINVAL;
  }
  return inst::CallGuarded(ENOMEM, ENOMEM, [&] { return ListNames(dir, count, names); });
}

// Returns 1 as soon as a line contains pattern as plain text, not as a regular expression. A null
// argument or a file that cannot be opened gives 0, the same as no match.
extern "C" int instcomm_check_status_string(const char *pattern, const char *path) {
  const inst::ExportedCall exported;
  if (pattern == nullptr || path == nullptr) return 0;
  const inst::UniqueFile f(fopen(path, "r"));
  if (!f) {
    INST_TRACE("ss", "Error opening %s for checking rpm status (%s)\n", path, strerror(errno));
    return 0;
  }
  char line[512];
  int found = 0;
  while (found == 0 && fgets(line, sizeof line, f.get()) != nullptr) {
    if (strstr(line, pattern) != nullptr) found = 1;
  }
  return found;
}
