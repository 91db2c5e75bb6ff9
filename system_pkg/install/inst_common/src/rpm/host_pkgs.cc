// Packages of the host and of the host operating system, and the peers of a
// package file: the files of the same package built for the other
// architectures of its VM type, which must be installed together.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "base/words.h"
#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "instcomm_status.h"
#include "rpm/rpm_internal.h"
#include "rpm/rpm_log.h"
#include "runner/argv_runner.h"

namespace {

// Status of a pass that met a file name it could not parse; the exported peer check returns it
// unchanged.
constexpr uint64_t kParseFailed = UINT64_MAX;
constexpr const char kParseError[] = "Either file is not proper or error in getting rpm metadata from rpm file\n";

std::string LastComponent(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Does not return an empty string for a bare name: "x.rpm" gives ".", "/x.rpm" gives "/" and
// "/d/x.rpm" gives "/d", so a slash and a file name can be appended.
std::string DirPart(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The path without its last two "."-separated fields (architecture and
// extension).
std::string BaseName(const std::string &path) {
  // "/d/foo-1.0.x86_64.rpm" becomes "/d/foo-1.0". The directory stays in the result, so files of
  // one package in different directories are not treated as peers.
  std::string b = path;
  for (int i = 0; i < 2; ++i) {
    const size_t dot = b.rfind('.');
    if (dot != std::string::npos) b.resize(dot);
  }
  return b;
}

bool IsRpmExtension(const char *ext) { return ext != nullptr && strcasecmp(ext, "rpm") == 0; }

// The architectures of a VM type, as the platform gives them.
std::vector<std::string> ArchList(uint32_t vm_kind) {
  plat_arch_info info{};
  instcomm_get_arch_info(&info);
  uint8_t n = 0;
  char **list = instcomm_get_arch_list(vm_kind, &info, &n);
  std::vector<std::string> out;
  // A null entry becomes an empty string instead of being skipped, because the position in this
  // list is also the bit number in the peer marks. The texts are copied before info, from which
  // the list was obtained, is freed.
  for (uint8_t i = 0; i < n; ++i) out.push_back(list[i] != nullptr ? list[i] : "");
  free_plat_arch_info(&info);
  return out;
}

// One parsed file name, freed with the object.
struct Name {
  rpm_name_mdata md{};
  int32_t rc = -1;
  uint32_t vm = 0;
  // A null path counts as a parse failure. The VM type is looked up only after a successful parse
  // and stays 0 otherwise, so callers test rc before using the other fields.
  Name(const char *path, uint32_t type) {
    rc = path != nullptr ? instcomm_get_rpm_mdata_from_filename(path, &md, type) : -1;
    if (rc == 0) instcomm_get_vm_type_for_repo(&md, &vm);
  }
  ~Name() { free_rpm_mdata(&md); }
  // A copy would free the same parsed metadata a second time in its destructor.
  Name(const Name &) = delete;
  Name &operator=(const Name &) = delete;
};

// Grows a heap list of heap texts by one copy of text.
bool Append(char ***list, int32_t &n, const std::string &text) {
  // The text is copied first and the list grown second. If realloc fails, the old block is still
  // valid and *list still points to it, so the caller keeps its earlier entries; n moves only on
  // success. *list must be null or a heap block on entry.
  char *copy = strdup(text.c_str());
  char **grown =
      copy != nullptr ? static_cast<char **>(realloc(*list, (static_cast<size_t>(n) + 1) * sizeof(char *))) : nullptr;
  if (grown == nullptr) {
    free(copy);
    return false;
  }
  *list = grown;
  grown[n++] = copy;
  return true;
}

// The tessarin farm is tested first and wins where both exist; with neither, the bare script name
// is used.
std::string HookScript() {
  if (access(tessarin_symlink_farm, F_OK) == 0) return "/opt/vexil/tessarin/bin/pkg_hook.py";
  if (access(ykv_symlink_farm, F_OK) == 0) return "/pkg/bin/pkg_hook.py";
  return "pkg_hook.py";
}

// Groups package files by base name and finds architectures that a group lacks. Run has to come
// first, since it fills the hook list and the message that the other public methods read. The
// caller's arrays are used in place and must outlive the object, and count must not be negative,
// because it sizes the marks.
class PeerCheck {
 public:
  PeerCheck(char **files, const uint32_t *types, int32_t count)
      : files_(files), types_(types), count_(count), marks_(static_cast<size_t>(count), 0) {}

  // Takes each unmarked file as the head of a group, lets Examine collect the architectures of its
  // later peers and compares the marks with the full set. With a missing list, incomplete groups
  // still give status 0, so the caller must look at the count.
  uint64_t Run(char ***missing, int32_t *missing_count, bool want_hooks) {
    int32_t n_missing = 0;
    for (int32_t i = 0; i < count_; ++i) {
      Name a(files_[i], Type(i));
      if (a.rc != 0) {
        RPM_UTIL_LOG("", kParseError);
        msg_ = kParseError;
        return kParseFailed;
      }
      if (!IsRpmExtension(a.md.extension)) continue;
      // Files with this field set go to the hook and skip the peer check, but only when the caller
      // asked for hooks; otherwise they continue to the name test below.
      if (want_hooks && a.md.vm != nullptr) {
        hooks_.push_back(files_[i]);
        continue;
      }
      if (a.md.name == nullptr || strstr(a.md.name, "rovozaza") == nullptr) continue;
      // A mark that is already set means an earlier file's group has covered this one, so a group
      // is judged once, from its first member.
      if (EffectiveType(i, a) != INST_FILE_TYPE_RPM || marks_[i] != 0) continue;
      const std::string base = BaseName(files_[i]);
      if (a.md.arch != nullptr) update_check_marks(a.vm, &marks_[i], a.md.arch);
      // False means a later name did not parse. This group is passed over, and unless the pass
      // ends sooner, the loop reaches that file in its own turn and returns kParseFailed there.
      if (!Examine(i, a, base)) continue;

      const std::vector<std::string> archs = ArchList(a.vm);
      // One bit for each architecture: two of them give (1 << 2) - 1 = 3. If only bit 0 is marked,
      // the mark is 1, and the loop below lists the base name with the second architecture and
      // ".rpm".
      const uint8_t full = static_cast<uint8_t>((1u << archs.size()) - 1);
      if (marks_[i] == full) continue;
      // With nowhere to list the missing files, the first incomplete group ends the pass with an
      // error and a message naming its first file.
      if (missing == nullptr) {
        msg_ = std::string("ERROR! Please include all the peers for '") + files_[i] + "'\n";
        Dump();
        return instcomm_status_error(INSTCOMM_E_FAILED);
      }
      // A mark is a single byte, so bits past the eighth cannot be tested.
      for (size_t k = 0; k < archs.size() && k < 8; ++k) {
        if ((marks_[i] & (1u << k)) != 0) continue;
        if (!Append(missing, n_missing, base + "." + archs[k] + ".rpm")) {
          // Frees the names of all groups gathered so far, not just this one, and resets the count
          // so the caller does not walk freed entries.
          inst_free_string_list(static_cast<uint32_t>(n_missing), missing);
          if (missing_count != nullptr) *missing_count = 0;
          return instcomm_status_error(INSTCOMM_E_NOMEM);
        }
        if (missing_count != nullptr) *missing_count = n_missing;
      }
    }
    return 0;
  }

  // Runs the package hook on the files of other vendors; its words are
  // appended to the hook list. The hook's status.
  uint64_t Hooks(char ***hook, int32_t *hook_count) {
    std::vector<std::string> argv = {HookScript(), "-a"};
    argv.insert(argv.end(), hooks_.begin(), hooks_.end());
    const inst::runner::ArgvRun run = inst::runner::RunArgv(argv);
    // Words are added after those already counted; the exported check sets the count to 0
    // beforehand, so there the list starts empty.
    int32_t n = hook_count != nullptr ? *hook_count : 0;
    std::string out = run.out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    const int32_t before = n;
    for (const std::string &w : inst::SplitWords(out)) {
      if (!Append(hook, n, w)) {
        // The words are dropped: the list holds what it held and the count
        // stays as it was.
        for (int32_t k = before; k < n; ++k) free((*hook)[k]);
        n = before;
        break;
      }
    }
    if (hook_count != nullptr) *hook_count = n;
    return run.status;
  }

  bool HasHooks() const { return !hooks_.empty(); }
  const std::string &Message() const { return msg_; }

 private:
  uint32_t Type(int32_t i) const { return types_ != nullptr ? types_[i] : 0; }
  // A file of unknown type counts as an RPM when its extension says so; a type that is known is
  // kept even if the extension differs.
  uint32_t EffectiveType(int32_t i, const Name &n) const {
    const uint32_t t = Type(i);
    return t == INST_FILE_TYPE_UNKNOWN && IsRpmExtension(n.md.extension) ? INST_FILE_TYPE_RPM : t;
  }

  // Marks the later peers of file i. False when the group is left unchecked.
  bool Examine(int32_t i, const Name &a, const std::string &base) {
    // Earlier files have had their turn as heads of their own groups, so only those after i are
    // searched.
    for (int32_t j = i + 1; j < count_; ++j) {
      Name b(files_[j], Type(j));
      if (b.rc != 0) {
        RPM_UTIL_LOG("", kParseError);
        msg_ = kParseError;
        return false;
      }
      if (b.md.extension == nullptr) {
        RPM_UTIL_LOG("s", " Warning: File name  %s is invalid \n", files_[j]);
        msg_ = std::string("Warning: File name ") + files_[j] + " is unknown \n";
        // Ends the search but lets the group be judged on the peers found so far, unlike the parse
        // failure above.
        return true;
      }
      if (!IsRpmExtension(b.md.extension)) continue;
      if (EffectiveType(j, b) != INST_FILE_TYPE_RPM || marks_[j] != 0 || BaseName(files_[j]) != base) continue;
      // The peer receives the head's architecture and its own, which marks it as handled, while
      // the head collects the architecture of every peer. Run then needs to look only at the
      // head's mark.
      if (a.md.arch != nullptr) update_check_marks(b.vm, &marks_[j], a.md.arch);
      if (b.md.arch != nullptr) {
        update_check_marks(b.vm, &marks_[j], b.md.arch);
        update_check_marks(a.vm, &marks_[i], b.md.arch);
      }
    }
    return true;
  }

  void Dump() const {
    if (types_ == nullptr) return;
    for (int32_t k = 0; k < count_; ++k) {
      // A file with no mark is printed as 0xFF, the same as one with all eight bits set.
      RPM_UTIL_LOG("dsdddd", "pkg[%d] = %-64s : pkg_type[%d] = %d : bitmap[%d] = 0x%02X\n", static_cast<int>(k),
                   files_[k] != nullptr ? files_[k] : "NULL", static_cast<int>(k), static_cast<int>(types_[k]),
                   static_cast<int>(k), marks_[k] == 0 ? 0xFF : static_cast<int>(marks_[k]));
    }
  }

  char **files_;
  const uint32_t *types_;
  int32_t count_;
  // Bit k of an entry stands for the k-th architecture in ArchList for the file's VM type; 0 means
  // the file has not been tied to a group.
  std::vector<uint8_t> marks_;
  std::vector<std::string> hooks_;
  std::string msg_;
};

}  // namespace

extern "C" {

uint8_t instcomm_is_vantor_boot_pkg(const char *name) {
  const inst::ExportedCall exported;
  if (g_inst_pkg_fmt_info.new_fmt == 0 || name == nullptr) return 0;
  const char *slash = strrchr(name, '/');
  // Only the last path component is searched, so a directory named "vantor-boot" does not make the
  // files in it match.
  return strstr(slash != nullptr ? slash + 1 : name, "vantor-boot") != nullptr ? 1 : 0;
}

uint8_t instcomm_is_hostos_pkg(const char *name) {
  const inst::ExportedCall exported;
  if (g_inst_pkg_fmt_info.new_fmt == 0 || name == nullptr) return 0;
  return strstr(name, "rovozaza-hostos") != nullptr || instcomm_is_vantor_boot_pkg(name) != 0 ? 1 : 0;
}

// Parses the name as a package file name and compares its VM field with "host", ignoring case. A
// name without a dot is refused before parsing.
uint8_t instcomm_is_host_pkg(const char *name) {
  if (g_inst_pkg_fmt_info.new_fmt == 0) return 0;
  if (name == nullptr) {
    RPM_UTIL_LOG("", "ERROR: null pkg_name provided\n");
    return 0;
  }
  uint8_t result = 0;
  if (strchr(name, '.') == nullptr) {
    RPM_UTIL_LOG("s", "%s\n", "ERROR: invalid pkg_name");
  } else {
    result = inst::CallGuarded(uint8_t{0}, [&]() -> uint8_t {
      std::string full = name;
      // Installed package names lack the extension the file name parser works on, so
      // "a.host.x86_64" is parsed as "a.host.x86_64.rpm".
      if (full.substr(full.rfind('.') + 1) != "rpm") full += ".rpm";
      RPM_UTIL_LOG("s", "full_pkg_name = %s\n", full.c_str());
      Name n(full.c_str(), INST_FILE_TYPE_RPM);
      return n.rc == 0 && n.md.vm != nullptr && strcasecmp(n.md.vm, "host") == 0 ? 1 : 0;
    });
  }
  RPM_UTIL_LOG("sd", "%s() returning %d\n", "instcomm_is_host_pkg", static_cast<int>(result));
  return result;
}

// Runs the peer pass, then the hook, and hands over the results as heap memory that the caller
// frees. *msg is written only when there is a message, so it should be null on entry, as should
// the lists, which are grown with realloc.
uint64_t instcomm_check_for_rpm_peers(char **files, const uint32_t *types, int32_t count, char **msg, char ***missing,
                                      int32_t *missing_count, char ***hook, int32_t *hook_count) {
  if (msg == nullptr || (files == nullptr && count > 0)) return instcomm_status_error(INSTCOMM_E_INVALID);
  if (missing_count != nullptr) *missing_count = 0;
  if (hook_count != nullptr) *hook_count = 0;
  return inst::CallGuarded(instcomm_status_error(INSTCOMM_E_NOMEM), [&]() -> uint64_t {
    PeerCheck check(files, types, count > 0 ? count : 0);
    uint64_t st = check.Run(missing, missing_count, hook != nullptr);
    // The hook also runs after a failed pass, on the files gathered up to that point.
    if (hook != nullptr && check.HasHooks()) {
      const uint64_t hook_st = check.Hooks(hook, hook_count);
      // A failure of the pass stays the call's status.
      if (st == 0) st = hook_st;
    }
    if (!check.Message().empty()) {
      *msg = strdup(check.Message().c_str());
      if (*msg == nullptr && st == 0) st = instcomm_status_error(INSTCOMM_E_NOMEM);
    }
    return st;
  });
}

// Asks the rpm tool for the peers of each file and sorts them into present and missing. Entries
// are stored from the current counts onward with no size check, so the caller must initialise the
// counts and provide room for up to arch_count names per file, and at least one missing name per
// file.
uint64_t instcomm_get_host_rpm_peers(const char *prefix, char **files, int32_t count, char **list_out,
                                     int32_t *out_count, char **missing, int32_t *missing_count, uint8_t relative,
                                     char **archs, uint32_t arch_count) {
  if ((files == nullptr && count > 0) || list_out == nullptr || out_count == nullptr ||
      (archs == nullptr && arch_count > 0)) {
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  return inst::CallGuarded(instcomm_status_error(INSTCOMM_E_NOMEM), [&]() -> uint64_t {
    uint64_t first = 0;
    const bool both_missing = missing != nullptr && missing_count != nullptr;
    char tool[257];
    instcomm_get_rpm_tool_location(tool, sizeof tool, nullptr, 0);
    // Relative callers get bare file names in the lists, others the path that was tested.
    const auto form = [&](const std::string &w) { return relative != 0 ? LastComponent(w) : w; };
    for (int32_t f = 0; f < count; ++f) {
      if (files[f] == nullptr) continue;
      const std::string path = files[f];
      const std::string base = LastComponent(path);
      const std::string dir = DirPart(path);
      RPM_UTIL_LOG("ss", "rpm_name = %s dir name = %s\n", base.c_str(), dir.c_str());
      std::vector<std::string> argv = {tool, "-v", "host"};
      if (arch_count == 1 && archs[0] != nullptr) {
        argv.push_back("-a");
        argv.push_back(archs[0]);
      }
      argv.push_back(base);
      const inst::runner::ArgvRun run = inst::runner::RunArgv(argv);
      if (!run.out.empty() && run.out[0] == '\n') {
        // The tool knows no peers: the file itself is missing.
        if (both_missing) {
          if (run.status != 0) {
            RPM_UTIL_LOG("", "ERROR: Failed to allocate memory for missing pkgs\n");
            return first != 0 ? first : instcomm_status_error(INSTCOMM_E_INVALID);
          }
          missing[*missing_count] = strdup(base.c_str());
          if (missing[*missing_count] == nullptr) return instcomm_status_error(INSTCOMM_E_NOMEM);
          ++*missing_count;
        }
        continue;
      }
      if (run.status != 0) {
        RPM_UTIL_LOG("ss", "Failed to get output of %s -v host %s\n", tool, base.c_str());
        // The first failure is remembered and returned at the end, while the remaining files are
        // still processed.
        if (first == 0) first = instcomm_status_error(INSTCOMM_E_ACCESS);
        continue;
      }
      std::vector<std::string> words = inst::SplitWords(run.out);
      // Keeps the number of names per file within what the caller's arrays are sized for; an
      // arch_count of 0 drops all of them.
      if (words.size() > arch_count) words.resize(arch_count);
      for (const std::string &word : words) {
        std::string w = (prefix != nullptr ? prefix : "") + word;
        int present = access(w.c_str(), F_OK) == 0 ? 1 : 0;
        RPM_UTIL_LOG("sd", "Access for %s is %d\n", w.c_str(), present);
        // The tool's name is tried as given, then in the package's own directory. For "/d/a.rpm"
        // and the word "b.rpm" without a prefix, "b.rpm" is tested first and "/d/b.rpm" second,
        // and the second path is the one listed.
        if (present == 0 && relative == 0) {
          w = dir + "/" + w;
          present = access(w.c_str(), F_OK) == 0 ? 1 : 0;
          RPM_UTIL_LOG("sd", "Access for tmp %s is %d\n", w.c_str(), present);
        }
        // Without a missing count the caller cannot learn of absent files separately, so they are
        // put in the main list too.
        if (present != 0 || missing_count == nullptr) {
          list_out[*out_count] = strdup(form(w).c_str());
          if (list_out[*out_count] == nullptr) return instcomm_status_error(INSTCOMM_E_NOMEM);
          RPM_UTIL_LOG("ds", "rpm_list_out[%d] = %s\n", static_cast<int>(*out_count), list_out[*out_count]);
          ++*out_count;
        }
        if (present == 0) {
          RPM_UTIL_LOG("s", "Missing rpm : %s\n", w.c_str());
          if (both_missing) {
            missing[*missing_count] = strdup(form(w).c_str());
            if (missing[*missing_count] == nullptr) return instcomm_status_error(INSTCOMM_E_NOMEM);
          }
          // Also counts when no name list was given, so a caller can ask for the number alone.
          if (missing_count != nullptr) ++*missing_count;
        }
      }
    }
    return first;
  });
}

uint64_t instcomm_list_operable_files_tp_host_pkgs(const char *dir, const char *pkg, char **list_out,
                                                   int32_t *out_count, char **missing, int32_t *missing_count,
                                                   uint8_t relative, char **archs, uint32_t arch_count) {
  if (pkg == nullptr) return instcomm_status_error(INSTCOMM_E_INVALID);
  if (list_out == nullptr || out_count == nullptr) return 0;
  // Skips a package whose name is already a prefix of a listed entry, since an earlier peer
  // brought it in. The compared text takes the same form as the entries: bare for relative lists,
  // otherwise dir and pkg joined as they are, so dir must end in its own slash. If building it
  // throws, the package counts as not covered.
  const bool covered = inst::CallGuarded(false, [&] {
    const std::string compare = relative != 0 && dir != nullptr ? pkg : std::string(dir != nullptr ? dir : "") + pkg;
    return is_name_prefix_in_list(compare.c_str(), list_out, *out_count) != 0;
  });
  if (covered) return 0;
  // The cast only fits the parameter type; the callee reads the name and does not change it.
  char *one[] = {const_cast<char *>(pkg)};
  return instcomm_get_host_rpm_peers(dir, one, 1, list_out, out_count, missing, missing_count, relative, archs,
                                     arch_count);
}

// Chooses the lister by package kind. The vexil branch reports 0 whatever it finds, so there the
// caller has to judge by the counts; the other branch passes its status on.
uint64_t instcomm_list_operable_files(const char *dir, const char *pkg, char **list_out, int32_t *out_count,
                                      char **missing, int32_t *missing_count, uint8_t relative, char **archs,
                                      uint32_t arch_count) {
  const inst::ExportedCall exported;
  if (instcomm_is_vexil_pkg(pkg) != 0) {
    instcomm_list_operable_files_vexil_pkgs(dir, pkg, list_out, out_count, missing, missing_count, relative, archs,
                                            arch_count);
    return 0;
  }
  return instcomm_list_operable_files_tp_host_pkgs(dir, pkg, list_out, out_count, missing, missing_count, relative,
                                                   archs, arch_count);
}

}  // extern "C"
