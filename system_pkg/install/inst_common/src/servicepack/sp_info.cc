// Service-pack info files: the declared package count of a VM type and the RPM
// names of its "Packagepath:" lines.
#include "servicepack/sp_info.h"

#include <errno.h>
#include <limits.h>
#include <regex.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "base/regular_file.h"
#include "inst_strlist.h"
#include "instcomm_rpm.h"
#include "instcomm_sp.h"
#include "servicepack/sp_common.h"

namespace inst::sp {
namespace {

constexpr const char kCountFn[] = "instcomm_get_pkg_count_from_sp";
constexpr const char kRpmsFn[] = "instcomm_get_sp_rpms_from_info";
constexpr const char kSeparateFn[] = "instcomm_get_sp_rpms_from_info_separate";

// Type 7 has no count line of its own, so it gives NULL here; ReadSpRpms adds up the counts of
// types 1, 2 and 3 instead.
const char *CountKey(uint32_t vm_type) {
  switch (vm_type) {
    case 1:
      return "Hostcount";
    case 2:
      return "Rovozazacount";
    case 3:
      return "Ykvcount";
    default:
      return nullptr;
  }
}

const char *DirMarker(uint32_t vm_type) {
  switch (vm_type) {
    case 1:
      return "host_rpms";
    case 2:
      return "tessarin_rpms";
    case 3:
      return "ykv_rpms";
    // "_rpms" is part of each of the three markers above, so the substring test in ReadSpRpms
    // accepts the directories of all types.
    case 7:
      return "_rpms";
    default:
      return nullptr;
  }
}

// The value of a "<key>: <decimal>" line (whitespace after the colon optional).
bool CountLine(const std::string &line, const std::string &key, long long &value) {
  // The colon must follow the key at once: "Hostcount: 4" passes, "Hostcounts: 4" does not. The
  // size test comes before the index so that a line holding only the key is refused.
  if (line.compare(0, key.size(), key) != 0 || line.size() <= key.size() || line[key.size()] != ':') return false;
  const char *p = line.c_str() + key.size() + 1;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
  char *end = nullptr;
  errno = 0;
  const long long v = strtoll(p, &end, 10);
  // No digits after the colon: the line is ignored and value keeps what an earlier line gave it.
  if (end == p) return false;
  // An overflow is turned into a negative number, which the range check in DeclaredCount reports
  // as a failure.
  value = errno == ERANGE ? LLONG_MIN : v;
  return true;
}

// Architectures of the VM type; 7 joins those of 1, 2 and 3 without repeats.
std::vector<std::string> Archs(uint32_t vm_type) {
  plat_arch_info info{};
  instcomm_get_arch_info(&info);
  std::vector<std::string> out;
  auto add = [&](uint32_t kind) {
    uint8_t n = 0;
    char **list = instcomm_get_arch_list(kind, &info, &n);
    for (uint8_t i = 0; list != nullptr && i < n; ++i) {
      // The names are copied into strings because info is released before the function returns.
      // The search keeps the first of equal names, so the order follows the calls of add.
      if (list[i] != nullptr && std::find(out.begin(), out.end(), list[i]) == out.end()) out.emplace_back(list[i]);
    }
  };
  if (vm_type == 7) {
    add(1);
    add(2);
    add(3);
  } else {
    add(vm_type);
  }
  free_plat_arch_info(&info);
  return out;
}

// Owns a compiled pattern. Copying is off because two owners would free the same pattern twice,
// and ok_ keeps regfree away from a pattern that did not compile.
class Regex {
 public:
  explicit Regex(const std::string &pattern) { ok_ = regcomp(&re_, pattern.c_str(), REG_EXTENDED) == 0; }
  ~Regex() {
    if (ok_) regfree(&re_);
  }
  Regex(const Regex &) = delete;
  Regex &operator=(const Regex &) = delete;
  bool ok() const { return ok_; }
  regex_t *get() { return &re_; }

