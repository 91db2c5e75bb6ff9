// The base package of an SMU of another vendor or of the host operating
// system, and package lists checked against it.
#include <stdlib.h>
#include <string.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "instcomm_status.h"
#include "rpm/rpm_log.h"
#include "runner/argv_runner.h"

namespace {

// Heap texts of the software-profile split, freed with the object.
struct Split {
  // Null unless the split succeeded with that part present, since instcomm_split_swp_pkg_entry
  // hands out all the requested parts or none. Check st before using them as text.
  char *name = nullptr, *version = nullptr, *rel = nullptr;
  uint64_t st = 0;
  explicit Split(const char *entry) { st = instcomm_split_swp_pkg_entry(entry, &name, &version, &rel, nullptr); }
  ~Split() {
    free(name);
    free(version);
    free(rel);
  }
  // A copy would hold the same three pointers, and the second destructor would free them again.
  Split(const Split &) = delete;
  Split &operator=(const Split &) = delete;
};

// The architecture is cut off inside the string's own buffer, which leaves size() at the old
// length. Resizing to strlen brings the two back in line, so that later appends and comparisons do
// not carry a NUL and the old tail along. "tpx-2.1.0-r3.QMTcd67890.ykv.x86_64" becomes
// "tpx-2.1.0-r3.QMTcd67890.ykv".
std::string StrippedArch(const char *name) {
  std::string copy = name;
  instcomm_strip_arch_from_package_name(copy.data());
  copy.resize(strlen(copy.c_str()));
  return copy;
}

// compare() clamps the range to the length of s, so an s shorter than p gives false and does not
// throw.
bool StartsWith(const std::string &s, const std::string &p) { return s.compare(0, p.size(), p) == 0; }

// Tells a VM part from an architecture when either may be the last "."-separated field of a
// package name.
bool IsVmPart(const std::string &field) { return field == "ykv" || field == "admin" || field == "host"; }

// Asks the RPM tool for the base and puts the SMU's own VM part back into the answer. For release
// "r3.QMTcd67890.ykv" the VM part is "ykv". An answer of "tpx-2.1.0-r1.x86_64" then gives
// "tpx-2.1.0-r1.ykv", or "tpx-2.1.0-r1.ykv.x86_64" with keep_arch. The copy must already be
// without its architecture, or that would be taken for the VM part.
std::optional<std::string> TpBase(const std::string &copy, const std::string &rel, const char *path, bool keep_arch) {
  const size_t dot = rel.rfind('.');
  // Without a VM part there is nothing to say where the base lives.
  if (dot == std::string::npos) return std::nullopt;
  const std::string vm = rel.substr(dot + 1);
  char tool[257];
  instcomm_get_rpm_tool_location(tool, sizeof tool, nullptr, 0);
  std::vector<std::string> argv = {tool, "-b", "-v", vm, copy};
  if (path != nullptr) {
    argv.push_back("-p");
    argv.push_back(path);
  }
  const inst::runner::ArgvRun run = inst::runner::RunArgv(argv);
  if (run.status != 0) {
    RPM_UTIL_LOG("sss", "ERROR: Unable to run %s -b -v %s %s\n", tool, vm.c_str(), copy.c_str());
    return std::nullopt;
  }
  // Only the first word of the output is the base; whatever follows is ignored. Blank output with
  // status 0 also means that there is no base.
  std::istringstream in(run.out);
  std::string out;
  if (!(in >> out)) return std::nullopt;
  std::string arch;
  if (keep_arch) {
    // The architecture is set aside here and appended after the VM part below, so
    // "tpx-2.1.0-r2.arm" ends as "tpx-2.1.0-r2.ykv.arm".
    const size_t last = out.rfind('.');
    if (last != std::string::npos && !IsVmPart(out.substr(last + 1))) {
      arch = out.substr(last + 1);
      out.resize(last);
    }
  } else {
    out = StrippedArch(out.c_str());
  }
  std::string base = out + "." + vm;
  if (!arch.empty()) base += "." + arch;
  RPM_UTIL_LOG("s", "SMU TP base found is %s\n", base.c_str());
  return base;
}

// The release without its second "."-separated component.
std::optional<std::string> HostOsBase(const std::string &rel) {
  // "r1.QMTab12345.host" gives "r1.host": the text before the first dot, then everything from the
  // second dot on, that dot included. With a single dot, as in "r1.QMTab12345", only "r1" is left.
  // A release without a dot has no base.
  const size_t first = rel.find('.');
  if (first == std::string::npos) return std::nullopt;
  const size_t second = rel.find('.', first + 1);
  return rel.substr(0, first) + (second != std::string::npos ? rel.substr(second) : "");
}

// The two kinds of SMU give results of different shape: for another vendor's SMU a package text
// such as "tpx-2.1.0-r1.ykv", for a host OS SMU only a release such as "r1.host".
// is_base_pkg_for_smu relies on this difference when it compares. A path or keep_arch matters only
// to the first kind.
std::optional<std::string> ReleaseBase(const char *smu, const char *path, bool keep_arch) {
  if (smu == nullptr || is_smu_pkg(smu, nullptr) == 0) return std::nullopt;
  const std::string copy = StrippedArch(smu);
  Split split(copy.c_str());
  if (split.st != 0 || split.rel == nullptr) {
    RPM_UTIL_LOG("s", "ERROR: Unable to read release data from %s", copy.c_str());
    return std::nullopt;
  }
  // This test comes first, so a name that both predicates accept is looked up with the tool.
  if (instcomm_is_tp_pkg(copy.c_str(), 0) != 0) return TpBase(copy, split.rel, path, keep_arch);
  if (instcomm_is_hostos_pkg(copy.c_str()) != 0) return HostOsBase(split.rel);
  return std::nullopt;
}

bool TpOrHostOs(const char *name) { return instcomm_is_tp_pkg(name, 0) != 0 || instcomm_is_hostos_pkg(name) != 0; }

}  // namespace

