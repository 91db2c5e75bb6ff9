// Kernel SMUs of which an install operation may carry one of each type.
#include <stdlib.h>

#include <array>
#include <new>

#include "bundle/bundle_util.h"
#include "bundle/smu_entry.h"
#include "base/c_boundary.h"
#include "inst_pkg_fmt.h"
#include "instcomm_bundle.h"
#include "instcomm_pkgclass.h"
#include "instcomm_status.h"

namespace {

using inst::Status;

// Sorts the given packages by kernel SMU type and reports those types that occur more than once. A
// first pass counts the packages of each type; a second, run only if some type repeats, lists them
// with their times and notes the newest. The result has one record for each of the six types,
// indexed by type, and is released with free_kernel_smu_info.
constexpr int kKernelSmuTypes = 6;

}  // namespace

extern "C" {

uint64_t instcomm_find_multiple_kernel_smu(const char *dir, uint32_t count, char **pkgs, uint8_t *single,
                                           kernel_smu_info ***out, int32_t *out_len) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    // In the new package format the call succeeds without writing any output, so the caller must
    // have initialised them.
    if (g_inst_pkg_fmt_info.new_fmt == 1) return Status::OK();
    if (dir == nullptr || (pkgs == nullptr && count != 0) || single == nullptr || out == nullptr ||
        out_len == nullptr) {
      return Status::Invalid();
    }
    std::array<uint32_t, kKernelSmuTypes> counted{};
    for (uint32_t i = 0; i < count; ++i) {
      int32_t type = -1;
      if (const Status st = Status::Code(instcomm_get_kernel_smu_type(dir, pkgs[i], &type, nullptr)); !st.ok()) {
        BUNDLE_LOG("", "Error finding kernel smu type\n");
        return st;
      }
      // Packages whose type lies outside 0 to 5 are passed over here and again in the second pass.
      if (type >= 0 && type < kKernelSmuTypes) ++counted[static_cast<size_t>(type)];
    }
    auto **records = static_cast<kernel_smu_info **>(calloc(kKernelSmuTypes, sizeof(kernel_smu_info *)));
    if (records == nullptr) return Status::NoMemory();
    bool multiple = false;
    Status st;
    // The zeroed array lets a failure halfway be cleaned up, since slots not reached are null.
    for (int k = 0; k < kKernelSmuTypes && st.ok(); ++k) {
      records[k] = static_cast<kernel_smu_info *>(calloc(1, sizeof(kernel_smu_info)));
      if (records[k] == nullptr) {
        st = Status::NoMemory();
      } else if (counted[k] > 1) {
        multiple = true;
        records[k]->items = static_cast<smu_time_entry **>(calloc(counted[k], sizeof(smu_time_entry *)));
        if (records[k]->items == nullptr) st = Status::NoMemory();
      }
    }
    if (st.ok() && multiple) {
      *single = 0;
      std::array<uint64_t, kKernelSmuTypes> latest{};
      for (uint32_t i = 0; i < count && st.ok(); ++i) {
        int32_t type = -1;
        int64_t t = 0;
        if (st = Status::Code(instcomm_get_kernel_smu_type(dir, pkgs[i], &type, &t)); !st.ok()) {
          BUNDLE_LOG("", "Error finding kernel smu type\n");
          break;
        }
        // Types found only once have no items array, so their packages are skipped.
        if (type < 0 || type >= kKernelSmuTypes || records[type]->items == nullptr) continue;
        kernel_smu_info &r = *records[type];
        // Out of memory here ends the walk; the records made so far go below.
        try {
          r.items[r.count] = inst::bundle::NewEntry(pkgs[i], static_cast<uint64_t>(t));
        } catch (const std::bad_alloc &) {
          st = Status::NoMemory();
          break;
        }
        if (static_cast<uint64_t>(t) > latest[static_cast<size_t>(type)]) {
          latest[static_cast<size_t>(type)] = static_cast<uint64_t>(t);
          r.newest = r.count;
        }
        // The count grows only after the entry is stored, so cleanup after a failed allocation
        // frees just the finished entries. Times 100 then 200 give newest 1; equal times keep the
        // earlier entry.
        ++r.count;
      }
    }
    if (!st.ok()) {
      free_kernel_smu_info(&records, kKernelSmuTypes);
      return st;
    }
    *out = records;
    *out_len = kKernelSmuTypes;
    return Status::OK();
  });
}

}  // extern "C"
