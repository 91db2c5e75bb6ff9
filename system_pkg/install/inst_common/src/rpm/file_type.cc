// What a package file is, by the output of `file`, and whether its
// architecture fits what the platform supports.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "base/file_ops.h"
#include "inst_strlist.h"
#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "rpm/rpm_internal.h"
#include "rpm/rpm_log.h"
#include "base/shell_quote.h"

namespace {

// Sets the existence and suffix flags of dir+name and cuts the name's
// architecture suffix when it has one.
void CheckArchAndAccess(const char *dir, std::string &name, uint8_t &exists, uint8_t &suffixed, char **archs,
                        uint32_t arch_count) {
  // Both flags are set before any return, so a name without a dot still leaves them defined.
  exists = 0;
  suffixed = 0;
  std::string path = std::string(dir != nullptr ? dir : "") + name;
  if (path.size() > 254) path.resize(254);
  uint32_t type = 0;
  if (inst::Exists(path)) {
    exists = 1;
    // A failed lookup is logged and not passed on. The type then stays unknown, so the existing
    // file does not count as a suffixed package below.
    if (instcomm_get_file_type(path.c_str(), &type) != 0) {
      RPM_UTIL_LOG("s", "ERROR:%s: Failed to get package type\n", "instcomm_check_if_valid_arch_and_access");
    }
  }
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return;
  const std::string suffix = name.substr(dot + 1);
  for (uint32_t i = 0; i < arch_count; ++i) {
    if (archs[i] != nullptr && suffix == archs[i]) {
      // A name with no file behind it is judged by its suffix alone. An existing file must also be
      // an RPM, so a text file that merely ends in ".arm" keeps its full name.
      suffixed = !exists || type == INST_FILE_TYPE_RPM ? 1 : 0;
      break;
    }
  }
  if (suffixed) name.resize(dot);
}

// The match runs from the list's side: an entry counts when it begins with the text, so
// "a.arm.rpm" in the list matches the text "a.arm" but not the reverse. An empty text matches the
// first non-null entry.
bool PrefixInList(const std::string &text, char **list, int32_t count) {
  if (list == nullptr) return false;
  for (int32_t i = 0; i < count; ++i) {
    if (list[i] != nullptr && strncmp(list[i], text.c_str(), text.size()) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" {

uint8_t is_name_prefix_in_list(const char *text, char **list, int32_t count) {
  if (text == nullptr) return 0;
  return PrefixInList(text, list, count) ? 1 : 0;
}

uint64_t instcomm_get_file_type(const char *path, uint32_t *type) {
  const inst::ExportedCall exported;
  if (path == nullptr || type == nullptr) return instcomm_status_error(INSTCOMM_E_INVALID);
  *type = INST_FILE_TYPE_UNKNOWN;
  char out[256] = "";
  // -L follows symbolic links to the real file, and -b leaves the path out of the output, so a
  // file name containing "RPM" or "text" cannot decide the type. Errors are folded into the output
  // for the log line below.
  const uint64_t st = inst_runcmd(out, sizeof out, "file -Lb %s 2>&1", inst::runner::ShellQuotePath(path).c_str());
  if (st != 0) {
    RPM_UTIL_LOG("s", "Failed to get file type for'%s'\n", out);
    return st;
  }
  // The first match wins, with the broad word "text" tried last. Text files are then split by
  // name, since a service pack list reads as plain text. Output that matches nothing, as for a
  // directory, leaves the type unknown and still returns success.
  if (strstr(out, "SERVICEPACK") != nullptr)
    *type = INST_FILE_TYPE_SP;
  else if (strstr(out, "CD-ROM") != nullptr)
    *type = INST_FILE_TYPE_ISO;
  else if (strstr(out, "tar archive") != nullptr)
    *type = INST_FILE_TYPE_TAR;
  else if (strstr(out, "RPM") != nullptr)
    *type = INST_FILE_TYPE_RPM;
  else if (strstr(out, "text") != nullptr)
    *type = instcomm_is_sp(path) != 0 ? INST_FILE_TYPE_SP : INST_FILE_TYPE_TEXT;
  return 0;
}

char **instcomm_get_arch_list_by_pkg_name(const char *name, const plat_arch_info *info, uint8_t *count, uint8_t parse) {
  const inst::ExportedCall exported;
  // Kind 2 is the default, kept when parsing is not asked for, when the name is null or when it
  // cannot be parsed.
  uint32_t kind = 2;
  uint8_t n = 0;
  if (parse != 0 && name != nullptr) {
    // The record starts cleared, so it can be released after a failed parse as well.
    rpm_name_mdata md{};
    if (instcomm_get_rpm_mdata_from_filename(name, &md, INST_FILE_TYPE_RPM) == 0)
      instcomm_get_vm_type_for_repo(&md, &kind);
    free_rpm_mdata(&md);
  }
  char **list = instcomm_get_arch_list(kind, info, &n);
  RPM_UTIL_LOG("ssd", "%s: arch list count for package %s is %d\n", "instcomm_get_arch_list_by_pkg_name",
               name != nullptr ? name : "(null)", static_cast<int>(n));
  if (count != nullptr) *count = n;
  return list;
}

// The name picks the list, through its parsed metadata, and also supplies the architecture when
// none is given. A caller's own architecture skips the extension check, so the answer for a file
// that is not an RPM can then be 0.
uint8_t instcomm_is_rpm_arch_supported(const char *name, const char *arch, const plat_arch_info *info) {
  const inst::ExportedCall exported;
  if (name == nullptr) return 0;
  uint8_t n = 0;
  char **list = instcomm_get_arch_list_by_pkg_name(name, info, &n, 1);
  rpm_name_mdata md{};
  uint8_t result = 0;
  if (arch == nullptr) {
    if (instcomm_get_rpm_mdata_from_filename(name, &md, INST_FILE_TYPE_UNKNOWN) != 0) {
      RPM_UTIL_LOG("s", "Error parsing metadata from file name %s\n", name);
      free_rpm_mdata(&md);
      return 0;
    }
    if (md.extension == nullptr || strcasecmp(md.extension, "rpm") != 0) {
      free_rpm_mdata(&md);
      return 1;  // not an RPM: nothing to compare
    }
    // This borrows the string from md, so md is released after the comparison and the log line,
    // not here.
    arch = md.arch;
  }
  if (arch == nullptr) {
    RPM_UTIL_LOG("s", "Error parsing metadata from file name %s\n", name);
  } else {
    for (uint8_t i = 0; i < n; ++i) {
      if (list[i] != nullptr && strcmp(list[i], arch) == 0) result = 1;
    }
    if (result == 0) {
      RPM_UTIL_LOG("ss", "Package %s of architecture type %s is NOT supported on this platform\n", name, arch);
    }
  }
  free_rpm_mdata(&md);
  return result;
}

// Splits the names into two lists of fresh copies, each in input order. Null entries are dropped,
// so the two counts may add up to less than n. The outputs are written at the very end; on an
// error the caller's variables keep their values.
uint64_t instcomm_filter_rpm_list_on_arch(char **names, uint32_t n, char ***supported, uint32_t *supported_count,
                                          char ***unsupported, uint32_t *unsupported_count,
                                          const plat_arch_info *info) {
  const inst::ExportedCall exported;
  if ((names == nullptr && n != 0) || supported == nullptr || supported_count == nullptr || unsupported == nullptr ||
      unsupported_count == nullptr) {
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  // Any number of names: the positions are 32-bit.
  char **yes = static_cast<char **>(calloc(n != 0 ? n : 1, sizeof(char *)));
  char **no = static_cast<char **>(calloc(n != 0 ? n : 1, sizeof(char *)));
  uint32_t ny = 0, nn = 0;
  auto give_up = [&] {
    inst_free_string_list(ny, &yes);
    inst_free_string_list(nn, &no);
    free(yes);
    free(no);
    return instcomm_status_error(INSTCOMM_E_NOMEM);
  };
  if (yes == nullptr || no == nullptr) return give_up();
  for (uint32_t i = 0; i < n; ++i) {
    if (names[i] == nullptr) continue;
    if (instcomm_is_rpm_arch_supported(names[i], nullptr, info) != 0) {
      // The count goes up only after the copy succeeds, so give_up releases exactly the filled
      // entries.
      if ((yes[ny] = strdup(names[i])) == nullptr) return give_up();
      ++ny;
    } else {
      RPM_UTIL_LOG("s", "Skipping package %s of incompatible architecture type\n", names[i]);
      if ((no[nn] = strdup(names[i])) == nullptr) return give_up();
      ++nn;
    }
  }
  *supported = yes;
  *supported_count = ny;
  *unsupported = no;
  *unsupported_count = nn;
  return 0;
}

void instcomm_check_if_valid_arch_and_access(const char *dir, char *name, uint8_t *exists, uint8_t *suffixed,
                                             char **archs, uint32_t arch_count) {
  if (name == nullptr || exists == nullptr || suffixed == nullptr) return;
  inst::CallGuardedVoid([&] {
    std::string n = name;
    CheckArchAndAccess(dir, n, *exists, *suffixed, archs, arch_count);
    // The name can only have become shorter, so the terminator falls inside the caller's existing
    // text.
    name[n.size()] = '\0';
  });
}

void instcomm_list_operable_files_vexil_pkgs(const char *dir, const char *name, char **found, int32_t *found_count,
                                             char **missing, int32_t *missing_count, uint8_t relative, char **archs,
                                             uint32_t arch_count) {
  if (name == nullptr) return;
  inst::CallGuardedVoid([&] {
    const std::string d = dir != nullptr ? dir : "";
    // Relative entries drop the directory by length: "/tmp/repo/" is 10 characters, so
    // "/tmp/repo/a.arm" is stored as "a.arm". The directory needs its own trailing slash, as the
    // parts are joined without one.
    const size_t skip = relative != 0 && dir != nullptr ? d.size() : 0;
    std::string copy = name;
    uint8_t exists = 0, suffixed = 0;
    CheckArchAndAccess(dir, copy, exists, suffixed, archs, arch_count);
    RPM_UTIL_LOG("ssdd", "pkg_path = %s, pkg_name = %s, is_valid_arch = %d; is_accessible = %d\n", d.c_str(),
                 copy.c_str(), static_cast<int>(suffixed), static_cast<int>(exists));
    auto store = [&](const std::string &path, bool present) {
      char **list = present ? found : missing;
      int32_t *count = present ? found_count : missing_count;
      if (list == nullptr || count == nullptr) return;
      // Each entry is a copy the caller frees. The array's size is not known here, so the caller
      // must leave room for up to arch_count more entries.
      list[*count] = strdup(path.substr(std::min(skip, path.size())).c_str());
      if (list[*count] != nullptr) ++*count;
    };
    // A recognised suffix was cut, or the name does not exist as given, so every architecture is
    // tried: "selmo-op-1.0-1.x86_64" becomes the stem with ".x86_64" and then ".arm". An existing
    // name without such a suffix is stored as it is.
    if (suffixed != 0 || exists == 0) {
      for (uint32_t i = 0; i < arch_count; ++i) {
        if (archs[i] == nullptr) continue;
        const std::string path = d + copy + "." + archs[i];
        const std::string stored = path.substr(std::min(skip, path.size()));
        // The comparison uses the stored form, with the directory already dropped for relative
        // calls, because that is what the found list holds.
        if (found != nullptr && found_count != nullptr && PrefixInList(stored, found, *found_count)) continue;
        store(path, inst::Exists(path));
      }
    } else {
      const std::string path = d + copy;
      store(path, inst::Exists(path));
    }
  });
}

}  // extern "C"
