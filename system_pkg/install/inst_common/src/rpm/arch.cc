// Architectures: what the platform supports per kind of VM, the suffixes that
// package names carry, the card's own architecture and package compatibility.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "rpm/rpm_shared.h"
#include "base/file_ops.h"
#include "base/words.h"
#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "platform/query.h"
#include "rpm/arch_suffix.h"
#include "rpm/rpm_log.h"
#include "runner/child_run.h"
#include "base/shell_quote.h"
#include "base/std_fds.h"
#include "base/unique_fd.h"

namespace {

const std::vector<std::string> kDefaultSuffixes = {"x86_64",    "arm",       "noarch", "quinta_x86",
                                                   "ykv_f_x86", "corei7_64", "all",    "any"};
const std::vector<std::string> kDefaultX86Suffixes = {"x86_64",    "noarch", "quinta_x86", "ykv_f_x86",
                                                      "corei7_64", "all",    "any"};
const std::vector<std::string> kDefaultArmSuffixes = {"arm"};
const std::vector<std::string> kMakerSuffixes = {"x86_64", "arm"};
// A writable array, because the lists are handed out as char **. It is static storage, so a caller
// must not free a list that points here.
char kDefaultArch[] = "x86_64";
char *kDefaultArchList[] = {kDefaultArch};

constexpr const char kHintTool[] = "/opt/vexil/tessarin/bin/provides_hint.py";

constexpr const char kYamlDir[] = "/install/instdb/local/";
constexpr const char kYamlName[] = "okmykv_image_mdata.yml";

// The newest image YAML of the installed image ("okmykv_image_mdata.yml*" by
// modification time, the first name on a tie, as `ls -t` orders them), or "".
// One read of the directory, no process.
std::string ImageYaml(uint64_t &st) {
  st = 0;
  std::string best;
  struct timespec best_time {};
  const std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(kYamlDir), closedir);
  if (!dir) return best;
  while (const struct dirent *e = readdir(dir.get())) {
    // The length leaves out the terminating zero, so this is a prefix match:
    // "okmykv_image_mdata.yml.1" counts as well.
    if (strncmp(e->d_name, kYamlName, sizeof kYamlName - 1) != 0) continue;
    const std::string path = std::string(kYamlDir) + e->d_name;
    struct stat sb;
    // A file that vanished after readdir named it is passed over, as is a directory with a
    // matching name.
    if (stat(path.c_str(), &sb) != 0 || S_ISDIR(sb.st_mode)) continue;
    const struct timespec t = sb.st_mtim;
    // readdir gives no useful order, so each candidate is compared by seconds, then nanoseconds,
    // then path. With times 10.2, 10.5 and 10.5 the last two tie and the smaller path wins,
    // whichever was read first.
    const bool newer = best.empty() || t.tv_sec > best_time.tv_sec ||
                       (t.tv_sec == best_time.tv_sec &&
                        (t.tv_nsec > best_time.tv_nsec || (t.tv_nsec == best_time.tv_nsec && path < best)));
    if (newer) {
      best = path;
      best_time = t;
    }
  }
  return best;
}

// What an ArchLookupScope keeps for its thread: the suffix list of the image
// and the card's architecture, each found once.
struct ArchMemo {
  // Counts nested scopes; the memo is read and filled while it is above zero.
  int depth = 0;
  bool have_list = false;
  std::vector<std::string> list;
  uint64_t list_status = 0;
  bool have_arch = false;
  std::string arch;
};
// One memo per thread, so no lock is needed and a scope on one thread has no effect on another.
thread_local ArchMemo g_arch_memo;

// The texts of one architecture's suffix list: its hint option and its lines.
struct ArchLines {
  const char *option;
  const char *found;   // the YAML that is used
  const char *output;  // the hint tool's output
  const char *word;    // one suffix of the output, with its position
};
const ArchLines kX86Lines = {"-x", "INFO: %s would be used for listing compatible x86_64 arch list\n",
                             "INFO: x86_64 arch_list got from yml file : %s\n",
                             "INFO: x86_64_arch_suffix_list_local[%d]  : %s\n"};
