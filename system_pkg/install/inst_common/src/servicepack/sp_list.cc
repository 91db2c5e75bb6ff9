// The service-pack list: info files found by name in a folder, one entry per
// file with its RPM names for a VM type.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "inst_strlist.h"
#include "instcomm_fileutil.h"
#include "instcomm_rpm.h"
#include "instcomm_sp.h"
#include "rpm/rpm_log.h"
#include "servicepack/sp_common.h"
#include "servicepack/sp_info.h"

using inst::Status;

namespace {

// Builds the list of service packs found in a folder. The folder is listed, the names that
// instcomm_is_sp accepts are kept, and for each of them the info file is read for the RPM names of
// one VM type. The finished service_pack is heap memory owned by the caller, who releases it with
// free_service_pack. Presence bits record which parts of the structures are filled, and the
// display and release functions go by them. Several calls succeed without writing their outputs
// when there is nothing to report, so callers set those outputs beforehand.
constexpr const char kFilesFn[] = "instcomm_get_sp_files_in_dir";
constexpr const char kCountFn[] = "instcomm_get_sp_count";
constexpr const char kFillFn[] = "instcomm_fill_splist";
constexpr const char kMembootFn[] = "instcomm_memboot_get_sp_list_from_sp_info";

// An info file's name names a file inside the folder.
bool PlainName(const char *name) { return name != nullptr && strchr(name, '/') == nullptr && strcmp(name, "..") != 0; }

// Releases what the first n entries own, then the array itself. Entries past n may be left out
// only if they hold nothing, which calloc guarantees for those not yet filled.
void FreeEntries(sp_detail *entries, uint32_t n) {
  if (entries == nullptr) return;
  for (uint32_t i = 0; i < n; ++i) marsh_sp_detail_free_ext(&entries[i], free, nullptr, 0);
  free(entries);
}

}  // namespace

// Copies the service-pack names out of entries, so the result does not depend on the input array.
// When no name qualifies, the caller still receives an allocated array with *sp_count 0 and has to
// free it.
extern "C" uint64_t instcomm_get_sp_count(char **entries, int32_t count, char ***names, int32_t *sp_count) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    // A count of 0 is a success that leaves both outputs as they were. It comes before the pointer
    // checks, so null pointers are accepted in that case.
    if (count == 0) {
      INST_TRACE("s", "WARNING: %s Pkg_count is 0", kCountFn);
      return Status::OK();
    }
    if (entries == nullptr || names == nullptr || sp_count == nullptr || count < 0) return Status::Invalid();
    std::vector<std::string> kept;
    for (int32_t i = 0; i < count; ++i) {
      if (entries[i] != nullptr && instcomm_is_sp(entries[i])) {
        kept.emplace_back(entries[i]);
        INST_TRACE("s", "INFO:  SP found %s\n", entries[i]);
      }
    }
    *names = inst::sp::HeapList(kept, 1);
    *sp_count = static_cast<int32_t>(kept.size());
    return Status::OK();
  });
}