 private:
  regex_t re_{};
  bool ok_ = false;
};

}  // namespace

Status DeclaredCount(const char *path, uint32_t vm_type, int32_t &count) {
  if (access(path, F_OK) != 0) {
    INST_TRACE("ss", "SPERROR: %s Failed to access %s\n", kCountFn, path);
    return Status::Error(INSTCOMM_E_ACCESS);
  }
  std::string text;
  if (const int err = ReadRegularFile(path, text); err != 0) {
    INST_TRACE("sss", "SPERROR: %s Failed to open %s. Error: %s", kCountFn, path, strerror(err));
    return Status::Failed();
  }
  Status status;
  // Starts at 0, so a file without the wanted line declares no packages and is not an error.
  long long value = 0;
  const char *key = CountKey(vm_type);
  if (key == nullptr) {
    INST_TRACE("", "ERROR: unsupported vm_type\n");
    status = Status::Failed();
  } else {
    std::istringstream in(text);
    // All lines are read and the last valid one wins: "Ykvcount: 1" followed by "Ykvcount: 3"
    // gives 3.
    for (std::string line; std::getline(in, line);) (void)CountLine(line, key, value);
  }
  if (value < 0 || value > INT32_MAX) {
    // A count that is no package number would size lists from garbage.
    INST_TRACE("ssd", "SPERROR: %s SP: %s Vmtype: %d has an invalid package count\n", kCountFn, path,
               static_cast<int32_t>(vm_type));
    return Status::Failed();
  }
  if (value != 0) {
    INST_TRACE("ssdd", "SPINFO: %s SP: %s Vmtype: %d Count: %d \n", kCountFn, path, static_cast<int32_t>(vm_type),
               static_cast<int32_t>(value));
    // Written only for a non-zero number, so callers have to preset count; the callers in
    // ReadSpRpms start it at 0.
    count = static_cast<int32_t>(value);
  } else {
    INST_TRACE("sss", "SPWARNING: %s No rpms present for SP: %s Vmtype: %s\n", kCountFn, path,
               inst_ldpath_domain_name(vm_type));
  }
  return status;
}

// Builds a pattern from the architectures of the VM type, adds up the declared counts and, only if
// the total is not 0, collects the matching names. rpms and *declared_out are reset first, so no
// old contents survive a failure.
Status ReadSpRpms(const char *path, uint32_t vm_type, std::vector<std::string> &rpms, int64_t *declared_out) {
  rpms.clear();
  if (declared_out != nullptr) *declared_out = 0;
  const std::vector<std::string> archs = Archs(vm_type);
  std::string alternation;
  // Two architectures such as x86_64 and noarch are joined to "x86_64|noarch".
  for (const std::string &a : archs) alternation += (alternation.empty() ? "" : "|") + a;
  // With no known architecture, any ending before ".rpm" is accepted.
  if (alternation.empty()) alternation = ".*";
  INST_TRACE("s", "SPINFO: all_arch_regex %s\n", alternation.c_str());
  // Group 1 is the first path component and group 2 the file name with its architecture but
  // without ".rpm". If x86_64 is among the architectures, "Packagepath:
  // ykv_rpms/a-1-r1.x86_64.rpm" gives "ykv_rpms" and "a-1-r1.x86_64".
  Regex re("Packagepath:[[:space:]]+([^/]*)/(.*\\.(" + alternation + "))\\.rpm");
  if (!re.ok()) {
    INST_TRACE("", "ERROR: Could not compile regular expression.\n");
    return Status::Failed();
  }
  if (access(path, F_OK) != 0) {
    INST_TRACE("s", "ERROR: Failed to access %s\n", path);
    return Status::Error(INSTCOMM_E_ACCESS);
  }
  const char *marker = DirMarker(vm_type);
  if (marker == nullptr) {
    INST_TRACE("d", "ERROR: Unsupported vm_type %d\n", static_cast<int32_t>(vm_type));
    return Status::Failed();
  }
  // 64 bits wide, because three counts of up to INT32_MAX each can add up to more than 32 bits
  // hold.
  int64_t declared = 0;
  if (vm_type == 7) {
    for (uint32_t kind : {2u, 1u, 3u}) {
      int32_t one = 0;
      // One type that cannot be read fails the whole call; a type that is merely not declared adds
      // 0.
      if (const Status st = DeclaredCount(path, kind, one); !st.ok()) return st;
      declared += one;
    }
  } else {
    int32_t one = 0;
    if (const Status st = DeclaredCount(path, vm_type, one); !st.ok()) return st;
    declared = one;
  }
  if (declared_out != nullptr) *declared_out = declared;
  // The declared count decides whether names are read at all: with 0, "Packagepath:" lines in the
  // file are ignored. A non-zero count is not compared with the number of names found.
  if (declared == 0) {
    INST_TRACE("ds", "SPINFO: No rpms found for %d vm in sp %s\n", static_cast<int32_t>(vm_type), path);
    return Status::OK();
  }
  std::string text;
  if (const int err = ReadRegularFile(path, text); err != 0) {
    INST_TRACE("ss", "ERROR: Unable to open file %s error %s\n", path, strerror(err));
    return Status::Failed();
  }
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // One slot for the whole match and three for the groups of the pattern.
    regmatch_t m[4];
    const int rc = regexec(re.get(), line.c_str(), 4, m, 0);
    if (rc == REG_NOMATCH) continue;
    if (rc != 0) {
      char why[128];
      regerror(rc, re.get(), why, sizeof why);
      if (SpDebug()) INST_TRACE("s", "SPDEBUG: Regex match failed: %s\n", why);
      // An error in matching one line skips that line only; the names of the others are still
      // collected.
      continue;
    }
    if (m[1].rm_so < 0 || m[2].rm_so < 0) continue;
    const std::string dir = line.substr(m[1].rm_so, m[1].rm_eo - m[1].rm_so);
    // The marker may stand anywhere in the directory name. Lines of other VM types match the
    // pattern too and are dropped here. Repeats are kept.
    if (dir.find(marker) != std::string::npos) rpms.push_back(line.substr(m[2].rm_so, m[2].rm_eo - m[2].rm_so));
  }
  if (SpDebug()) {
    for (const std::string &r : rpms) INST_TRACE("ss", "SPDEBUG: %s %s\n", kRpmsFn, r.c_str());
  }
  return Status::OK();
}

}  // namespace inst::sp