const ArchLines kArmLines = {"-m", "INFO: %s would be used for listing compatible arm arch list\n",
                             "INFO: arm arch_list got from yml file : %s\n",
                             "INFO: arm_arch_suffix_list_local[%d]  : %s\n"};
constexpr const char kWordLine[] = "INFO: arch_suffix_list_local[%d]  : %s\n";

// Runs the hint tool with the option of `lines` and appends the words of a
// successful run to list, each logged with word_line and its position there.
void HintWords(const std::string &yaml, const ArchLines &lines, const char *word_line, std::vector<std::string> &list,
               uint64_t &st) {
  char out[512] = "";
  // The file name comes from a directory listing and may carry any ending after the prefix, so it
  // is quoted for the command.
  st = inst_runcmd_outbuff(out, sizeof out, "%s -f %s %s", kHintTool, inst::runner::ShellQuotePath(yaml).c_str(),
                           lines.option);
  RPM_UTIL_LOG("s", lines.output, out);
  if (st != 0) return;
  for (std::string &w : inst::SplitWords(out)) {
    // The size before the push is the word's zero-based position. Over two runs into one list it
    // goes on counting: after 7 x86_64 words the first arm word is logged as 7.
    RPM_UTIL_LOG("ds", word_line, static_cast<int>(list.size()), w.c_str());
    list.push_back(std::move(w));
  }
}

// Gives out the record's own pointers without copying, so the list lasts as long as info does.
// Kinds 3 and 4 share one list, and an unknown kind gets the static default.
char **ListOf(uint32_t kind, const plat_arch_info *info, uint32_t &count) {
  switch (kind) {
    case 1:
      count = info->host_count;
      return info->host_archs;
    case 2:
      count = info->admin_count;
      return info->admin_archs;
    case 3:
    case 4:
      count = info->ykv_count;
      return info->ykv_archs;
    default:
      count = 1;
      return kDefaultArchList;
  }
}

// "a.b.arm" gives "arm". Both "foo" and "foo." give an empty string, so a caller that must tell
// them apart has to look for the dot itself.
std::string LastField(const std::string &name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

}  // namespace

namespace inst::rpm {

// Picks the list in a fixed order: the two maker suffixes for a package that instcomm_is_vexil_pkg
// accepts, then the thread's memo, then the image YAML through the hint tool, then the defaults.
// The status is that of the last tool run, or 0 when none was needed; a failed x86_64 run gives
// the default list together with a non-zero status.
std::vector<std::string> ArchSuffixList(const char *name, uint64_t *status) {
  uint64_t st = 0;
  // Tested ahead of the memo and never stored in it, because this answer depends on the name while
  // the memo holds the one for the image.
  if (name != nullptr && instcomm_is_vexil_pkg(name) != 0) {
    RPM_UTIL_LOG("", "INFO: arch_suffix_list is non-empty.. Returning\n");
    for (size_t i = 0; i < kMakerSuffixes.size(); ++i) {
      RPM_UTIL_LOG("ds", "arch_suffix_list[%d] = %s\n", static_cast<int>(i), kMakerSuffixes[i].c_str());
    }
    if (status != nullptr) *status = 0;
    return kMakerSuffixes;
  }
  if (g_arch_memo.depth > 0 && g_arch_memo.have_list) {
    if (status != nullptr) *status = g_arch_memo.list_status;
    return g_arch_memo.list;
  }
  RPM_UTIL_LOG("s", "%s is called for getting the arch\n", "get_arch_suffix_list");
  const std::string yaml = ImageYaml(st);
  if (st == 0 && !yaml.empty() && yaml[0] == '/') {
    RPM_UTIL_LOG("s", "INFO: %s would be used for listing compatible arch list\n", yaml.c_str());
  }
  std::vector<std::string> list;
  if (!inst::Exists(yaml)) {
    RPM_UTIL_LOG("s", "INFO: %s file doesn't exist. So using default arch list\n", yaml.c_str());
    list = kDefaultSuffixes;
  } else {
    HintWords(yaml, kX86Lines, kWordLine, list, st);
    if (list.empty()) {
      RPM_UTIL_LOG("s", "INFO: %s file doesn't contain arch list. So using default arch list\n", yaml.c_str());
      list = kDefaultSuffixes;
    } else {
      // The arm words are asked for only after x86_64 words were found; the default list used
      // otherwise already contains "arm". If this run fails, the x86_64 words stay and its status
      // is the one returned.
      HintWords(yaml, kArmLines, kWordLine, list, st);
    }
  }
  if (status != nullptr) *status = st;
  // Defaults and failed runs are kept too, with their status, so a scope does not start the tool
  // again for the list.
  if (g_arch_memo.depth > 0) {
    g_arch_memo.have_list = true;
    g_arch_memo.list = list;
    g_arch_memo.list_status = st;
  }
  return list;
}

}  // namespace inst::rpm

