// The local load-path file of a domain: a short header and the load path on
// one line, replaced whole on every write.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/c_boundary.h"
#include "base/inst_debug.h"
#include "inst_errmsg.h"
#include "instcomm_ldpath.h"
#include "instcomm_log.h"
#include "instcomm_status.h"
#include "ldpath/ldpath_internal.h"
#include "ldpath/ldpath_markers.h"
#include "base/durable_file.h"
#include "base/regular_file.h"
#include "base/unique_fd.h"

using inst::Status;

namespace {

constexpr size_t kNameMax = 4096;

const char *FileOfDomain(uint32_t domain) {
  switch (domain) {
    case 2:
      return "/install/instdb/local/tessarin_ldpath.txt";
    case 3:
    case 4:
      return "/install/instdb/local/ykv_ldpath.txt";
    case 6:
      return "/install/instdb/local/zeb_ldpath.txt";
    default:
      return nullptr;
  }
}

std::string Header(uint32_t domain) {
  char title[256];
  snprintf(title, sizeof title, "%s Loadpath", inst_ldpath_domain_name(domain));
  char when[24];
  long msec = 0;
  inst_debug_clock_text(when, sizeof when, &msec);
  char text[1024];
  snprintf(text, sizeof text, "# %s \n# Updated on %s.%03zd \n# Updated by %s (pid %d) \n\n", title, when,
           static_cast<ssize_t>(msec), program_invocation_short_name, static_cast<int>(getpid()));
  return text;
}

// Makes the missing directories above the file; links already on the way are
// followed, as they are part of how the machine is set up.
void MakeParentDirs(const std::string &file) {
  for (size_t at = file.find('/', 1); at != std::string::npos; at = file.find('/', at + 1)) {
    const std::string dir = file.substr(0, at);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return;
  }
}

// A line that holds the load path: its first character that is not white
// space is neither '#' nor the end.
bool IsLoadPathLine(const char *line) {
  const char *c = line;
  while (*c == ' ' || *c == '\t' || *c == '\v' || *c == '\f' || *c == '\r') ++c;
  return *c != '#' && *c != '\n' && *c != '\0';
}

bool IsLink(const std::string &name) {
  struct stat st {};
  return lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The file is the library's own, always replaced whole by a rename: a link at
// its name is none of ours and is not read through (a write replaces it with
// the file). strerror(ELOOP) alone does not say which file or why.
void ReportLinkRefused(const std::string &name, char **text) {
  instcomm_log("Error! Loadpath file '%s' is a symbolic link, not read: the loadpath file must be a regular file\n",
               name.c_str());
  INST_DEBUG(1, "Error! Loadpath file '%s' is a symbolic link, not read: the loadpath file must be a regular file\n",
             name.c_str());
  inst_errmsg_add_error(text, "Loadpath file %s is a symbolic link, not read: the loadpath file must be a regular file",
                        name.c_str());
}

}  // namespace

extern "C" {

uint64_t instcomm_ldpath_get_local_ldpath_default_file(const char *root, char **name, uint32_t domain) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    const char *file = FileOfDomain(domain);
    if (file == nullptr) return Status::Failed();
    if (name == nullptr) return Status::Invalid();
    const std::string full = std::string(root != nullptr ? root : "") + file;
    // A name that does not fit is refused: a cut one is another file.
    if (full.size() >= kNameMax) {
      INST_DEBUG(1, "Error! Can't allocate loadpath file name\n");
      return Status::Invalid();
    }
    char *copy = strdup(full.c_str());
    if (copy == nullptr) {
      INST_DEBUG(1, "Error! Can't allocate loadpath file name\n");
      return Status::NoMemory();
    }
    INST_DEBUG(4, "Local loadpath file: %s\n", copy);
    *name = copy;
    return Status::OK();
  });
}

