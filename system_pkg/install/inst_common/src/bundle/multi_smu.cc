// SMUs of which an install operation may carry only one: host-ISO SMU bundles,
// and kernel SMUs of each kernel-SMU type; and SMUs of other vendors.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "bundle/bundle_util.h"
#include "bundle/smu_entry.h"
#include "base/c_boundary.h"
#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "instcomm_bundle.h"
#include "instcomm_runner.h"
#include "instcomm_status.h"

namespace inst::bundle {

namespace {

// Finds host-ISO SMU bundles that occur more than once in a package list, and tells whether a
// bundle's first package is a thirdparty one. It also makes and frees the name-and-time entries
// that the kernel SMU search shares. The host-ISO search classifies every package, and only when
// it counts two or more does it go through them again to read times and build entries. Those
// entries are raw pointers held in a vector of the exported function, which either passes them to
// the caller or frees them all.
std::string TimeText(uint64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm_t;
  char buf[32] = "";
  if (localtime_r(&tt, &tm_t) != nullptr) strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm_t);
  return buf;
}

}  // namespace

// Returns a zero-initialised entry holding its own copies of the name and the formatted time,
// which the receiver must release. It is all or nothing: if any allocation fails, the parts made
// so far are freed and std::bad_alloc is thrown.
smu_time_entry *NewEntry(const char *name, uint64_t t) {
  auto *e = static_cast<smu_time_entry *>(calloc(1, sizeof(smu_time_entry)));
  if (e == nullptr) throw std::bad_alloc();
  e->name = strdup(name);
  e->time_text = strdup(TimeText(t).c_str());
  if (e->name == nullptr || e->time_text == nullptr) {
    free(e->name);
    free(e->time_text);
    free(e);
    throw std::bad_alloc();
  }
  BUNDLE_LOG("sDs", "SMU %s timestamp=%lu, [%s]\n", name, static_cast<unsigned long>(t), e->time_text);
  return e;
}

// Accepts null, so callers need not check their slots first.
void FreeEntry(smu_time_entry *e) {
  if (e == nullptr) return;
  free(e->name);
  free(e->time_text);
  free(e);
}

}  // namespace inst::bundle

namespace {

using inst::Status;
using inst::bundle::FreeEntry;
using inst::bundle::NewEntry;

// Whether the package is a host-ISO SMU bundle; a status that ends the call
// otherwise (with the message for the user).
Status IsHostIsoSmu(const std::string &dir, const char *name, bool &host_iso, char *msg, uint32_t msg_size) {
  // The two parts are joined without a separator, so dir has to end in a slash: "/tmp/bt/" and
  // "h1.tar" give "/tmp/bt/h1.tar".
  const std::string path = dir + name;
  if (access(path.c_str(), F_OK) != 0) {
    BUNDLE_LOG("ss", "Error: Package %s does not exist at %s path\n", name, dir.c_str());
    if (msg != nullptr && msg_size > 0)
      snprintf(msg, msg_size, "Error: Package %s does not exist in repository \n", name);
    return Status::Error(INSTCOMM_E_PKG_NOT_IN_REPO);
  }
  uint32_t type = 0;
  int32_t sub = 0;
  char *err = nullptr;
  const Status st = Status::Code(instcomm_get_file_package_type(path.c_str(), &type, &sub, nullptr, nullptr, &err));
  // The detailed text is not passed on; the user's message is written here, and only for a missing
  // package or lack of space.
  free(err);
  if (st == Status::Error(INSTCOMM_E_NO_SPACE)) {
    BUNDLE_LOG("", "Not enough space in boot partition\n");
    inst::bundle::LogDiskUsage();
    if (msg != nullptr && msg_size > 0) {
      snprintf(
          msg, msg_size,
          "Error as no enough space to proceed with installation.\n1. Please remove unwanted inactive packages.\n2. "
          "Delete old core files on disk1.\n3. Ensure the free space in rootfs is at least twice the total size "
          "of all packages being installed.\n");
    }
    return st;
  }
  if (!st.ok()) {
    BUNDLE_LOG("sD", "Failed to determine type of package %s: %ld\n", path.c_str(), static_cast<long>(st.code()));
    return st;
  }
  // Classification can succeed and still not know the file. That counts as a failure here, so one
  // unknown file ends the whole search.
  if (type == INST_PKG_FILE_UNKNOWN) {
    BUNDLE_LOG("s", "Error: Unable to determine the package type of %s\n", name);
    return Status::Failed();
  }
  host_iso = type == INST_PKG_FILE_BUNDLE_HOST_ISO;
  return Status::OK();
}

// Only the time is wanted, so the error text and bundle information are released at once, whether
// or not the call succeeded.
Status BundleTime(const std::string &path, const char *fn, uint64_t &t) {
  uint8_t found = 0;
  bundle_info *info = nullptr;
  char *err = nullptr;
  const Status st = Status::Code(
      instcomm_get_bundle_info_all(path.c_str(), nullptr, &found, nullptr, nullptr, nullptr, nullptr, &info, &t, &err));
  free(err);
  free_bundle_info(&info);
  if (!st.ok()) BUNDLE_LOG("ss", "%s: failed to get information for tar file %s\n", fn, path.c_str());
  return st;
}

// Leaves the entries made so far in the caller's vector on an early return or an exception, so the
// caller must free them. The index in newest is written only when a time greater than 0 is found.
Status HostIsoSmus(const std::string &dir, uint32_t count, char **pkgs, uint8_t *single, char *msg, uint32_t msg_size,
                   std::vector<smu_time_entry *> &entries, int32_t &newest) {
  const char *fn = "instcomm_find_multiple_host_iso_smu";
  int host_count = 0;
  for (uint32_t i = 0; i < count; ++i) {
    bool host_iso = false;
    if (const Status st = IsHostIsoSmu(dir, pkgs[i], host_iso, msg, msg_size); !st.ok()) return st;
    host_count += host_iso ? 1 : 0;
  }
  BUNDLE_LOG("d", "host_iso_smu_count : %d\n", host_count);
  // With no more than one such bundle there is nothing to report: single keeps the caller's value
  // and the list stays empty.
  if (host_count <= 1) return Status::OK();
  BUNDLE_LOG("", "Error: Contains more than one host.iso SMUs\n");
  *single = 0;
  uint64_t latest = 0;
  for (uint32_t i = 0; i < count; ++i) {
    bool host_iso = false;
    if (const Status st = IsHostIsoSmu(dir, pkgs[i], host_iso, msg, msg_size); !st.ok()) return st;
    if (!host_iso) continue;
    uint64_t t = 0;
    if (const Status st = BundleTime(dir + pkgs[i], fn, t); !st.ok()) return st;
    entries.push_back(NewEntry(pkgs[i], t));
    // The comparison is strict, so of two bundles with the same time the earlier one stays the
    // newest.
    if (t > latest) {
      latest = t;
      // The index counts entries, not input packages. For h1.tar, p.tar and h2.tar with times 100
      // and 200 for the host-ISO bundles, h2.tar is entry 1.
      newest = static_cast<int32_t>(entries.size() - 1);
    }
  }
  return Status::OK();
}

}  // namespace