// Enter and leave must be paired on the same thread, since the depth is per thread.
extern "C" void morvane_private_rpm_arch_lookup_scope_enter(void) { ++g_arch_memo.depth; }

extern "C" void morvane_private_rpm_arch_lookup_scope_leave(void) {
  // Leaving an inner scope, 2 to 1, keeps the memo. The outermost leave, 1 to 0, drops it, so the
  // next scope looks at the system afresh.
  if (--g_arch_memo.depth == 0) g_arch_memo = ArchMemo{};
}

namespace inst::rpm {

namespace {
// Takes the same path as ArchSuffixList for a single architecture, but without the memo: each call
// reads the directory again and, when there is a YAML, runs the tool again, even inside a scope.
std::vector<std::string> OneArch(const char *who, const ArchLines &lines, const std::vector<std::string> &fallback,
                                 uint64_t *status) {
  uint64_t st = 0;
  RPM_UTIL_LOG("s", "%s is called for getting the arch\n", who);
  const std::string yaml = ImageYaml(st);
  if (st == 0 && !yaml.empty() && yaml[0] == '/') RPM_UTIL_LOG("s", lines.found, yaml.c_str());
  std::vector<std::string> list;
  if (!inst::Exists(yaml)) {
    RPM_UTIL_LOG("s", "INFO: %s file doesn't exist. So using default arch list\n", yaml.c_str());
    list = fallback;
  } else {
    HintWords(yaml, lines, lines.word, list, st);
    if (list.empty()) {
      RPM_UTIL_LOG("s", "INFO: %s file doesn't contain arch list. So using default arch list\n", yaml.c_str());
      list = fallback;
    }
  }
  if (status != nullptr) *status = st;
  return list;
}
}  // namespace

std::vector<std::string> X86ArchSuffixList(uint64_t *status) {
  return OneArch("get_x86_64_arch_suffix_list", kX86Lines, kDefaultX86Suffixes, status);
}
std::vector<std::string> ArmArchSuffixList(uint64_t *status) {
  return OneArch("get_arm_arch_suffix_list", kArmLines, kDefaultArmSuffixes, status);
}

}  // namespace inst::rpm