uint64_t instcomm_ldpath_write_local_ldpath(const char *ldpath, const char *root, uint32_t domain, char **err) {
  const char *const fn = __func__;
  char *text = nullptr;
  const uint64_t status = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    INST_DEBUG(4, "Entering function %s \n", fn);
    char *name_c = nullptr;
    const Status st = Status::Code(instcomm_ldpath_get_local_ldpath_default_file(root, &name_c, domain));
    if (!st.ok()) {
      INST_DEBUG(1, "Error! Failed to get local ldpath filename for %s, %lx\n", root != nullptr ? root : "null",
                 static_cast<unsigned long>(st.code()));
      inst_errmsg_add_error(&text, "Failed to get local loadpath filename");
      return st;
    }
    const std::string name(name_c);
    free(name_c);
    // Written beside the old file and renamed over it: a crash or a full disk
    // leaves the old file or the new one, never a part.
    const std::string content = Header(domain) + (ldpath != nullptr ? ldpath : "") + "\n";
    int err_no = 0;
    if (inst::ldpath::TakeRootMarker(inst::ldpath::kMarkerFileOpen)) {
      err_no = EIO;
    } else {
      auto done = inst::prefs::ReplaceFileDurably(name, content);
      if (!done.ok() && done.step == inst::prefs::DurableWriteResult::Step::kCreate && done.err == ENOENT) {
        MakeParentDirs(name);
        done = inst::prefs::ReplaceFileDurably(name, content);
      }
      err_no = done.ok() ? 0 : done.err;
    }
    if (err_no != 0) {
      INST_DEBUG(1, "Error! Can't open file %s, %d (%s) \n", name.c_str(), err_no, strerror(err_no));
      inst_errmsg_add_error(&text, "Failed to fopen() loadpath file %s (%s)", name.c_str(), strerror(err_no));
      return Status::Errno(err_no);
    }
    return Status::OK();
  });
  inst_errmsg_hand_over(err, text);
  INST_DEBUG(3, "Leaving  function %s, rc = %lx\n", fn, static_cast<unsigned long>(status));
  return status;
}

uint64_t instcomm_ldpath_get_local_ldpath_str(char **ldpath, const char *root, uint32_t domain, char **err) {
  const char *const fn = __func__;
  char *text = nullptr;
  const uint64_t status = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    INST_DEBUG(4, "Entering function %s \n", fn);
    if (ldpath == nullptr) {
      INST_DEBUG(1, "Error! Parameter is NULL, %s, %d\n", fn, __LINE__);
      inst_errmsg_add_error(&text, "Hit an unexpected NULL pointer while getting local loadpath string");
      return Status::Invalid();
    }
    char *name_c = nullptr;
    const Status st = Status::Code(instcomm_ldpath_get_local_ldpath_default_file(root, &name_c, domain));
    if (!st.ok()) {
      INST_DEBUG(1, "Error! Can't get ldpath file.  %s, %lx\n", root != nullptr ? root : "null",
                 static_cast<unsigned long>(st.code()));
      inst_errmsg_add_error(&text, "Failed to get the loadpath file");
      return st;
    }
    const std::string name(name_c);
    free(name_c);
    // A link at the name is not followed, and a FIFO, device or kernel file
    // there is refused at once instead of read.
    inst::UniqueFd fd = inst::OpenRegularFile(name.c_str(), O_NOFOLLOW);
    inst::UniqueFile f(fd ? fdopen(fd.get(), "r") : nullptr);
    if (f) (void)fd.release();
    if (!f) {
      const int e = errno;
      INST_DEBUG(1, "Error! Can't open file %s, %d (%s) \n", name.c_str(), e, strerror(e));
      // ELOOP is also a loop in the folders above; only a link at the name
      // itself is this refusal.
      if (e == ELOOP && IsLink(name)) ReportLinkRefused(name, &text);
      inst_errmsg_add_error(&text, "Failed to fopen() file %s (%s)", name.c_str(), strerror(e));
      return Status::Errno(e);
    }
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    std::string value;
    bool found = false;
    while ((n = getline(&line, &cap, f.get())) >= 0) {
      INST_DEBUG(4, "current line size %zd, %zd \n\n", static_cast<ssize_t>(cap), n);
      if (!IsLoadPathLine(line)) continue;
      if (n > 0 && line[n - 1] == '\n') --n;
      value.assign(line, static_cast<size_t>(n));
      found = true;
    }
    free(line);
    if (found) {
      char *copy = strdup(value.c_str());
      if (copy == nullptr) {
        INST_DEBUG(1, "Error! Can't allocate ldpath_str_p\n");
        inst_errmsg_add_error(&text, "Failed to allocate memory");
        return Status::NoMemory();
      }
      *ldpath = copy;
    }
    return Status::OK();
  });
  inst_errmsg_hand_over(err, text);
  INST_DEBUG(3, "Leaving  function %s, rc = %lx\n", fn, static_cast<unsigned long>(status));
  return status;
}

}  // extern "C"
