// Installed-package lists of a domain with their classification, provides and
// conflicts, and the active package list of the admin plane and YKV.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "c_boundary.h"
#include "inst_debug.h"
#include "inst_errmsg.h"
#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "instcomm_runner.h"
#include "instcomm_stats.h"
#include "instcomm_status.h"
#include "rpm/mdata_internal.h"
#include "rpm/rpm_log.h"
#include "runner/shell_quote.h"
#include "unique_fd.h"

extern "C" {
uint16_t g_inst_common_instagt_su_mode = 0;
}

namespace {

constexpr const char kScript[] = "/opt/vexil/tessarin/bin/install-functions.py";
constexpr const char kWrapper[] = "/opt/vexil/tessarin/bin/rpm_query_wrapper";
constexpr const char kProvidesOut[] = "/var/log/installed_provides.output";
constexpr const char kConflictsOut[] = "/var/log/installed_conflicts.output";
constexpr const char kActiveOut[] = "/var/log/pkg_grp_log";
constexpr const char kDbEnv[] = "/var/lib/rpm/__db*";
// A record begins with BEL and its fields are split by VT (rpm's "\\a" and
// "\\v"): a tag value is read whole, blanks and newlines in it included.
constexpr const char kNewQf[] =
    "'\\a%{NAME}\\v%{VERSION}\\v%{NAME}-%{VERSION}-%{RELEASE}\\v%{PACKAGETYPE}\\v%{PACKAGEPRESENCE}\\v%{RELEASE}"
    "\\v%{GROUP} \\n'";
constexpr const char kOldQf[] = "'\\a%{NAME}\\v%{VERSION}\\v%{NAME}-%{VERSION}\\v%{GROUP} \\n'";
constexpr char kRecordMark = '\a';
constexpr char kFieldMark = '\v';

uint64_t Failed() { return instcomm_status_error(INSTCOMM_E_FAILED); }
uint64_t NoMem() { return instcomm_status_error(INSTCOMM_E_NOMEM); }
uint64_t Invalid() { return instcomm_status_error(INSTCOMM_E_INVALID); }

std::vector<std::string> Words(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string QuotedWords(const std::string &text) {
  std::string out;
  for (const std::string &w : Words(text)) {
    if (!out.empty()) out += ' ';
    out += inst::runner::ShellQuotePath(w);
  }
  return out;
}

// Whole standard output of a command (any length).
uint64_t RunToText(const std::string &cmd, std::string &out) {
  char *buf = nullptr;
  const uint64_t st = inst_runcmd_buffer(cmd.c_str(), &buf);
  out = buf != nullptr ? buf : "";
  free(buf);
  return st;
}

std::string PlatformName() {
  char out[64] = "";
  (void)inst_runcmd_outbuff(out, sizeof out, "%s get_platform_name", kScript);
  return out;
}

bool GetLine(FILE *f, std::string &line) {
  char *buf = nullptr;
  size_t cap = 0;
  const ssize_t n = getline(&buf, &cap, f);
  if (n >= 0) line.assign(buf, static_cast<size_t>(n));
  free(buf);
  return n >= 0;
}

void StripNewline(std::string &s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
}

void FreeEntries(std::vector<installed_rpm_entry> &v) {
  for (installed_rpm_entry &e : v) {
    free(e.pkg_name);
    free(e.pkg_ver);
    free(e.install_path);
    free(e.release);
  }
  v.clear();
}

struct ListRun {
  const char *func;
  std::string cmd;
  bool new_fmt;
  bool cut_suppcards;
  const char *root;
  char **text;  // error text, or NULL when this builder adds none
};

// The pass that counts every output line.
uint64_t CountPass(const ListRun &r, int32_t &count) {
  inst::rpm::RemoveDbEnvFilesIfUnheld(kDbEnv);
  INST_DEBUG(2, "RPM CMD START:  %s", r.cmd.c_str());
  const uint64_t stamp = rpm_op_time_hdl != nullptr ? tick_get_stamp_fast() : 0;
  instcomm_counter_bump(rpm_op_counter_hdl, RPM_OP_QUERY_PKG_CNT);
  inst::UniquePipe p(popen(r.cmd.c_str(), "r"));
  if (!p) {
    INST_DEBUG(1, "Error! Problems with pipe");
    if (r.text != nullptr) inst_errmsg_add_error(r.text, "Failed to run the command: %s\n", r.cmd.c_str());
    return Failed();
  }
  std::string line;
  count = 0;
  while (GetLine(p.get(), line)) ++count;
  p.reset();
  instcomm_histogram_record(rpm_op_time_hdl, RPM_OP_QUERY_PKG_CNT, stamp);
  INST_DEBUG(2, "RPM CMD END:  %s", r.cmd.c_str());
  return 0;
}

char *Dup(const std::string &s) { return strdup(s.c_str()); }

// Splits one record of the query into its need fields, the last one (GROUP)
// without the blanks and newline that close the record. A name, version or
// install path goes into the load path (entries split at ':') and onto
// command lines, so it must be one word of printable text.
bool ReadRecord(const std::string &record, size_t need, std::vector<std::string> &tok, std::string &why) {
  if (record.empty() || record[0] != kRecordMark) {
    why = "no record mark";
    return false;
  }
  size_t end = record.size();
  while (end > 1 && (record[end - 1] == '\n' || record[end - 1] == ' ')) --end;
  for (size_t at = 1;;) {
    const size_t mark = record.find(kFieldMark, at);
    if (mark == std::string::npos || mark >= end) {
      tok.push_back(record.substr(at, end > at ? end - at : 0));
      break;
    }
    tok.push_back(record.substr(at, mark - at));
    at = mark + 1;
  }
  if (tok.size() != need) {
    why = "fields " + std::to_string(tok.size()) + " instead of " + std::to_string(need);
    return false;
  }
  for (size_t i = 0; i < 3; ++i) {
    const std::string &w = tok[i];
    bool bad = w.empty();
    for (const char c : w) {
      const auto u = static_cast<unsigned char>(c);
      bad = bad || c == ':' || isspace(u) || iscntrl(u);
    }
    if (bad) {
      why = i == 0 ? "bad name" : i == 1 ? "bad version" : "bad install path";
      return false;
    }
  }
  return true;
}

// The pass that fills the list, at most cap entries.
uint64_t FillPass(const ListRun &r, int32_t cap, std::vector<installed_rpm_entry> &out) {
  inst::rpm::RemoveDbEnvFilesIfUnheld(kDbEnv);
  INST_DEBUG(2, "RPM CMD START:  %s", r.cmd.c_str());
  const uint64_t stamp = rpm_op_time_hdl != nullptr ? tick_get_stamp_fast() : 0;
  instcomm_counter_bump(rpm_op_counter_hdl, RPM_OP_QUERY_ALL);
  inst::UniquePipe p(popen(r.cmd.c_str(), "r"));
  if (!p) {
    INST_DEBUG(1, "Error! Problems with pipe");
    return Failed();
  }
  const size_t need = r.new_fmt ? 7 : 4;
  uint64_t st = 0;
  auto one = [&](const std::string &record) -> uint64_t {
    std::vector<std::string> tok;
    std::string why;
    if (!ReadRecord(record, need, tok, why)) {
      // One package that cannot be read keeps none of the others out.
      const size_t from = record[0] == kRecordMark ? 1 : 0;
      const size_t to = record.find(kFieldMark, from);
      std::string name = record.substr(from, to == std::string::npos ? to : to - from);
      while (!name.empty() && name.back() == '\n') name.pop_back();
      RPM_LOG("ss", "ERROR: Package '%s' skipped, its record cannot be read (%s)\n", name.c_str(), why.c_str());
      INST_DEBUG(1, "Error! Package '%s' skipped, its record cannot be read (%s)", name.c_str(), why.c_str());
      return 0;
    }
    std::string &group = tok[need - 1];
    if (r.new_fmt && r.cut_suppcards && strcasestr(group.c_str(), "SUPPCARDS:") != nullptr) {
      RPM_LOG("", "DEBUG: group has custom meta-data, to be chopped\n");
      if (const size_t comma = group.find(','); comma != std::string::npos) {
        group.resize(comma);
        RPM_LOG("s", "DEBUG: Group field: %s\n", group.c_str());
      }
    }
    const char *w1 = r.new_fmt ? "rovozaza" : "Tessarin";
    const char *w2 = r.new_fmt ? "OKM-YKV" : "YKV";
    if (group.find(w1) == std::string::npos && group.find(w2) == std::string::npos) return 0;
    INST_DEBUG(4, "Package name %s, version %s, install path %s, group string %s", tok[0].c_str(), tok[1].c_str(),
               tok[2].c_str(), group.c_str());
    if (static_cast<int32_t>(out.size()) >= cap) {
      INST_DEBUG(1, "Error! More packages than expected");
      return Failed();
    }
    out.push_back(installed_rpm_entry{});
    installed_rpm_entry &e = out.back();
    const char *what = nullptr;
    if ((e.pkg_name = Dup(tok[0])) == nullptr) what = "Error! Can't dup package name";
    if (what == nullptr && r.new_fmt && (e.release = Dup(tok[5])) == nullptr) what = "Error! Can't dup package release";
    if (what == nullptr) {
      e.valid = 1;
      e.is_pi_pkg = is_pi_pkg(tok[0].c_str(), r.new_fmt ? nullptr : group.c_str());
      e.is_optional_pkg = is_optional_pkg(r.root, tok[0].c_str(), r.new_fmt ? tok[4].c_str() : group.c_str());
      e.is_smu_pkg = is_smu_pkg(tok[0].c_str(), r.new_fmt ? tok[3].c_str() : group.c_str());
      INST_DEBUG(4, "is_pi_pkg=%s, is_optional_pkg=%s, is_smu_pkg=%s", e.is_pi_pkg ? "TRUE" : "FALSE",
                 e.is_optional_pkg ? "TRUE" : "FALSE", e.is_smu_pkg ? "TRUE" : "FALSE");
      if ((e.pkg_ver = Dup(tok[1])) == nullptr) what = "Error! Can't dup package ver";
    }
    if (what == nullptr && (e.install_path = Dup(tok[2])) == nullptr) what = "Error! Can't dup install path";
    if (what != nullptr) {
      INST_DEBUG(1, "%s", what);
      if (r.text != nullptr) inst_errmsg_add_error(r.text, "Failed to allocate memory\n");
      return NoMem();
    }
    return 0;
  };
  // A value may hold a newline: a record runs on until the next record's mark.
  std::string line;
  std::string record;
  while (st == 0 && GetLine(p.get(), line)) {
    if (!record.empty() && !line.empty() && line[0] == kRecordMark) {
      st = one(record);
      record.clear();
    }
    record += line;
  }
  if (st == 0 && !record.empty()) st = one(record);
  p.reset();
  instcomm_histogram_record(rpm_op_time_hdl, RPM_OP_QUERY_ALL, stamp);
  INST_DEBUG(2, "RPM CMD END:  %s", r.cmd.c_str());
  return st;
}

// Both passes; *list and *count are written only on success with entries.
uint64_t BuildList(const ListRun &r, installed_rpm_entry **list, int32_t *count, bool &empty) {
  empty = false;
  int32_t cap = *count;
  if (cap <= 0) {
    if (const uint64_t st = CountPass(r, cap); st != 0) return st;
  }
  if (cap == 0) {
    INST_DEBUG(4, "Error, no installed packages.");
    empty = true;
    return 0;
  }
  std::vector<installed_rpm_entry> v;
  v.reserve(static_cast<size_t>(cap));
  uint64_t st = FillPass(r, cap, v);
  installed_rpm_entry *array = nullptr;
  if (st == 0) {
    array = static_cast<installed_rpm_entry *>(calloc(static_cast<size_t>(cap), sizeof(installed_rpm_entry)));
    if (array == nullptr) {
      INST_DEBUG(1, "Error! Can't allocate package_list");
      if (r.text != nullptr) inst_errmsg_add_error(r.text, "Failed to allocate memory\n");
      st = NoMem();
    }
  }
  if (st != 0) {
    FreeEntries(v);
    return st;
  }
  for (size_t i = 0; i < v.size(); ++i) array[i] = v[i];
  *list = array;
  *count = static_cast<int32_t>(v.size());
  return 0;
}

uint64_t CountLines(const char *func, const char *option, const char *path, const char *fail_echo, uint32_t *count,
                    char **text) {
  std::string names;
  (void)RunToText(std::string(kScript) + " get_installed_rpm_list", names);
  RPM_LOG("ss", "%s: installed rpms : %s\n", func, names.c_str());
  const std::string cmd = "rpm -q " + QuotedWords(names) + " " + option + " >" + path;
  if (const uint64_t st = instcomm_rpm_retry_on_failure(cmd.c_str(), 1); st != 0) {
    INST_DEBUG(2, "%s", fail_echo);
    inst_errmsg_add_error(text, "Failed to run the command '%s'\n", cmd.c_str());
    return st;
  }
  const inst::UniqueFile f(fopen(path, "re"));
  if (!f) {
    INST_DEBUG(2, "Failed to open %s\n\n", path);
    inst_errmsg_add_error(text, "Failed to fopen() file %s (%s)\n", path, strerror(errno));
    return Failed();
  }
  std::string line;
  while (GetLine(f.get(), line)) ++*count;
  return 0;
}

uint64_t ReadProvides(provide_info **provides, int32_t *provides_count, char **text) {
  uint32_t n = 0;
  if (const uint64_t st = instcomm_get_rpm_provides_count(&n, text); st != 0) return st;
  if (n == 0) {
    if (const uint64_t st = instcomm_get_rpm_provides_count(&n, text); st != 0) return st;
  }
  if (n == 0) {
    RPM_LOG("", "ERROR: failed to get rpms list from  the system\n");
    inst_errmsg_add_error(text, "Failed to get the list of installed RPMs on the system\n");
    return 22;
  }
  provide_info *list = static_cast<provide_info *>(calloc(n, sizeof(provide_info)));
  if (list == nullptr) {
    RPM_LOG("", "Failed to create require_info_list: no enough memory space\n");
    inst_errmsg_add_error(text, "Failed to allocate memory\n");
    return 12;
  }
  uint32_t filled = 0;
  auto drop = [&] {
    for (uint32_t i = 0; i < filled; ++i) {
      free(list[i].name);
      free(list[i].version);
      free(list[i].relop);
    }
    free(list);
  };
  const inst::UniqueFile f(fopen(kProvidesOut, "re"));
  if (!f) {
    RPM_LOG("s", "Failed to open %s\n", kProvidesOut);
    inst_errmsg_add_error(text, "Failed to fopen() file %s (%s)\n", kProvidesOut, strerror(errno));
    drop();
    return Failed();
  }
  std::string line, name, relop, version;
  while (filled < n && GetLine(f.get(), line)) {
    inst::rpm::SplitProvideLine(line, name, relop, version);
    provide_info &e = list[filled++];
    e.name = Dup(name);
    e.version = Dup(version);
    e.relop = Dup(relop);
    if (e.name == nullptr || e.version == nullptr || e.relop == nullptr) {
      inst_errmsg_add_error(text, "Failed to allocate memory\n");
      drop();
      return 12;
    }
  }
  *provides = list;
  *provides_count = static_cast<int32_t>(filled);
  return 0;
}

uint64_t ReadConflicts(conflicts_info **conflicts, uint32_t *conflicts_count, char **text) {
  uint32_t n = 0;
  if (const uint64_t st = instcomm_get_rpm_conflicts_count(&n, text); st != 0) return st;
  if (n == 0) return 0;
  conflicts_info *list = static_cast<conflicts_info *>(calloc(n, sizeof(conflicts_info)));
  if (list == nullptr) {
    RPM_LOG("", "Failed to create conflicts_info_list: no enough memory space\n");
    inst_errmsg_add_error(text, "Failed to allocate memory\n");
    return 12;
  }
  uint32_t filled = 0;
  auto drop = [&] {
    for (uint32_t i = 0; i < filled; ++i) {
      free(list[i].name);
      free(list[i].package);
    }
    free(list);
  };
  const inst::UniqueFile f(fopen(kConflictsOut, "re"));
  if (!f) {
    RPM_LOG("s", "Failed to open %s\n", kConflictsOut);
    inst_errmsg_add_error(text, "Failed to fopen() file %s (%s)\n", kConflictsOut, strerror(errno));
    drop();
    return Failed();
  }
  std::string line;
  while (filled < n && GetLine(f.get(), line)) {
    StripNewline(line);
    conflicts_info &e = list[filled++];
    if ((e.name = Dup(line)) == nullptr) {
      drop();
      return 12;
    }
    // The conflict text comes from package metadata: rpm is asked by its name
    // alone, as one quoted word, and what it says when no package matches is
    // not taken for a package.
    const std::string q = "rpm -q --whatconflicts " + inst::runner::ShellQuote(line.substr(0, line.find(' ')));
    FILE *p = popen(q.c_str(), "r");
    if (p == nullptr) continue;
    std::string owner;
    if (GetLine(p, owner)) StripNewline(owner);
    for (std::string rest; GetLine(p, rest);) {
    }
    if (pclose(p) != 0) owner.clear();
    if ((e.package = Dup(owner)) == nullptr) {
      drop();
      return 12;
    }
  }
  *conflicts = list;
  *conflicts_count = filled;
  return 0;
}

uint64_t AllInstalled(installed_rpm_entry **list, const char *root, int32_t *count, provide_info **provides,
                      int32_t *provides_count, conflicts_info **conflicts, uint32_t *conflicts_count, char **text) {
  using inst::runner::ShellQuotePath;
  const bool new_fmt = g_inst_pkg_fmt_info.new_fmt != 0;
  ListRun r{"instcomm_get_all_installed_rpms", "", new_fmt, true, root, text};
  if (new_fmt && root != nullptr) {
    const std::string platform = PlatformName();
    RPM_LOG("s", "Platform : %s\n", platform.c_str());
    std::string names;
    if (RunToText("chroot " + ShellQuotePath(root) + " rpm -qa | grep -- " + inst::runner::ShellQuote(platform), names) !=
        0) {
      RPM_LOG("", "Error getting installed rpms\n");
      return Failed();
    }
    for (char &c : names) c = c == '\n' ? ' ' : c;
    RPM_LOG("s", "DEBUG: Installed rpms : %s\n", names.c_str());
    char out[256] = "";
    const std::string v2 = std::string(root) + "/usr/bin/rpm_query_wrapper";
    struct stat sb;
    if (stat(v2.c_str(), &sb) == 0) {
      (void)inst_runcmd_outbuff(out, sizeof out, "cp %s %s/root", ShellQuotePath(v2).c_str(), ShellQuotePath(root).c_str());
      RPM_LOG("", "INFO: Using V2 rpm_query_wrapper\n");
    } else {
      (void)inst_runcmd_outbuff(out, sizeof out, "cp %s %s/root", kWrapper, ShellQuotePath(root).c_str());
      RPM_LOG("", "INFO: Using V1 rpm_query_wrapper\n");
    }
    r.cmd = "chroot " + ShellQuotePath(root) + " root/rpm_query_wrapper -q --queryformat " +
            std::string(kNewQf).insert(strlen(kNewQf) - 3, " ") + " " + QuotedWords(names);
  } else if (new_fmt) {
    std::string names;
    if (RunToText(std::string(kScript) + " get_installed_rpm_list", names) != 0) {
      RPM_LOG("", "Error getting installed rpms\n");
      return Failed();
    }
    StripNewline(names);
    RPM_LOG("s", "DEBUG: Installed rpms : %s\n", names.c_str());
    r.cmd = std::string(kWrapper) + " -q --queryformat " + kNewQf + " " + QuotedWords(names);
  } else if (root != nullptr && g_inst_common_instagt_su_mode != 0) {
    inst::rpm::RemoveDbEnvFilesIfUnheld(std::string(root) + "/rpmdb/lib/rpm/__db.00*");
    r.cmd = "sync;chroot " + ShellQuotePath(root) + " rpm  -qa --queryformat " + kOldQf;
  } else if (root != nullptr) {
    r.cmd = "rpm  -qa --root " + ShellQuotePath(root) + " --queryformat " + kOldQf;
  } else {
    r.cmd = std::string("rpm  -qa --queryformat ") + kOldQf;
  }
  installed_rpm_entry *built = nullptr;
  int32_t n = *count;
  bool empty = false;
  if (const uint64_t st = BuildList(r, &built, &n, empty); st != 0 || empty) return st;
  auto drop = [&] { instcomm_rpm_pkg_list_delete(&built, static_cast<uint32_t>(n)); free(built); };
  if (new_fmt && provides != nullptr) {
    if (const uint64_t st = ReadProvides(provides, provides_count, text); st != 0) {
      drop();
      return st;
    }
  }
  if (new_fmt && conflicts != nullptr) {
    if (const uint64_t st = ReadConflicts(conflicts, conflicts_count, text); st != 0) {
      drop();
      return st;
    }
  }
  *list = built;
  *count = n;
  return 0;
}

}  // namespace

extern "C" {

uint64_t instcomm_get_all_installed_rpms(installed_rpm_entry **list, const char *root, int32_t *count,
                                         provide_info **provides, int32_t *provides_count,
                                         conflicts_info **conflicts, uint32_t *conflicts_count, char **err) {
  INST_DEBUG(2, "Entering function %s, root %s", __func__, root != nullptr ? root : "null");
  char *text = nullptr;
  uint64_t st;
  if (list == nullptr || count == nullptr) {
    INST_DEBUG(1, "Error! Parameter is NULL, %s, %d", __func__, __LINE__);
    inst_errmsg_add_error(&text, "Hit an unexpected NULL pointer while getting all installed RPMs\n");
    st = Invalid();
  } else {
    st = inst::CallGuarded(NoMem(), Failed(), [&] {
      return AllInstalled(list, root, count, provides, provides_count, conflicts, conflicts_count, &text);
    });
  }
  unlink(kProvidesOut);
  inst_errmsg_hand_over(err, text);
  if (err == nullptr || *err != text) free(text);
  INST_DEBUG(2, "Leaving  function %s, rc = %lx", __func__, static_cast<unsigned long>(st));
  return st;
}

uint64_t instcomm_get_provides_from_installed_rpms(installed_rpm_entry **list, const char *root, int32_t *count) {
  INST_DEBUG(2, "Entering function %s, root %s", __func__, root != nullptr ? root : "null");
  uint64_t st;
  if (list == nullptr || count == nullptr) {
    INST_DEBUG(1, "Error! Parameter is NULL, %s, %d", __func__, __LINE__);
    st = Invalid();
  } else {
    st = inst::CallGuarded(NoMem(), Failed(), [&]() -> uint64_t {
      using inst::runner::ShellQuotePath;
      const bool new_fmt = g_inst_pkg_fmt_info.new_fmt != 0;
      ListRun r{"instcomm_get_provides_from_installed_rpms", "", new_fmt, false, root, nullptr};
      if (new_fmt) {
        r.cmd = root != nullptr ? "chroot " + ShellQuotePath(root) + " rpm -qa --queryformat " + kNewQf
                                : std::string("rpm -qa --queryformat ") + kNewQf;
      } else {
        r.cmd = root != nullptr ? "rpm  -qa --root " + ShellQuotePath(root) + " --queryformat " + kOldQf
                                : std::string("rpm  -qa --queryformat ") + kOldQf;
      }
      bool empty = false;
      return BuildList(r, list, count, empty);
    });
  }
  INST_DEBUG(2, "Leaving  function %s, rc = %lx", __func__, static_cast<unsigned long>(st));
  return st;
}

uint64_t instcomm_get_rpm_provides_count(uint32_t *count, char **err) {
  if (count == nullptr) return Invalid();
  return inst::CallGuarded(NoMem(), Failed(), [&] {
    return CountLines(__func__, "--provides", kProvidesOut, "Failed to get provides. exiting now", count, err);
  });
}

uint64_t instcomm_get_rpm_conflicts_count(uint32_t *count, char **err) {
  if (count == nullptr) return Invalid();
  return inst::CallGuarded(NoMem(), Failed(), [&] {
    return CountLines(__func__, "--conflicts", kConflictsOut, "Failed to get conflicts. exiting now", count, err);
  });
}

void instcomm_rpm_pkg_list_delete(installed_rpm_entry **list, uint32_t count) {
  INST_DEBUG(2, "Entering function %s", __func__);
  if (count > 0 && list != nullptr && *list != nullptr) {
    for (uint32_t i = 0; i < count; ++i) {
      free((*list)[i].pkg_name);
      free((*list)[i].pkg_ver);
      free((*list)[i].install_path);
      free((*list)[i].release);
    }
    free(*list);
    *list = nullptr;
  }
  INST_DEBUG(2, "Leaving  function %s", __func__);
}

uint32_t instcomm_rpm_get_active_pkg_list(char ***list, uint32_t *count) {
  if (list == nullptr || count == nullptr) {
    RPM_TRACE("sd", "Error! Parameter is NULL, %s, %d\n", __func__, __LINE__);
    return 22;
  }
  return inst::CallGuarded(uint32_t{12}, static_cast<uint32_t>(Failed()), [&]() -> uint32_t {
    using inst::runner::ShellQuote;
    using inst::runner::ShellQuotePath;
    std::vector<std::string> found;
    if (g_inst_pkg_fmt_info.new_fmt == 1) {
      const std::string platform = PlatformName();
      RPM_LOG("s", "Platform : %s\n", platform.c_str());
      std::string names;
      if (RunToText("rpm -qa | grep -e " + ShellQuote(platform) + " -e QMT -e \"\\.admin\\.\" -e \"\\.ykv\\.\"", names) !=
          0) {
        RPM_LOG("", "Error getting installed rpms\n");
        return static_cast<uint32_t>(Failed());
      }
      for (char &c : names) c = c == '\n' ? ' ' : c;
      RPM_LOG("s", "DEBUG: Installed rpms : %s\n", names.c_str());
      // The names reach rpm through a list file: no command-line limit on how
      // many packages are installed.
      inst::WorkDir work;
      if (work.Make(inst::rpm::QueryDirTemplate()) != 0) {
        return static_cast<uint32_t>(instcomm_status_error(INSTCOMM_E_OPEN));
      }
      const std::string names_file = work.File("rpm_query_names");
      std::string one_a_line;
      for (const std::string &w : Words(names)) one_a_line += w + "\n";
      if (write_file(one_a_line.c_str(), names_file.c_str()) != 0) {
        return static_cast<uint32_t>(instcomm_status_error(INSTCOMM_E_OPEN));
      }
      const std::string cmd = "xargs -r -d '\\n' -a " + ShellQuotePath(names_file) + " " + kWrapper +
                              " -q --qf '%{VMTYPE}:%{NAME}-%{VERSION}-%{RELEASE}\\n'> " + kActiveOut;
      if (const uint64_t st = instcomm_rpm_retry_on_failure(cmd.c_str(), 1); st != 0) {
        RPM_LOG("", "Failed to get group OKM-YKV\n");
        return static_cast<uint32_t>(st);
      }
      const inst::UniqueFile f(fopen(kActiveOut, "re"));
      if (!f) {
        RPM_LOG("s", "Failed to open %s\n", kActiveOut);
        return static_cast<uint32_t>(Failed());
      }
      std::string line;
      while (GetLine(f.get(), line)) {
        StripNewline(line);
        if (strncasecmp(line.c_str(), "tessarin:", 9) == 0 || strncasecmp(line.c_str(), "ykv:", 4) == 0) {
          found.push_back(line.substr(line.find(':') + 1));
        }
      }
    }
    char **array = static_cast<char **>(calloc(found.empty() ? 1 : found.size(), sizeof(char *)));
    if (array == nullptr) {
      RPM_TRACE("sd", "Error! calloc failed, %s, %d\n", __func__, __LINE__);
      return 12;
    }
    for (size_t i = 0; i < found.size(); ++i) {
      if ((array[i] = strdup(found[i].c_str())) == nullptr) {
        inst_free_string_list(static_cast<uint32_t>(i), &array);
        return 12;
      }
    }
    *list = array;
    *count = static_cast<uint32_t>(found.size());
    return 0;
  });
}

}  // extern "C"