extern "C" {

// Handles kinds 2 and 3; for other kinds, or a null record, it returns 0 and changes nothing. On
// success it overwrites the list pointer without freeing what was there.
uint64_t instcomm_set_default_arch(plat_arch_info *info, uint32_t vm_kind) {
  const inst::ExportedCall exported;
  if (info == nullptr || (vm_kind != 2 && vm_kind != 3)) return 0;
  char **list = static_cast<char **>(calloc(6, sizeof(char *)));
  if (list == nullptr) return instcomm_status_error(INSTCOMM_E_NOMEM);
  // A heap copy rather than kDefaultArch, because free_plat_arch_info frees each string as well as
  // the array.
  list[0] = strdup("x86_64");
  if (list[0] == nullptr) {
    free(list);
    return instcomm_status_error(INSTCOMM_E_NOMEM);
  }
  // The count is set too, so the copy is freed with the record.
  if (vm_kind == 2) {
    info->admin_archs = list;
    info->admin_count = 1;
  } else {
    info->ykv_archs = list;
    info->ykv_count = 1;
  }
  return 0;
}

void instcomm_get_arch_info(plat_arch_info *info) {
  const inst::ExportedCall exported;
  if (info == nullptr) return;
  if (platform_get_supported_architectures("TESS_SUPPORTED_ARCHS", &info->admin_archs, &info->admin_count) != 0) {
    RPM_UTIL_LOG("", "Warning! Could not read supported archs for Tessarin, defaulting to x86_64 \n");
    (void)instcomm_set_default_arch(info, 2);
  }
  // The host list is the admin list under a second name, not a copy. It is set after the fallback
  // so that it also gets the default, and it must not be freed separately.
  info->host_archs = info->admin_archs;
  info->host_count = info->admin_count;
  if (platform_get_supported_architectures("YKV_SUPPORTED_ARCHS", &info->ykv_archs, &info->ykv_count) != 0) {
    RPM_UTIL_LOG("", "Warning! Could not read supported archs for YKV, defaulting to x86_64 \n");
    (void)instcomm_set_default_arch(info, 3);
  }
}

// The result belongs to info or is static, so the caller must not free it and must not use it
// after free_plat_arch_info.
char **instcomm_get_arch_list(uint32_t vm_kind, const plat_arch_info *info, uint8_t *count) {
  const inst::ExportedCall exported;
  uint32_t n = 1;
  char **list = info != nullptr ? ListOf(vm_kind, info, n) : kDefaultArchList;
  // A record whose list was never filled, for instance after a failed allocation, still yields the
  // x86_64 default.
  if (list == nullptr) {
    list = kDefaultArchList;
    n = 1;
  }
  // The count goes out in 8 bits. A count of 256 becomes 0 here and is then raised to 1, so
  // callers never see 0.
  n &= 0xFF;
  if (n == 0) {
    RPM_UTIL_LOG("s", "%s: Failed to get proper architectures count\n", "instcomm_get_arch_list");
    n = 1;
  }
  if (count != nullptr) *count = static_cast<uint8_t>(n);
  return list;
}

void free_plat_arch_info(plat_arch_info *info) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  if (info == nullptr) return;
  // Two lists are freed for three pointers, since host_archs shares the admin list; freeing it too
  // would be a double free. The pointers are cleared, so a second call finds nothing to free.
  for (char ***list : {&info->admin_archs, &info->ykv_archs}) {
    const uint32_t n = list == &info->admin_archs ? info->admin_count : info->ykv_count;
    if (*list == nullptr) continue;
    for (uint32_t i = 0; i < n; ++i) free((*list)[i]);
    free(*list);
    *list = nullptr;
  }
  info->host_archs = nullptr;
}

// Sets the bit of each list position that holds arch and leaves the other bits as they are. With
// the list x86_64, arm and the argument "arm", position 1 matches and 0x02 is added.
void update_check_marks(uint32_t vm_kind, uint8_t *marks, const char *arch) {
  const inst::ExportedCall exported;
  if (marks == nullptr || arch == nullptr) return;
  plat_arch_info info{};
  instcomm_get_arch_info(&info);
  uint8_t n = 0;
  char **list = instcomm_get_arch_list(vm_kind, &info, &n);
  // marks is a single byte, so positions from 8 on have no bit.
  for (uint32_t i = 0; i < n && i < 8; ++i) {
    if (list[i] != nullptr && strcmp(list[i], arch) == 0) {
      RPM_UTIL_LOG("s", "Setting bitmap for arch %s\n", arch);
      *marks = static_cast<uint8_t>(*marks | (1u << i));
    }
  }
  free_plat_arch_info(&info);
}

// Returns a pointer into name, not a copy: it must not be freed, and the character before it is
// the dot. The strip functions rely on that when they write to arch[-1]. An ending that is not in
// the suffix list gives null.
char *instcomm_get_arch_from_pkg_name(char *name) {
  if (name == nullptr) return nullptr;
  char *dot = strrchr(name, '.');
  if (dot == nullptr) return nullptr;
  return inst::CallGuarded(static_cast<char *>(nullptr), static_cast<char *>(nullptr), [&]() -> char * {
    for (const std::string &s : inst::rpm::ArchSuffixList(name)) {
      if (s == dot + 1) return dot + 1;
    }
    return nullptr;
  });
}

