// Installed-package lists of a domain with their classification, provides and
// conflicts, and the active package list of the admin plane and YKV.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/c_boundary.h"
#include "base/inst_debug.h"
#include "inst_errmsg.h"
#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "instcomm_runner.h"
#include "instcomm_stats.h"
#include "instcomm_status.h"
#include "rpm/mdata_internal.h"
#include "rpm/rpm_log.h"
#include "rpm/rpm_shared.h"
#include "runner/argv_runner.h"
#include "runner/rpm_policy.h"
#include "rpmcmd/listing_marks.h"
#include "rpmcmd/rpm_query.h"
#include "runner/db_locks.h"
#include "base/shell_quote.h"
#include "base/unique_fd.h"
#include "base/words.h"

extern "C" {
uint16_t g_inst_common_instagt_su_mode = 0;
}

namespace {

constexpr const char kScript[] = "/opt/vexil/tessarin/bin/install-functions.py";
constexpr const char kProvidesOut[] = "/var/log/installed_provides.output";
constexpr const char kConflictsOut[] = "/var/log/installed_conflicts.output";
constexpr const char kActiveOut[] = "/var/log/pkg_grp_log";
// A record begins with BEL and its fields are split by VT (rpm's "\\a" and
// "\\v"), each followed by the listing's mark: a NAME may hold BEL, VT and
// line feeds too, but not a mark drawn after it was written, so a tag value
// is read whole and no package adds records. The build time rides along so
// that the load path orders SMUs by it.
std::string ListQf(bool new_fmt, const std::string &mark) {
  const std::string field = inst::rpm::FieldSplitFormat(mark);
  std::string qf = inst::rpm::RecordStartFormat(mark) + "%{NAME}" + field + "%{VERSION}" + field;
  if (new_fmt) {
    qf += "%{NAME}-%{VERSION}-%{RELEASE}" + field + "%{PACKAGETYPE}" + field + "%{PACKAGEPRESENCE}" + field +
          "%{RELEASE}";
  } else {
    qf += "%{NAME}-%{VERSION}";
  }
  return qf + field + "%{BUILDTIME}" + field + "%{GROUP} \\n";
}
using inst::rpm::FieldSplit;
using inst::rpm::RecordStart;
using inst::rpm::SplitFields;
// Every conflict name of every installed package with the package's database
// instance and the text "rpm -q --whatconflicts" prints for it (rpm's default
// query format, "%{nvr}%{archsuffix}").
constexpr const char kConflictsQf[] = "[%{CONFLICTNAME}\\t%{=DBINSTANCE}\\t%{=NVR}%{=ARCHSUFFIX}\\n]";
// What the list's own query adds when the call wants provides or conflicts:
// lines that begin with a form feed and their kind, after each package's
// record ("E" closes the record, then "P" provides, "C" conflicts as
// "--conflicts" prints them, "O" the kConflictsQf rows), so one rpm run serves
// the list, both counts and the conflicts' packages.
constexpr const char kFoldEndQf[] = "\\fE\\n";
constexpr const char kFoldProvidesQf[] = "[\\fP%{PROVIDENEVRS}\\n]";
constexpr const char kFoldConflictsQf[] =
    "[\\fC%{CONFLICTNEVRS}\\n][\\fO%{CONFLICTNAME}\\t%{=DBINSTANCE}\\t%{=NVR}%{=ARCHSUFFIX}\\n]";
constexpr char kFoldMark = '\f';

using inst::rpm::RootForm;
using inst::rpm::RootQueryArgv;
using inst::rpm::RpmQueryArgv;

const inst::runner::DbLockFiles kDbEnv{"/var/lib/rpm", "__db*"};

using inst::Status;
using inst::rpm::kWrapper;

// The words of text as operands: RpmQueryArgv puts them behind "--", so one
// with a leading '-' still names its package.
std::vector<std::string> OperandWords(const std::string &text) { return inst::SplitWords(text); }

// The installation scripts' list of installed packages, run from words: no
// shell starts for it.
Status InstalledListText(std::string &out) {
  inst::runner::ArgvRun run = inst::runner::RunArgv({kScript, "get_installed_rpm_list"}, std::nullopt, false);
  out = std::move(run.out);
  return Status::Code(run.status);
}

// One rpm query through the rpm runner (its deadline, stall and retry). False
// when it did not run to an end; out holds the last run's standard output and
// *status, when given, the runner's status.
bool RunQuery(const std::vector<std::string> &argv, std::string &out, Status *status = nullptr) {
  inst::runner::RpmJob job;
  job.argv = argv;
  job.sync_after = false;  // a query writes nothing to flush
  inst::runner::RpmOutput output;
  job.out = &output;
  const Status st = Status::Code(inst::runner::RpmRun(job));
  if (status != nullptr) *status = st;
  out = std::move(output.text);
  return output.ended;
}

// The lines of the installed packages that match one of the basic regular
// expressions (as grep -e ... -e ... selects them), each with its line end.
// Fails as grep would: nothing matched, a pattern that does not compile, or a
// query that did not run.
bool InstalledMatching(const char *root, const std::vector<std::string> &patterns, std::string &out) {
  out.clear();
  std::string all;
  const auto argv = RootQueryArgv(root, RootForm::kChroot, "-qa", {}, {});
  if (!argv || !RunQuery(*argv, all)) return false;
  std::vector<regex_t> res(patterns.size());
  size_t built = 0;
  bool ok = true;
  for (; built < patterns.size(); ++built) {
    if (regcomp(&res[built], patterns[built].c_str(), REG_NOSUB) != 0) {
      ok = false;
      break;
    }
  }
  for (size_t at = 0; ok && at < all.size();) {
    size_t nl = all.find('\n', at);
    if (nl == std::string::npos) nl = all.size();
    const std::string line = all.substr(at, nl - at);
    for (size_t i = 0; i < built; ++i) {
      if (regexec(&res[i], line.c_str(), 0, nullptr, 0) == 0) {
        out += line + "\n";
        break;
      }
    }
    at = nl + 1;
  }
  for (size_t i = 0; i < built; ++i) regfree(&res[i]);
  return ok && !out.empty();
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

// The next line of text from `at` with its line end (a last line may have none),
// as getline reads it from a stream.
bool NextLine(const std::string &text, size_t &at, std::string &line) {
  if (at >= text.size()) return false;
  size_t nl = text.find('\n', at);
  nl = nl == std::string::npos ? text.size() : nl + 1;
  line.assign(text, at, nl - at);
  at = nl;
  return true;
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

// One list call's get_installed_rpm_list answer, and what the list's query
// printed for the provides and conflicts of those packages when it carried
// them: each line as "--provides" and "--conflicts" print it, and the rows of
// the conflicts' packages.
struct DepQuery {
  std::string names;
  bool provides_folded = false;
  bool conflicts_folded = false;
  bool ran = false;    // the list's query ran
  bool ended = false;  // ... to an end
  Status status;       // the runner's status of that run
  std::string provides, conflicts, owners;
};

struct ListRun {
  std::vector<std::string> argv;
  std::string cmd;  // argv as the log shows it
  bool new_fmt;
  bool cut_suppcards;
  const char *root;
  char **text;                                  // error text, or NULL when this builder adds none
  DepQuery *fold = nullptr;                     // set when the query carries the dependency lines
  std::string mark = inst::rpm::ListingMark();  // of the query's separators
};

// The list's query words, and the command text the log shows; false when
// there are none (a root rpm cannot be handed: nothing is to be run).
bool TakeWords(ListRun &r, std::optional<std::vector<std::string>> words) {
  if (!words) return false;
  r.argv = std::move(*words);
  r.cmd = inst::runner::QuotedCommandLine(r.argv);
  return true;
}

// Splits the output of a query that carries the dependency lines: those go to
// deps, the rest (what the list's query alone prints) to list. A line outside
// any record (rpm's "package ... is not installed") is in what each of the
// dependency queries alone would print as well.
void SplitFolded(const std::string &out, const std::string &mark, std::string &list, DepQuery &deps) {
  const std::string record_mark = RecordStart(mark);
  bool outside = true;
  std::string line;
  for (size_t at = 0; NextLine(out, at, line);) {
    if (line.size() >= 2 && line[0] == kFoldMark) {
      switch (line[1]) {
        case 'E':
          outside = true;
          break;
        case 'P':
          deps.provides.append(line, 2);
          break;
        case 'C':
          deps.conflicts.append(line, 2);
          break;
        case 'O':
          deps.owners.append(line, 2);
          break;
        default:
          list += line;
          break;
      }
      continue;
    }
    if (line.compare(0, record_mark.size(), record_mark) == 0) {
      outside = false;
    } else if (outside) {
      deps.provides += line;
      deps.conflicts += line;
    }
    list += line;
  }
}

// The list's query; with r.fold the dependency lines go there, and text gets
// what the list's query alone prints. False when it did not run to an end.
bool RunListQuery(const ListRun &r, std::string &text) {
  if (r.fold == nullptr) return RunQuery(r.argv, text);
  std::string out;
  r.fold->ended = RunQuery(r.argv, out, &r.fold->status);
  r.fold->ran = true;
  SplitFolded(out, r.mark, text, *r.fold);
  return r.fold->ended;
}

// The pass that counts every output line.
// The pass that counts every output line; the output stays in text for the
// fill pass, which then needs no query of its own.
Status CountPass(const ListRun &r, int32_t &count, std::string &text) {
  inst::rpm::RemoveDbEnvFilesIfUnheld(kDbEnv);
  INST_DEBUG(2, "RPM CMD START:  %s", r.cmd.c_str());
  const uint64_t stamp = rpm_op_time_hdl != nullptr ? tick_get_stamp_fast() : 0;
  instcomm_counter_bump(rpm_op_counter_hdl, RPM_OP_QUERY_PKG_CNT);
  if (!RunListQuery(r, text)) {
    INST_DEBUG(1, "Error! Problems with pipe");
    if (r.text != nullptr) inst_errmsg_add_error(r.text, "Failed to run the command: %s\n", r.cmd.c_str());
    return Status::Failed();
  }
  std::string line;
  count = 0;
  for (size_t at = 0; NextLine(text, at, line);) ++count;
  instcomm_histogram_record(rpm_op_time_hdl, RPM_OP_QUERY_PKG_CNT, stamp);
  INST_DEBUG(2, "RPM CMD END:  %s", r.cmd.c_str());
  return Status::OK();
}

char *Dup(const std::string &s) { return strdup(s.c_str()); }

// Splits one record of the query into its need fields, the last one (GROUP)
// without the blanks and newline that close the record. A name, version or
// install path goes into the load path (entries split at ':') and onto
// command lines, so it must be one word of printable text.
bool ReadRecord(const std::string &record, const std::string &mark, size_t need, std::vector<std::string> &tok,
                std::string &why) {
  const std::string record_mark = RecordStart(mark);
  if (record.compare(0, record_mark.size(), record_mark) != 0) {
    why = "no record mark";
    return false;
  }
  size_t end = record.size();
  while (end > record_mark.size() && (record[end - 1] == '\n' || record[end - 1] == ' ')) --end;
  std::vector<std::string_view> fields;
  const bool whole =
      SplitFields(std::string_view(record).substr(record_mark.size(), end - record_mark.size()), mark, need, &fields);
  tok.assign(fields.begin(), fields.end());
  if (!whole) {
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

// The pass that fills the list, at most cap entries; from the count pass's
// output when there was one.
Status FillPass(const ListRun &r, int32_t cap, std::vector<installed_rpm_entry> &out, const std::string *counted) {
  if (counted == nullptr) inst::rpm::RemoveDbEnvFilesIfUnheld(kDbEnv);
  INST_DEBUG(2, "RPM CMD START:  %s", r.cmd.c_str());
  const uint64_t stamp = rpm_op_time_hdl != nullptr ? tick_get_stamp_fast() : 0;
  instcomm_counter_bump(rpm_op_counter_hdl, RPM_OP_QUERY_ALL);
  std::string own;
  if (counted == nullptr && !RunListQuery(r, own)) {
    INST_DEBUG(1, "Error! Problems with pipe");
    return Status::Failed();
  }
  const std::string &text = counted != nullptr ? *counted : own;
  const size_t need = r.new_fmt ? 8 : 5;
  const std::string record_mark = RecordStart(r.mark);
  Status st;
  auto one = [&](const std::string &record) -> Status {
    std::vector<std::string> tok;
    std::string why;
    if (!ReadRecord(record, r.mark, need, tok, why)) {
      // One package that cannot be read keeps none of the others out.
      const size_t from = record.compare(0, record_mark.size(), record_mark) == 0 ? record_mark.size() : 0;
      const size_t to = record.find(FieldSplit(r.mark), from);
      std::string name = record.substr(from, to == std::string::npos ? to : to - from);
      while (!name.empty() && name.back() == '\n') name.pop_back();
      RPM_LOG("ss", "ERROR: Package '%s' skipped, its record cannot be read (%s)\n", name.c_str(), why.c_str());
      INST_DEBUG(1, "Error! Package '%s' skipped, its record cannot be read (%s)", name.c_str(), why.c_str());
      return Status::OK();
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
    if (group.find(w1) == std::string::npos && group.find(w2) == std::string::npos) return Status::OK();
    INST_DEBUG(4, "Package name %s, version %s, install path %s, group string %s", tok[0].c_str(), tok[1].c_str(),
               tok[2].c_str(), group.c_str());
    if (static_cast<int32_t>(out.size()) >= cap) {
      INST_DEBUG(1, "Error! More packages than expected");
      return Status::Failed();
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
    // A build time rpm does not know ("(none)") reads as 0.
    e.buildtime = strtoll(tok[need - 2].c_str(), nullptr, 10);
    if (what != nullptr) {
      INST_DEBUG(1, "%s", what);
      if (r.text != nullptr) inst_errmsg_add_error(r.text, "Failed to allocate memory\n");
      return Status::NoMemory();
    }
    return Status::OK();
  };
  // A value may hold a newline: a record runs on until the next record's mark.
  std::string line;
  std::string record;
  for (size_t at = 0; st.ok() && NextLine(text, at, line);) {
    if (!record.empty() && line.compare(0, record_mark.size(), record_mark) == 0) {
      st = one(record);
      record.clear();
    }
    record += line;
  }
  if (st.ok() && !record.empty()) st = one(record);
  instcomm_histogram_record(rpm_op_time_hdl, RPM_OP_QUERY_ALL, stamp);
  INST_DEBUG(2, "RPM CMD END:  %s", r.cmd.c_str());
  return st;
}

// Both passes; *list and *count are written only on success with entries.
Status BuildList(const ListRun &r, installed_rpm_entry **list, int32_t *count, bool &empty) {
  empty = false;
  int32_t cap = *count;
  std::string counted;
  const bool count_first = cap <= 0;
  if (count_first) {
    if (const Status st = CountPass(r, cap, counted); !st.ok()) return st;
  }
  if (cap == 0) {
    INST_DEBUG(4, "Error, no installed packages.");
    empty = true;
    return Status::OK();
  }
  std::vector<installed_rpm_entry> v;
  v.reserve(static_cast<size_t>(cap));
  Status st = FillPass(r, cap, v, count_first ? &counted : nullptr);
  installed_rpm_entry *array = nullptr;
  if (st.ok()) {
    array = static_cast<installed_rpm_entry *>(calloc(static_cast<size_t>(cap), sizeof(installed_rpm_entry)));
    if (array == nullptr) {
      INST_DEBUG(1, "Error! Can't allocate package_list");
      if (r.text != nullptr) inst_errmsg_add_error(r.text, "Failed to allocate memory\n");
      st = Status::NoMemory();
    }
  }
  if (!st.ok()) {
    FreeEntries(v);
    return st;
  }
  for (size_t i = 0; i < v.size(); ++i) array[i] = v[i];
  *list = array;
  *count = static_cast<int32_t>(v.size());
  return Status::OK();
}

// Writes text as the whole content of path (created or truncated).
bool WriteWhole(const char *path, const std::string &text) {
  const inst::UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return false;
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = write(fd.get(), text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// The installed names the count functions ask rpm about.
std::string InstalledNames() {
  std::string names;
  (void)InstalledListText(names);
  return names;
}

// Output, status and command text of "rpm -q NAMES OPTION": what the list's
// query printed for it when that query carried it, else from a run of its own.
Status QueryDeps(const std::string &names, const char *option, DepQuery *call, std::string &out, std::string &cmd) {
  const std::vector<std::string> argv = RpmQueryArgv("-q", {option}, OperandWords(names));
  cmd = inst::runner::QuotedCommandLine(argv);
  const bool provides = strcmp(option, "--provides") == 0;
  if (call != nullptr && call->ran && (provides ? call->provides_folded : call->conflicts_folded)) {
    out = provides ? call->provides : call->conflicts;
    return call->status;
  }
  Status st;
  (void)RunQuery(argv, out, &st);
  return st;
}

// call: the list call's names (and its one query), or NULL to ask the script.
Status CountLines(const char *func, const char *option, const char *path, const char *fail_echo, uint32_t *count,
                  char **text, DepQuery *call = nullptr) {
  const std::string names = call != nullptr ? call->names : InstalledNames();
  RPM_LOG("ss", "%s: installed rpms : %s\n", func, names.c_str());
  std::string out, cmd;
  const Status st = QueryDeps(names, option, call, out, cmd);
  cmd += std::string(" >") + path;
  // The output goes to its work file whatever the status, as a redirection
  // would put it there.
  const bool written = WriteWhole(path, out);
  if (!st.ok()) {
    INST_DEBUG(2, "%s", fail_echo);
    inst_errmsg_add_error(text, "Failed to run the command '%s'\n", cmd.c_str());
    return st;
  }
  if (!written) {
    INST_DEBUG(2, "Failed to open %s\n\n", path);
    inst_errmsg_add_error(text, "Failed to fopen() file %s (%s)\n", path, strerror(errno));
    return Status::Failed();
  }
  std::string line;
  for (size_t at = 0; NextLine(out, at, line);) ++*count;
  return Status::OK();
}

Status ProvidesCount(uint32_t *count, char **err, DepQuery *names = nullptr) {
  return CountLines("instcomm_get_rpm_provides_count", "--provides", kProvidesOut,
                    "Failed to get provides. exiting now", count, err, names);
}

Status ConflictsCount(uint32_t *count, char **err, DepQuery *names = nullptr) {
  return CountLines("instcomm_get_rpm_conflicts_count", "--conflicts", kConflictsOut,
                    "Failed to get conflicts. exiting now", count, err, names);
}

// The C array a reader fills: the entries filled so far and the array are
// freed on every way out but the hand-over.
template <class E>
class FilledList {
 public:
  FilledList(uint32_t n, void (*free_entry)(E &))
      : list_(static_cast<E *>(calloc(n, sizeof(E)))), free_entry_(free_entry) {}
  ~FilledList() {
    if (list_ == nullptr) return;
    for (uint32_t i = 0; i < filled_; ++i) free_entry_(list_[i]);
    free(list_);
  }
  FilledList(const FilledList &) = delete;
  FilledList &operator=(const FilledList &) = delete;

  bool made() const { return list_ != nullptr; }
  uint32_t filled() const { return filled_; }
  E &Next() { return list_[filled_++]; }
  E *Release() { return std::exchange(list_, nullptr); }

 private:
  E *list_;
  void (*free_entry_)(E &);
  uint32_t filled_ = 0;
};

// The provides and conflicts readers fail alike when memory runs out and when
// their work file cannot be opened.
Status NoMemoryForList(char **text) {
  inst_errmsg_add_error(text, "Failed to allocate memory\n");
  return Status::PlainErrno(ENOMEM);
}

Status WorkFileNotOpened(const char *path, char **text) {
  RPM_LOG("s", "Failed to open %s\n", path);
  inst_errmsg_add_error(text, "Failed to fopen() file %s (%s)\n", path, strerror(errno));
  return Status::Failed();
}

// names: the list call's own get_installed_rpm_list answer, or NULL.
Status ReadProvides(provide_info **provides, int32_t *provides_count, char **text, DepQuery *names) {
  uint32_t n = 0;
  if (const Status st = ProvidesCount(&n, text, names); !st.ok()) return st;
  if (n == 0) {
    if (const Status st = ProvidesCount(&n, text); !st.ok()) return st;
  }
  if (n == 0) {
    RPM_LOG("", "ERROR: failed to get rpms list from  the system\n");
    inst_errmsg_add_error(text, "Failed to get the list of installed RPMs on the system\n");
    return Status::PlainErrno(EINVAL);
  }
  FilledList<provide_info> list(n, [](provide_info &e) {
    free(e.name);
    free(e.version);
    free(e.relop);
  });
  if (!list.made()) {
    RPM_LOG("", "Failed to create require_info_list: no enough memory space\n");
    return NoMemoryForList(text);
  }
  const inst::UniqueFile f(fopen(kProvidesOut, "re"));
  if (!f) return WorkFileNotOpened(kProvidesOut, text);
  std::string line, name, relop, version;
  while (list.filled() < n && GetLine(f.get(), line)) {
    inst::rpm::SplitProvideLine(line, name, relop, version);
    provide_info &e = list.Next();
    e.name = Dup(name);
    e.version = Dup(version);
    e.relop = Dup(relop);
    if (e.name == nullptr || e.version == nullptr || e.relop == nullptr) return NoMemoryForList(text);
  }
  *provides_count = static_cast<int32_t>(list.filled());
  *provides = list.Release();
  return Status::OK();
}

Status ReadConflicts(conflicts_info **conflicts, uint32_t *conflicts_count, char **text, DepQuery *names) {
  uint32_t n = 0;
  if (const Status st = ConflictsCount(&n, text, names); !st.ok()) return st;
  if (n == 0) return Status::OK();
  FilledList<conflicts_info> list(n, [](conflicts_info &e) {
    free(e.name);
    free(e.package);
  });
  if (!list.made()) {
    RPM_LOG("", "Failed to create conflicts_info_list: no enough memory space\n");
    return NoMemoryForList(text);
  }
  const inst::UniqueFile f(fopen(kConflictsOut, "re"));
  if (!f) return WorkFileNotOpened(kConflictsOut, text);
  // One query for every conflict: each name's package is the first that
  // "rpm -q --whatconflicts NAME" would print, the one of the lowest database
  // instance; a name no package conflicts with gets an empty text. The
  // conflict text comes from package metadata and reaches rpm nowhere. The
  // list's query printed the rows of every installed package when it carried
  // the conflicts (get_installed_rpm_list names them all).
  std::map<std::string, std::pair<unsigned long long, std::string>> owners;
  std::string table;
  const bool folded = names != nullptr && names->ran && names->conflicts_folded;
  const bool queried = folded ? names->ended : RunQuery(RpmQueryArgv("-qa", {"--qf", kConflictsQf}, {}), table);
  if (folded) table = std::move(names->owners);
  std::string row;
  for (size_t at = 0; queried && NextLine(table, at, row);) {
    StripNewline(row);
    const size_t t1 = row.find('\t');
    const size_t t2 = t1 == std::string::npos ? std::string::npos : row.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    const unsigned long long instance = strtoull(row.c_str() + t1 + 1, nullptr, 10);
    auto [it, added] = owners.try_emplace(row.substr(0, t1), instance, row.substr(t2 + 1));
    if (!added && instance < it->second.first) it->second = {instance, row.substr(t2 + 1)};
  }
  std::string line;
  while (list.filled() < n && GetLine(f.get(), line)) {
    StripNewline(line);
    conflicts_info &e = list.Next();
    if ((e.name = Dup(line)) == nullptr) return Status::PlainErrno(ENOMEM);
    const std::string name = line.substr(0, line.find(' '));
    const auto owner = owners.find(name);
    if (queried && (e.package = Dup(owner != owners.end() ? owner->second.second : std::string())) == nullptr) {
      return Status::PlainErrno(ENOMEM);
    }
  }
  *conflicts_count = list.filled();
  *conflicts = list.Release();
  return Status::OK();
}

Status AllInstalled(installed_rpm_entry **list, const char *root, int32_t *count, provide_info **provides,
                    int32_t *provides_count, conflicts_info **conflicts, uint32_t *conflicts_count, char **text) {
  using inst::runner::ShellQuotePath;
  const bool new_fmt = g_inst_pkg_fmt_info.new_fmt != 0;
  ListRun r{{}, "", new_fmt, true, root, text};
  // What get_installed_rpm_list printed, for the provides and conflicts counts
  // of the same call (they ask the script themselves otherwise).
  DepQuery deps;
  bool have_names = false;
  std::optional<std::vector<std::string>> words;
  if (new_fmt && root != nullptr) {
    const std::string platform = PlatformName();
    RPM_LOG("s", "Platform : %s\n", platform.c_str());
    std::string names;
    if (!InstalledMatching(root, {platform}, names)) {
      RPM_LOG("", "Error getting installed rpms\n");
      return Status::Failed();
    }
    for (char &c : names) c = c == '\n' ? ' ' : c;
    RPM_LOG("s", "DEBUG: Installed rpms : %s\n", names.c_str());
    inst::rpm::PutWrapperIntoRoot(root);
    std::string qf = ListQf(true, r.mark);
    words = RootQueryArgv(root, RootForm::kChroot, "-q", {"--queryformat", qf.insert(qf.size() - 2, " ")},
                          OperandWords(names), "root/rpm_query_wrapper");
  } else if (new_fmt) {
    std::string names;
    if (!InstalledListText(names).ok()) {
      RPM_LOG("", "Error getting installed rpms\n");
      return Status::Failed();
    }
    deps.names = names;
    have_names = true;
    StripNewline(names);
    RPM_LOG("s", "DEBUG: Installed rpms : %s\n", names.c_str());
    // The provides and conflicts of the same packages come with the list.
    std::string qf = ListQf(true, r.mark);
    deps.provides_folded = provides != nullptr;
    deps.conflicts_folded = conflicts != nullptr;
    if (deps.provides_folded || deps.conflicts_folded) {
      qf += kFoldEndQf;
      if (deps.provides_folded) qf += kFoldProvidesQf;
      if (deps.conflicts_folded) qf += kFoldConflictsQf;
      r.fold = &deps;
    }
    words = RpmQueryArgv("-q", {"--queryformat", qf}, OperandWords(names), kWrapper);
  } else if (root != nullptr && g_inst_common_instagt_su_mode != 0) {
    inst::rpm::RemoveDbEnvFilesIfUnheld(inst::runner::RootDbLockFiles(root));
    sync();
    words = RootQueryArgv(root, RootForm::kChroot, "-qa", {"--queryformat", ListQf(false, r.mark)}, {});
  } else {
    words = RootQueryArgv(root, RootForm::kRootOption, "-qa", {"--queryformat", ListQf(false, r.mark)}, {});
  }
  if (!TakeWords(r, std::move(words))) {
    inst_errmsg_add_error(text, "Install root %s refused: rpm would expand the '%%' in it\n",
                          root != nullptr ? root : "");
    return Status::Invalid();
  }
  installed_rpm_entry *built = nullptr;
  int32_t n = *count;
  bool empty = false;
  if (const Status st = BuildList(r, &built, &n, empty); !st.ok() || empty) return st;
  auto drop = [&] {
    instcomm_rpm_pkg_list_delete(&built, static_cast<uint32_t>(n));
    free(built);
  };
  if (new_fmt && provides != nullptr) {
    if (const Status st = ReadProvides(provides, provides_count, text, have_names ? &deps : nullptr); !st.ok()) {
      drop();
      return st;
    }
  }
  if (new_fmt && conflicts != nullptr) {
    if (const Status st = ReadConflicts(conflicts, conflicts_count, text, have_names ? &deps : nullptr); !st.ok()) {
      drop();
      return st;
    }
  }
  *list = built;
  *count = n;
  return Status::OK();
}

}  // namespace

extern "C" {

uint64_t instcomm_get_all_installed_rpms(installed_rpm_entry **list, const char *root, int32_t *count,
                                         provide_info **provides, int32_t *provides_count, conflicts_info **conflicts,
                                         uint32_t *conflicts_count, char **err) {
  INST_DEBUG(2, "Entering function %s, root %s", __func__, root != nullptr ? root : "null");
  char *text = nullptr;
  uint64_t st;
  // The check stays outside the guarded body: the debug echo names the
  // function it is written in.
  if (list == nullptr || count == nullptr) {
    INST_DEBUG(1, "Error! Parameter is NULL, %s, %d", __func__, __LINE__);
    inst_errmsg_add_error(&text, "Hit an unexpected NULL pointer while getting all installed RPMs\n");
    st = Status::Invalid().code();
  } else {
    st = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
      return AllInstalled(list, root, count, provides, provides_count, conflicts, conflicts_count, &text);
    });
  }
  unlink(kProvidesOut);
  // The text is the caller's now, or freed.
  inst_errmsg_hand_over(err, text);
  INST_DEBUG(2, "Leaving  function %s, rc = %lx", __func__, static_cast<unsigned long>(st));
  return st;
}

uint64_t instcomm_get_provides_from_installed_rpms(installed_rpm_entry **list, const char *root, int32_t *count) {
  INST_DEBUG(2, "Entering function %s, root %s", __func__, root != nullptr ? root : "null");
  if (list == nullptr || count == nullptr) {
    INST_DEBUG(1, "Error! Parameter is NULL, %s, %d", __func__, __LINE__);
    INST_DEBUG(2, "Leaving  function %s, rc = %lx", __func__, static_cast<unsigned long>(Status::Invalid().code()));
    return Status::Invalid().code();
  }
  const uint64_t st = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    const bool new_fmt = g_inst_pkg_fmt_info.new_fmt != 0;
    ListRun r{{}, "", new_fmt, false, root, nullptr};
    const std::string qf = ListQf(new_fmt, r.mark);
    if (!TakeWords(r, new_fmt ? RootQueryArgv(root, RootForm::kChroot, "-qa", {"--queryformat", qf}, {})
                              : RootQueryArgv(root, RootForm::kRootOption, "-qa", {"--queryformat", qf}, {}))) {
      return Status::Invalid();
    }
    bool empty = false;
    return BuildList(r, list, count, empty);
  });
  INST_DEBUG(2, "Leaving  function %s, rc = %lx", __func__, static_cast<unsigned long>(st));
  return st;
}

uint64_t instcomm_get_rpm_provides_count(uint32_t *count, char **err) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (count == nullptr) return Status::Invalid();
    return ProvidesCount(count, err);
  });
}

uint64_t instcomm_get_rpm_conflicts_count(uint32_t *count, char **err) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (count == nullptr) return Status::Invalid();
    return ConflictsCount(count, err);
  });
}