// Writes *names and *count only when at least one service pack is found. An empty folder and a
// folder without service packs both return OK with the outputs untouched, so callers start with
// null and 0.
extern "C" uint64_t instcomm_get_sp_files_in_dir(const char *dir, char ***names, uint32_t *count) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (dir == nullptr || names == nullptr || count == nullptr) return Status::Invalid();
    uint32_t n = 0;
    char **entries = nullptr;
    // The error number from the directory listing becomes the status as it is.
    if (const int err = instcomm_orcdir(dir, &n, &entries); err != 0) {
      INST_TRACE("ss", "ERROR: %s failed to read dir %s \n", kFilesFn, dir);
      return Status::Code(static_cast<uint64_t>(err));
    }
    // Releases the directory listing on each return below. It keeps a pointer to the entries
    // variable and is declared after it, so it runs while that variable still exists.
    struct Free {
      uint32_t n;
      char ***list;
      ~Free() { inst_free_string_list(n, list); }
    } free_entries{n, &entries};
    if (n == 0) {
      INST_TRACE("ss", "INFO: %s No files in %s\n", kFilesFn, dir);
      return Status::OK();
    }
    char shown[512];
    inst_print_list(shown, sizeof shown, entries, n);
    INST_TRACE("s", "%s\n", shown);
    char **sp = nullptr;
    int32_t sp_n = 0;
    if (const Status st = Status::Code(instcomm_get_sp_count(entries, static_cast<int32_t>(n), &sp, &sp_n)); !st.ok()) {
      INST_TRACE("s", "ERROR: %s failed to get SP names\n", kFilesFn);
      return st;
    }
    // The filter allocates an array even when it keeps nothing. It is freed here because this path
    // hands nothing to the caller.
    if (sp_n == 0) {
      inst_free_string_list(0, &sp);
      INST_TRACE("ss", "INFO: %s No SP files in %s\n", kFilesFn, dir);
      return Status::OK();
    }
    *names = sp;
    *count = static_cast<uint32_t>(sp_n);
    return Status::OK();
  });
}

// Builds the whole list or nothing: *out is written only after every info file has been read, and
// any failure releases the entries made so far.
extern "C" uint64_t instcomm_fill_splist(char **names, const char *dir, uint32_t count, service_pack **out,
                                         uint32_t vm_type) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    // This has to come before the pointer checks, because the memory-boot caller passes a null
    // names array with count 0 when it found no service packs. *out is not written then.
    if (count == 0) {
      INST_TRACE("s", "SPWARNING: %s No SP's to fill\n", kFillFn);
      return Status::OK();
    }
    if (names == nullptr || dir == nullptr || out == nullptr) return Status::Invalid();
    auto *list = static_cast<service_pack *>(calloc(1, sizeof(service_pack)));
    if (list == nullptr) return Status::Invalid();
    // Zeroed memory makes the pointers null and the presence bits clear in entries that the loop
    // has not reached.
    auto *entries = static_cast<sp_detail *>(calloc(count, sizeof(sp_detail)));
    if (entries == nullptr) {
      INST_TRACE("ssd", "Unexpected NULL pointer %s found in %s:%d\n", "_PTR_", kFillFn, __LINE__);
      free(list);
      return Status::Invalid();
    }
    Status status;
    uint32_t filled = 0;
    try {
      for (uint32_t i = 0; i < count && status.ok(); ++i) {
        // The name is joined to dir below, so a name with a slash or ".." itself would lead out of
        // the folder.
        if (!PlainName(names[i])) {
          status = Status::Invalid();
          break;
        }
        sp_detail &e = entries[i];
        e.name = strdup(names[i]);
        if (e.name == nullptr) throw std::bad_alloc();
        // In an entry, bit 0 goes with the name and bit 1 with the RPM list.
        marsh_presence_set(e.presence, 0);
        // Counted as soon as the name is stored and before the file is read. With names a and b
        // where b's file is missing, filled is 2 at the failure, so b's copied name is released
        // along with a's entry.
        filled = i + 1;
        const std::string path = std::string(dir) + "/" + names[i];
        std::vector<std::string> rpms;
        status = inst::sp::ReadSpRpms(path.c_str(), vm_type, rpms);
        if (!status.ok()) break;
        e.rpms = inst::sp::HeapList(rpms);
        e.rpm_count = static_cast<uint32_t>(rpms.size());
        // Set even when the file yields no RPMs. In that case rpms is null and rpm_count is 0, and
        // the bit says that the file was read.
        marsh_presence_set(e.presence, 1);
        INST_TRACE("sds", "SPINFO  %s Filled info for SP%d: %s\n", kFillFn, static_cast<int32_t>(i + 1), names[i]);
      }
    } catch (const std::bad_alloc &) {
      // Caught here and not left to the outer guard, because list and entries are raw pointers
      // that only the cleanup below releases.
      status = Status::NoMemory();
    }
    if (!status.ok()) {
      // The same text is logged for every failure, including an info file that can't be opened.
      // The returned status tells them apart.
      INST_TRACE("s", "SPERROR: Allocation failure %s\n", kFillFn);
      FreeEntries(entries, filled);
      free(list);
      return status;
    }
    list->sp_details = entries;
    list->count = count;
    // Without this bit the display function, the name extraction and free_service_pack treat the
    // record as having no entries.
    marsh_presence_set(list->presence, 0);
    *out = list;
    instmgr_show_serv_pack(list, kFillFn);
    return Status::OK();
  });
}