// Cuts name in place, and does nothing unless new_fmt is set. For a vexil package the ending goes
// only if it is a known suffix, so "foo.arm" becomes "foo" and "foo.noarch" stays.
void instcomm_strip_arch_from_package_name(char *name) {
  const inst::CancelHold exported;
  if (name == nullptr || g_inst_pkg_fmt_info.new_fmt == 0) return;
  if (instcomm_is_vexil_pkg(name) != 0) {
    if (char *arch = instcomm_get_arch_from_pkg_name(name); arch != nullptr) arch[-1] = '\0';
    return;
  }
  char *dot = strrchr(name, '.');
  if (dot == nullptr) return;
  // These endings name a kind of VM, not an architecture, so they stay. Any other last field is
  // cut: "foo-1.0.noarch" becomes "foo-1.0".
  if (strcmp(dot, ".ykv") == 0 || strcmp(dot, ".admin") == 0 || strcmp(dot, ".host") == 0) return;
  *dot = '\0';
}

// Narrower than the function above for other packages: it cuts "x86_64" or "arm" and nothing else,
// so "foo.noarch" is left alone.
void instcomm_strip_arch_from_package_name2(char *name) {
  const inst::CancelHold exported;
  if (name == nullptr || g_inst_pkg_fmt_info.new_fmt == 0) return;
  if (instcomm_is_vexil_pkg(name) != 0) {
    if (char *arch = instcomm_get_arch_from_pkg_name(name); arch != nullptr) arch[-1] = '\0';
    return;
  }
  char *dot = strrchr(name, '.');
  if (dot != nullptr && (strcmp(dot + 1, "x86_64") == 0 || strcmp(dot + 1, "arm") == 0)) *dot = '\0';
}

// On success *out is a heap copy that the caller frees. When the program cannot be started the
// result is still 0 and *out is not written, so callers must set it to null beforehand and test it
// afterwards.
uint64_t instcomm_get_local_card_arch(char **out) {
  const inst::ExportedCall exported;
  if (out == nullptr) return instcomm_status_error(INSTCOMM_E_INVALID);
  if (g_arch_memo.depth > 0 && g_arch_memo.have_arch) {
    *out = strdup(g_arch_memo.arch.c_str());
    return *out == nullptr ? instcomm_status_error(INSTCOMM_E_NOMEM) : 0;
  }
  // arch runs from PATH without a shell: a lookup costs one program start.
  inst::runner::ChildSpec spec;
  spec.path = "arch";
  spec.search_path = true;
  spec.argv = {"arch"};
  spec.capture_err = false;
  std::string text;
  const inst::runner::ChildOutcome o =
      inst::runner::RunChild(spec, std::nullopt, [&](inst::runner::Stream, std::string_view chunk) {
        // Keeps the first 63 characters and drops the rest, while the callback still accepts every
        // chunk.
        if (text.size() < 63) text.append(chunk.substr(0, 63 - text.size()));
      });
  if (!o.started()) {
    RPM_UTIL_LOG("", "Failed to get local card architecture\n");
    return 0;
  }
  const char *buf = text.c_str();
  // Searches for a part of the text, so "armv7l" is reduced to "arm". Output with neither name is
  // passed on unchanged.
  const char *arch = strstr(buf, "arm") != nullptr ? "arm" : strstr(buf, "x86_64") != nullptr ? "x86_64" : buf;
  // A failed start returned earlier and is not remembered, so the next call in the scope tries
  // again.
  if (g_arch_memo.depth > 0) {
    g_arch_memo.have_arch = true;
    g_arch_memo.arch = arch;
  }
  *out = strdup(arch);
  return *out == nullptr ? instcomm_status_error(INSTCOMM_E_NOMEM) : 0;
}