void instcomm_rpm_pkg_list_delete(installed_rpm_entry **list, uint32_t count) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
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
  // The 32-bit answer is the low half of the status code.
  return static_cast<uint32_t>(inst::CallGuarded(Status::PlainErrno(ENOMEM), Status::Failed(), [&, func = __func__] {
    if (list == nullptr || count == nullptr) {
      RPM_TRACE("sd", "Error! Parameter is NULL, %s, %d\n", func, __LINE__);
      return Status::PlainErrno(EINVAL);
    }
    std::vector<std::string> found;
    if (g_inst_pkg_fmt_info.new_fmt == 1) {
      const std::string platform = PlatformName();
      RPM_LOG("s", "Platform : %s\n", platform.c_str());
      std::string names;
      if (!InstalledMatching(nullptr, {platform, "QMT", "\\.admin\\.", "\\.ykv\\."}, names)) {
        RPM_LOG("", "Error getting installed rpms\n");
        return Status::Failed();
      }
      for (char &c : names) c = c == '\n' ? ' ' : c;
      RPM_LOG("s", "DEBUG: Installed rpms : %s\n", names.c_str());
      // The names reach rpm through a list file: no command-line limit on how
      // many packages are installed.
      inst::WorkDir work;
      if (work.Make(inst::rpm::QueryDirTemplate()) != 0) {
        return Status::Error(INSTCOMM_E_OPEN);
      }
      const std::string names_file = work.File("rpm_query_names");
      std::string one_a_line;
      for (const std::string &w : inst::SplitWords(names)) one_a_line += w + "\n";
      if (write_file(one_a_line.c_str(), names_file.c_str()) != 0) {
        return Status::Error(INSTCOMM_E_OPEN);
      }
      // The names follow the query's "--" (xargs appends them), so a name
      // that begins with '-' is read as a name, never as an option.
      const std::string cmd = inst::runner::QuotedCommandLine(inst::rpm::RpmQueryListArgv(
                                  names_file, "-q", {"--qf", "%{VMTYPE}:%{NAME}-%{VERSION}-%{RELEASE}\\n"}, kWrapper)) +
                              " > " + kActiveOut;
      if (const Status st = Status::Code(instcomm_rpm_retry_on_failure(cmd.c_str(), 1)); !st.ok()) {
        RPM_LOG("", "Failed to get group OKM-YKV\n");
        return st;
      }
      const inst::UniqueFile f(fopen(kActiveOut, "re"));
      if (!f) {
        RPM_LOG("s", "Failed to open %s\n", kActiveOut);
        return Status::Failed();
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
      RPM_TRACE("sd", "Error! calloc failed, %s, %d\n", func, __LINE__);
      return Status::PlainErrno(ENOMEM);
    }
    for (size_t i = 0; i < found.size(); ++i) {
      if ((array[i] = strdup(found[i].c_str())) == nullptr) {
        inst_free_string_list(static_cast<uint32_t>(i), &array);
        return Status::PlainErrno(ENOMEM);
      }
    }
    *list = array;
    *count = static_cast<uint32_t>(found.size());
    return Status::OK();
  }));
}

}  // extern "C"