extern "C" {

// Both outputs are written together or not at all, and no status is returned. A caller therefore
// presets *len, to 0 for example, and takes an unchanged value to mean that no base was found.
// *base is allocated with strdup and belongs to the caller, who frees it.
void instcomm_get_release_base_pkg(const char *smu, char **base, int32_t *len, const char *path, uint8_t keep_arch) {
  if (base == nullptr || len == nullptr) return;
  inst::CallGuardedVoid([&] {
    const std::optional<std::string> b = ReleaseBase(smu, path, keep_arch != 0);
    if (!b) return;
    // Copied before either output is touched, so a failed allocation leaves the caller's values as
    // they were.
    char *copy = strdup(b->c_str());
    if (copy == nullptr) {
      RPM_UTIL_LOG("", "ERROR: Unable to allocate memory in instcomm_get_release_base_pkg\n");
      return;
    }
    *base = copy;
    *len = static_cast<int32_t>(b->size());
  });
}

// Sets *is_base to 1 when pkg is the package that smu updates. A pair that cannot match is an
// ordinary answer, status 0 with *is_base 0; an error is returned for null arguments, an entry
// that cannot be split, or an SMU whose base cannot be found.
uint64_t is_base_pkg_for_smu(const char *pkg, const char *smu, uint8_t *is_base, uint8_t keep_arch) {
  if (pkg == nullptr || smu == nullptr || is_base == nullptr) {
    RPM_UTIL_LOG("ssd", "Unexpected NULL pointer %s found in %s:%d\n", "_PTR_", "is_base_pkg_for_smu", __LINE__);
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  *is_base = 0;
  // The candidate must be another vendor's or a host OS package and not an SMU itself, while smu
  // must be one.
  if (!TpOrHostOs(pkg) || is_smu_pkg(smu, nullptr) == 0 || is_smu_pkg(pkg, nullptr) != 0) return 0;
  return inst::CallGuarded(
      instcomm_status_error(INSTCOMM_E_NOMEM), instcomm_status_error(INSTCOMM_E_FAILED), [&]() -> uint64_t {
        Split s(smu);
        if (s.st != 0) return s.st;
        // A cheap filter before the tool is run: a package that does not contain the SMU's name
        // cannot be its base. "other-1.0.0-r1.ykv.x86_64" stops here for an SMU named "tpx".
        if (strstr(pkg, s.name) == nullptr) return 0;
        char *base = nullptr;
        int32_t len = 0;
        instcomm_get_release_base_pkg(smu, &base, &len, nullptr, keep_arch);
        // len keeps its preset 0 when the lookup wrote nothing.
        if (len == 0) {
          free(base);
          RPM_UTIL_LOG("s", "ERROR: Could not retrieve base package for %s\n", smu);
          return instcomm_status_error(INSTCOMM_E_FAILED);
        }
        const std::string b = base;
        free(base);
        RPM_UTIL_LOG("ssd", "SMU release/package for %s is %s with length %d\n", smu, b.c_str(), static_cast<int>(len));
        // Here b is name, version, release and VM part in one text, so a prefix test is enough:
        // "tpx-2.1.0-r1.ykv.x86_64" starts with "tpx-2.1.0-r1.ykv". The architecture may follow
        // freely.
        if (instcomm_is_tp_pkg(pkg, 0) != 0) {
          *is_base = StartsWith(pkg, b) ? 1 : 0;
          return 0;
        }
        // For the host OS b is a release only, so pkg has to be split first. Its release
        // "r1.host.x86_64" starts with "r1.host" and matches, while "r2.host.x86_64" does not.
        Split p(pkg);
        if (p.st != 0) return p.st;
        *is_base = StartsWith(s.name, p.name) && StartsWith(p.rel, b) ? 1 : 0;
        return 0;
      });
}

// Lists the other vendors' SMUs whose base the tool cannot tell. Finding any is reported as
// INSTCOMM_E_FAILED, yet the list is still handed over, so the caller has to look at *out_count
// and free the list and its texts even on an error. When none is found *out is left alone.
uint64_t instcomm_find_tp_smu_nobase(char **pkgs, uint32_t count, char ***out, uint32_t *out_count) {
  if ((pkgs == nullptr && count != 0) || out == nullptr || out_count == nullptr) {
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  *out_count = 0;
  const uint64_t nomem = instcomm_status_error(INSTCOMM_E_NOMEM);
  // One slot for each input is enough, as a package is listed at most once. At least one is asked
  // for because calloc of zero items may return null, which would look like a failure.
  char **list = static_cast<char **>(calloc(count != 0 ? count : 1, sizeof(char *)));
  if (list == nullptr) return nomem;
  uint32_t n = 0;
  const uint64_t st = inst::CallGuarded(nomem, [&]() -> uint64_t {
    uint64_t status = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const char *pkg = pkgs[i];
      if (pkg == nullptr || instcomm_is_vexil_pkg(pkg) != 0) continue;
      const int smu = is_smu_pkg(pkg, nullptr), tp = instcomm_is_tp_pkg(pkg, 0);
      RPM_UTIL_LOG("sdd", "*** %s:%d,%d \n", pkg, smu, tp);
      if (smu == 0 || tp == 0) continue;
      RPM_UTIL_LOG("s", "TP SMU : %s\n", pkg);
      const std::string copy = StrippedArch(pkg);
      char *base = nullptr;
      int32_t len = 0;
      instcomm_get_release_base_pkg(copy.c_str(), &base, &len, nullptr, 0);
      free(base);
      // Only whether a base exists matters here; its text has already been freed.
      if (len != 0) continue;
      status = instcomm_status_error(INSTCOMM_E_FAILED);
      // n has not been advanced yet, so the entries before this one stay valid and are handed over
      // along with the out-of-memory status.
      if ((list[n] = strdup(pkg)) == nullptr) return nomem;
      ++n;
    }
    return status;
  });
  if (n == 0) {
    free(list);
  } else {
    *out = list;
    *out_count = n;
  }
  return st;
}

// Drops every package that is the base of an SMU in the same list, keeping the order of the rest.
// The entries must come from malloc, since removed ones are freed here. parallel may be null;
// otherwise it is shifted in step, so that each number stays with its package.
uint64_t instcomm_remove_base_pkg_if_smu_present(char **pkgs, uint32_t *parallel, uint32_t *count) {
  if (pkgs == nullptr || pkgs[0] == nullptr || count == nullptr) return instcomm_status_error(INSTCOMM_E_INVALID);
  return inst::CallGuarded(instcomm_status_error(INSTCOMM_E_NOMEM), [&]() -> uint64_t {
    for (uint32_t i = 0; i < *count; ++i) {
      if (pkgs[i] == nullptr || is_smu_pkg(pkgs[i], nullptr) == 0 || !TpOrHostOs(pkgs[i])) continue;
      for (uint32_t j = 0; j < *count;) {
        if (pkgs[j] == nullptr || strstr(pkgs[j], ".QMT") != nullptr) {
          ++j;
          continue;
        }
        const std::string pkg = pkgs[j], smu = pkgs[i];
        // The status is ignored on purpose of the flag: it stays 0 on any error, so an SMU whose
        // base cannot be found removes nothing.
        uint8_t base = 0;
        (void)is_base_pkg_for_smu(pkg.c_str(), smu.c_str(), &base, 0);
        if (base == 0) {
          ++j;
          continue;
        }
        RPM_UTIL_LOG("sss", "%s: Removing base (%s) for smu (%s)\n", "instcomm_remove_base_pkg_if_smu_present",
                     pkg.c_str(), smu.c_str());
        free(pkgs[j]);
        // j is not advanced after a removal, because the next package has moved into slot j and
        // has yet to be checked.
        for (uint32_t k = j; k + 1 < *count; ++k) {
          pkgs[k] = pkgs[k + 1];
          if (parallel != nullptr) parallel[k] = parallel[k + 1];
        }
        --*count;
        pkgs[*count] = nullptr;
        // A removal below the SMU moves it down one slot, and pkgs[i] is read again for the next
        // candidate. With an SMU at index 2 and its base at 0, the SMU is at 1 afterwards and i
        // has to follow.
        if (i != 0 && i >= j) --i;
      }
    }
    return uint64_t{0};
  });
}

}  // extern "C"