uint8_t instcomm_is_pkg_compatible(const char *name, const char *arch) {
  if (name == nullptr) return 0;
  return inst::CallGuarded(uint8_t{0}, uint8_t{0}, [&]() -> uint8_t {
    char *local = nullptr;
    (void)instcomm_get_local_card_arch(&local);
    // The local architecture is fetched even when arch is given, because a "ykv" ending is
    // replaced by it further down.
    const std::string local_arch = local != nullptr ? local : "";
    free(local);
    const std::string match = arch != nullptr ? arch : local_arch;
    const std::string suffix = LastField(name);
    const bool has_dot = strchr(name, '.') != nullptr;
    if (instcomm_is_vexil_pkg(name) != 0) {
      // Such a package is refused only for a clear mismatch: "foo.arm" against x86_64 gives 0,
      // while "foo.noarch" or a name without a dot gives 1.
      if (has_dot && (suffix == "arm" || suffix == "x86_64") && suffix != match) return 0;
      return 1;
    }
    // No architecture to match, or no suffix to compare: nothing says it fits.
    if (match.empty() || !has_dot) return 0;
    std::string s = suffix;
    // Holds for "ykv" and its beginnings, including the empty ending of "foo.". On an x86_64 card
    // "foo.ykv" is thus looked up as "x86_64" and found in the default x86_64 list.
    if (std::string("ykv").compare(0, s.size(), s) == 0 && !local_arch.empty()) s = local_arch;
    // The list follows the architecture to match, not the package: anything that does not begin
    // with x86_64 is checked against the arm list.
    const std::vector<std::string> list =
        match.rfind("x86_64", 0) == 0 ? inst::rpm::X86ArchSuffixList() : inst::rpm::ArmArchSuffixList();
    uint8_t result = 0;
    for (const std::string &e : list) {
      if (e == s) result = 1;
    }
    RPM_UTIL_LOG("sd", "Skipping tp smu release_file*.txt validation : %s : has_matching_arch = %d\n", name,
                 static_cast<int>(result));
    return result;
  });
}

// Builds every package and architecture pair, grouped by package: packages a, b with x86_64, arm
// give a.x86_64, a.arm, b.x86_64, b.arm. The caller owns the array and its strings. On failure the
// result is null and count is left untouched.
char **instcomm_update_pkg_arch(const inst_swp_package *pkgs, uint32_t n, int32_t *count, char **archs, uint32_t m) {
  const inst::ExportedCall exported;
  if ((pkgs == nullptr && n != 0) || (archs == nullptr && m != 0)) return nullptr;
  // Multiplied in 64 bits: 65536 times 65536 would wrap to 0 in 32 bits and pass the limit below.
  const uint64_t total = uint64_t{n} * m;
  // The count goes back as a signed 32-bit number; at least one slot, so that
  // an empty list is not taken for a failure.
  char **list = total <= INT32_MAX ? static_cast<char **>(calloc(total != 0 ? total : 1, sizeof(char *))) : nullptr;
  if (list == nullptr) {
    RPM_UTIL_LOG("", "Error allocating memory to list of package names with architecture \n");
    return nullptr;
  }
  size_t made = 0;
  bool failed = false;
  for (uint32_t i = 0; i < n && m != 0 && !failed; ++i) {
    const char *name = inst_swp_package_get_name(&pkgs[i]);
    char *copy = strdup(name != nullptr ? name : "");
    failed = copy == nullptr;
    // Takes the old ending off first, so "foo.noarch" becomes "foo.arm" for arm. With new_fmt off
    // nothing is cut and the result is "foo.noarch.arm".
    if (!failed) instcomm_strip_arch_from_package_name(copy);
    for (uint32_t j = 0; j < m && !failed; ++j) {
      char *text = nullptr;
      failed = asprintf(&text, "%s.%s", copy, archs[j] != nullptr ? archs[j] : "") < 0;
      // After a failed asprintf the pointer is undefined, so it is not stored. Slots that were not
      // reached are still null from calloc when the list is released.
      if (!failed) list[made++] = text;
    }
    free(copy);
  }
  if (failed) {
    RPM_UTIL_LOG("", "Error allocating memory to package name with architecture\n");
    inst_free_string_list(static_cast<uint32_t>(total), &list);
    return nullptr;
  }
  if (count != nullptr) *count = static_cast<int32_t>(total);
  return list;
}

}  // extern "C"