// Looks in "/" and collects the RPMs of all three VM types (7). The first argument has to be
// non-null but is not used otherwise. *out has to be null or a valid list on entry, since it is
// left alone when no service pack is found and is then read for display.
extern "C" uint64_t instcomm_memboot_get_sp_list_from_sp_info(void *unused, service_pack **out) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (unused == nullptr || out == nullptr) {
      RPM_LOG("sd", "Unexpected NULL pointer found in function %s:%d\n", kMembootFn, __LINE__);
      return Status::Invalid();
    }
    // The search status is dropped on purpose, so a failed search leaves these start values in
    // place and counts as no service pack present.
    char **names = nullptr;
    uint32_t n = 0;
    (void)instcomm_get_sp_files_in_dir("/", &names, &n);
    if (n != 0) {
      RPM_LOG("sd", "INFO: %s: Number of SP present: %d\n", kMembootFn, static_cast<int32_t>(n));
    } else {
      RPM_LOG("s", "INFO: %s No SP Present\n", kMembootFn);
    }
    const Status st = Status::Code(instcomm_fill_splist(names, "/", n, out, 7));
    instmgr_show_serv_pack(*out, kMembootFn);
    if (st.ok()) RPM_LOG("", "SP list is filled successfully\n");
    // The names can go now, because instcomm_fill_splist made its own copies.
    inst_free_string_list(n, &names);
    return st;
  });
}

// Writes the list to the log only while SpDebug() is true, and returns 0 in every case. A null
// record or one with bit 0 clear is reported as having no information.
extern "C" int instmgr_show_serv_pack(const service_pack *sp, const char *caller) {
  inst::CallGuardedVoid([&] {
    using inst::sp::SpDebug;
    if (caller != nullptr && SpDebug()) INST_TRACE("s", "SPDISPLAY: Function %s\n", caller);
    if (sp == nullptr || !marsh_presence_test(sp->presence, 0)) {
      if (SpDebug()) INST_TRACE("", "SPINFO: No Service Pack Information\n");
      return;
    }
    if (SpDebug()) INST_TRACE("d", "SPINFO: Displaying information for %d SP's.\n", static_cast<int32_t>(sp->count));
    if (sp->count == 0) {
      if (SpDebug()) INST_TRACE("", "SPWARNING: This is strange SP count is 0\n");
      return;
    }
    for (uint32_t i = 0; i < sp->count && sp->sp_details != nullptr; ++i) {
      const sp_detail &e = sp->sp_details[i];
      if (SpDebug()) {
        INST_TRACE("sd", "    SP Name: %s Rpm Count: %d\n", e.name != nullptr ? e.name : "(nil)",
                   static_cast<int32_t>(e.rpm_count));
      }
      // Stops at once if rpms is null, whatever rpm_count says. The printed numbers start at 1.
      for (uint32_t j = 0; j < e.rpm_count && e.rpms != nullptr; ++j) {
        if (SpDebug()) {
          INST_TRACE("ds", "      %d %s\n", static_cast<int32_t>(j + 1), e.rpms[j] != nullptr ? e.rpms[j] : "(nil)");
        }
      }
    }
  });
  return 0;
}

extern "C" void free_service_pack(service_pack *sp) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  if (sp == nullptr) return;
  // The entries are touched only when bit 0 is set. A record with count 3 and the bit clear loses
  // only its own memory.
  if (marsh_presence_test(sp->presence, 0) && sp->count != 0) FreeEntries(sp->sp_details, sp->count);
  free(sp);
}