using inst::Status;

extern "C" uint64_t instcomm_get_pkg_count_from_sp(const char *path, int32_t *count, uint32_t vm_type) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    // *count is left as the caller set it when the file declares 0 packages, although the call
    // succeeds.
    if (path == nullptr || count == nullptr) return Status::Invalid();
    return inst::sp::DeclaredCount(path, vm_type, *count);
  });
}

extern "C" uint64_t instcomm_get_sp_rpms_from_info(const char *path, uint32_t vm_type, char ***rpms, uint32_t *count) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (path == nullptr || rpms == nullptr || count == nullptr) return Status::Invalid();
    std::vector<std::string> names;
    int64_t declared = 0;
    if (const Status st = inst::sp::ReadSpRpms(path, vm_type, names, &declared); !st.ok()) return st;
    // A declared count of 0 hands over nothing; otherwise an allocated list,
    // empty when no line qualified.
    if (declared == 0) {
      *rpms = nullptr;
      *count = 0;
      return Status::OK();
    }
    char **list = nullptr;
    try {
      // The min_room of 1 makes an empty result an allocated array, which tells "declared but
      // nothing qualified" from "nothing declared", where the caller gets NULL.
      list = inst::sp::HeapList(names, 1);
    } catch (const std::bad_alloc &) {
      INST_TRACE("d", "ERROR: Failed to allocate memory for rpm_list count %u", static_cast<uint32_t>(names.size()));
      return Status::NoMemory();
    }
    *rpms = list;
    *count = static_cast<uint32_t>(names.size());
    return Status::OK();
  });
}

extern "C" uint64_t instcomm_get_sp_rpms_from_info_separate(const char *dir, char **names, int32_t name_count,
                                                            char ***ykv, int32_t *ykv_count, char ***admin,
                                                            int32_t *admin_count, char ***host, int32_t *host_count) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    // Tested first, so a count of 0 succeeds even with null pointers, and the outputs are not
    // written.
    if (name_count == 0) {
      INST_TRACE("", "INFO: Input SP count is 0 skip processing further\n");
      return Status::OK();
    }
    if (dir == nullptr || names == nullptr || ykv == nullptr || ykv_count == nullptr || admin == nullptr ||
        admin_count == nullptr || host == nullptr || host_count == nullptr || name_count < 0) {
      return Status::Invalid();
    }
    struct Kind {
      uint32_t vm;
      std::vector<std::string> merged;
    };
    // The order is tied to the outputs below: index 0 goes to ykv, 1 to admin and 2 to host.
    // Reordering it would hand lists to the wrong caller arguments.
    Kind kinds[] = {{3, {}}, {2, {}}, {1, {}}};
    for (int32_t i = 0; i < name_count; ++i) {
      const char *name = names[i];
      // An info file name stays inside dir.
      if (name == nullptr || strchr(name, '/') != nullptr || strcmp(name, "..") == 0) return Status::Invalid();
      const std::string path = std::string(dir) + "/" + name;
      INST_TRACE("s", "INFO: Getting sp rpms for %s\n", name);
      for (Kind &k : kinds) {
        std::vector<std::string> one;
        if (const Status st = inst::sp::ReadSpRpms(path.c_str(), k.vm, one); !st.ok()) {
          if (k.vm == 3) {
            INST_TRACE("s", "ERROR: %s Failed to get ykv sp rpms\n", inst::sp::kSeparateFn);
          } else if (k.vm == 2) {
            INST_TRACE("s", "ERROR: %s Failed to get rovozaza sp rpms\n", inst::sp::kSeparateFn);
          } else {
            INST_TRACE("s", "ERROR: %s Failed to get host sp rpms\n", inst::sp::kSeparateFn);
          }
          // One unreadable info file ends the call before an output is written, so the caller has
          // nothing to free.
          return st;
        }
        for (std::string &r : one) {
          // An RPM carried by several service packs is listed once per kind, at the place where it
          // was first seen.
          if (std::find(k.merged.begin(), k.merged.end(), r) == k.merged.end()) k.merged.push_back(std::move(r));
        }
      }
    }
    // Starts as NULL, so that after a failed allocation the clean-up passes NULL and not garbage
    // for the lists not yet built. The outputs are set only once all three exist.
    char **lists[3] = {};
    try {
      // A kind without names gives NULL with a count of 0, unlike instcomm_get_sp_rpms_from_info,
      // which asks for an allocated empty array.
      for (int k = 0; k < 3; ++k) lists[k] = inst::sp::HeapList(kinds[k].merged);
    } catch (const std::bad_alloc &) {
      for (int k = 0; k < 3; ++k) inst_free_string_list(static_cast<uint32_t>(kinds[k].merged.size()), &lists[k]);
      return Status::NoMemory();
    }
    *ykv = lists[0];
    *ykv_count = static_cast<int32_t>(kinds[0].merged.size());
    *admin = lists[1];
    *admin_count = static_cast<int32_t>(kinds[1].merged.size());
    *host = lists[2];
    *host_count = static_cast<int32_t>(kinds[2].merged.size());
    return Status::OK();
  });
}