extern "C" {

// On success the caller receives the array and its entries and has to free both. An empty result
// is a null list with count 0 and newest -1. Invalid arguments are refused before any output is
// written, while msg may be null if no text is wanted.
uint64_t instcomm_find_multiple_host_iso_smu(const char *dir, uint32_t count, char **pkgs, uint8_t *single, char *msg,
                                             uint32_t msg_size, smu_time_entry ***list, int32_t *list_count,
                                             int32_t *newest) {
  if (dir == nullptr || (pkgs == nullptr && count != 0) || single == nullptr || list == nullptr ||
      list_count == nullptr || newest == nullptr) {
    return Status::Invalid().code();
  }
  std::vector<smu_time_entry *> entries;
  int32_t latest = -1;
  // The entries made before a failure go below, on every path.
  const uint64_t st = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    return HostIsoSmus(dir, count, pkgs, single, msg, msg_size, entries, latest);
  });
  // calloc reports failure by returning null and does not throw, so this step can stay outside the
  // guarded call. It is skipped when there are no entries.
  smu_time_entry **array = nullptr;
  if (st == 0 && !entries.empty()) {
    array = static_cast<smu_time_entry **>(calloc(entries.size(), sizeof(smu_time_entry *)));
    if (array != nullptr) std::copy(entries.begin(), entries.end(), array);
  }
  // Either the search or the array failed. The vector does not own what its pointers refer to, so
  // each entry is freed by hand, and the list outputs are reset to the empty result.
  if (st != 0 || (array == nullptr && !entries.empty())) {
    for (smu_time_entry *e : entries) FreeEntry(e);
    *list = nullptr;
    *list_count = 0;
    *newest = -1;
    return st != 0 ? st : Status::NoMemory().code();
  }
  *list = array;
  *list_count = static_cast<int32_t>(entries.size());
  *newest = latest;
  return 0;
}

// Count must be the number of slots in the array. Null slots and records without items are
// accepted, which lets this clean up a partly built result. The caller's pointer is set to null,
// so a repeated call returns early.
void free_kernel_smu_info(kernel_smu_info ***p, uint32_t count) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  if (p == nullptr || *p == nullptr) return;
  for (uint32_t k = 0; k < count; ++k) {
    kernel_smu_info *r = (*p)[k];
    if (r == nullptr) continue;
    for (uint32_t i = 0; r->items != nullptr && i < r->count; ++i) FreeEntry(r->items[i]);
    free(r->items);
    free(r);
  }
  free(*p);
  *p = nullptr;
}

// Writes 1 to the flag when the first listed package name contains "thirdparty", and otherwise
// leaves it alone, so the caller must set it to 0 beforehand.
uint64_t instcomm_has_thirdparty_smu(const char *bundle, uint8_t *flag) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    const char *fn = "instcomm_has_thirdparty_smu";
    if (bundle == nullptr || flag == nullptr) return Status::Invalid();
    if (access(bundle, F_OK) != 0) {
      BUNDLE_LOG("ss", "%s: Error! file %s doesn't exist\n", fn, bundle);
      // A missing file gives plain EINVAL, 22, and not the package status used by the host-ISO
      // search.
      return Status::PlainErrno(EINVAL);
    }
    uint8_t found = 0;
    uint32_t n = 0;
    char **names = nullptr;
    bundle_info *info = nullptr;
    char *err = nullptr;
    const Status st = Status::Code(
        instcomm_get_bundle_info_all(bundle, nullptr, &found, &n, &names, nullptr, nullptr, &info, nullptr, &err));
    free(err);
    if (!st.ok()) {
      BUNDLE_LOG("ss", "%s: failed to get information for tar file %s\n", fn, bundle);
    } else if (n > 0 && names != nullptr && names[0] != nullptr && strstr(names[0], "thirdparty") != nullptr) {
      *flag = 1;
    }
    // Reached after success and failure alike, so names and information are released on both
    // paths.
    inst_free_string_list(n, &names);
    free_bundle_info(&info);
    return st;
  });
}

}  // extern "C"
