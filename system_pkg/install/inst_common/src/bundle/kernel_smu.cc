// Kernel SMUs of which an install operation may carry one of each type.
#include <stdlib.h>

#include <array>

#include "bundle/bundle_util.h"
#include "bundle/smu_entry.h"
#include "base/c_boundary.h"
#include "inst_pkg_fmt.h"
#include "instcomm_bundle.h"
#include "instcomm_pkgclass.h"
#include "instcomm_status.h"

namespace {

using inst::bundle::NoMemory;

constexpr int kKernelSmuTypes = 6;

}  // namespace

extern "C" {

uint64_t instcomm_find_multiple_kernel_smu(const char *dir, uint32_t count, char **pkgs, uint8_t *single,
                                           kernel_smu_info ***out, int32_t *out_len) {
  if (g_inst_pkg_fmt_info.new_fmt == 1) return 0;
  if (dir == nullptr || (pkgs == nullptr && count != 0) || single == nullptr || out == nullptr || out_len == nullptr) {
    return inst::bundle::Invalid();
  }
  std::array<uint32_t, kKernelSmuTypes> counted{};
  for (uint32_t i = 0; i < count; ++i) {
    int32_t type = -1;
    if (const uint64_t st = instcomm_get_kernel_smu_type(dir, pkgs[i], &type, nullptr); st != 0) {
      BUNDLE_LOG("", "Error finding kernel smu type\n");
      return st;
    }
    if (type >= 0 && type < kKernelSmuTypes) ++counted[static_cast<size_t>(type)];
  }
  auto **records = static_cast<kernel_smu_info **>(calloc(kKernelSmuTypes, sizeof(kernel_smu_info *)));
  if (records == nullptr) return NoMemory();
  bool multiple = false;
  uint64_t st = 0;
  for (int k = 0; k < kKernelSmuTypes && st == 0; ++k) {
    records[k] = static_cast<kernel_smu_info *>(calloc(1, sizeof(kernel_smu_info)));
    if (records[k] == nullptr) {
      st = NoMemory();
    } else if (counted[k] > 1) {
      multiple = true;
      records[k]->items = static_cast<smu_time_entry **>(calloc(counted[k], sizeof(smu_time_entry *)));
      if (records[k]->items == nullptr) st = NoMemory();
    }
  }
  if (st == 0 && multiple) {
    *single = 0;
    std::array<uint64_t, kKernelSmuTypes> latest{};
    for (uint32_t i = 0; i < count && st == 0; ++i) {
      int32_t type = -1;
      int64_t t = 0;
      if (st = instcomm_get_kernel_smu_type(dir, pkgs[i], &type, &t); st != 0) {
        BUNDLE_LOG("", "Error finding kernel smu type\n");
        break;
      }
      if (type < 0 || type >= kKernelSmuTypes || records[type]->items == nullptr) continue;
      kernel_smu_info &r = *records[type];
      st = inst::CallGuarded(NoMemory(), [&]() -> uint64_t {
        r.items[r.count] = inst::bundle::NewEntry(pkgs[i], static_cast<uint64_t>(t));
        return 0;
      });
      if (st != 0) break;
      if (static_cast<uint64_t>(t) > latest[static_cast<size_t>(type)]) {
        latest[static_cast<size_t>(type)] = static_cast<uint64_t>(t);
        r.newest = r.count;
      }
      ++r.count;
    }
  }
  if (st != 0) {
    free_kernel_smu_info(&records, kKernelSmuTypes);
    return st;
  }
  *out = records;
  *out_len = kKernelSmuTypes;
  return 0;
}

}  // extern "C"
