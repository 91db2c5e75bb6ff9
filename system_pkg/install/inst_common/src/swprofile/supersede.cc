// Supersedence between SMUs: the SMUs a package file obsoletes, the
// new-supersedes-active check over the packages' list files, and the check of
// an `rpm -V` report.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/c_boundary.h"
#include "base/fork_locks.h"
#include "base/line_reader.h"
#include "base/regular_file.h"
#include "base/unique_fd.h"
#include "base/work_dir.h"
#include "foundation/util_trace.h"
#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "instcomm_swprofile.h"
#include "runner/argv_runner.h"
#include "runner/rpm_policy.h"
#include "rpmcmd/rpm_query.h"
#include "base/shell_quote.h"

using inst::Status;

namespace {

constexpr Status kNotTwoOwners = Status::Error(INSTCOMM_E_NOT_TWO_OWNERS);

constexpr const char kObsoletesFile[] = "/tmp/obsoletes_smus_data_in_bundle";
constexpr const char kListDir[] = "/install/tmp";

// A package name that can stand as a file name in the list directory.
bool ListFileName(const char *name) {
  return name[0] != '\0' && strchr(name, '/') == nullptr && strstr(name, "..") == nullptr;
}

// Bytes `comm` prints with option for the two files; -1 when it failed.
long CommBytes(const char *option, const std::string &a, const std::string &b) {
  const std::vector<std::string> argv = {"comm", option, a, b};
  const inst::runner::ArgvRun run = inst::runner::RunArgv(argv, std::nullopt, false);
  if (run.status != 0) {
    const std::string line = inst::runner::QuotedCommandLine(argv);
    INST_TRACE("sD", "cmd %s returned rc=%ld\n", line.c_str(), static_cast<long>(run.status));
    return -1;
  }
  return static_cast<long>(run.out.size());
}

int CompareUniqueSizes(uint32_t only_a, uint32_t only_b) {
  INST_TRACE("dd", "File lengths f1=%d and f2=%d\n", static_cast<int>(only_a), static_cast<int>(only_b));
  if (only_b == 0) return 1;  // A holds all of B (or they are equal)
  if (only_a == 0) return -1;
  return 0;
}

// 1 when A's list holds all of B's, -1 when B's holds all of A's, 0 otherwise
// or when the lists cannot be compared. The lines only one side has are counted
// through a pipe, not through work files.
int CompareSupListFiles(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return 0;
  if (!ListFileName(a) || !ListFileName(b)) {
    INST_TRACE("ss", "ERROR! package name '%s' or '%s' cannot name a list file\n", a, b);
    return 0;
  }
  const std::string fa = std::string(kListDir) + "/" + a;
  const std::string fb = std::string(kListDir) + "/" + b;
  for (const std::string *f : {&fa, &fb}) {
    struct stat st;
    if (stat(f->c_str(), &st) != 0) {
      INST_TRACE("ss", "ERROR! couldn't stat input file '%s': %s\n", f->c_str(), strerror(errno));
      return 0;
    }
  }
  const long only_a = CommBytes("-23", fa, fb);
  if (only_a < 0) return 0;
  const long only_b = CommBytes("-13", fa, fb);
  if (only_b < 0) return 0;
  return CompareUniqueSizes(static_cast<uint32_t>(only_a), static_cast<uint32_t>(only_b));
}

// One call at a time in this process points the function's fixed answer path.
// It is held while the script runs: a fork does not wait for that, and the
// child, which has no such call, gets it free.
inst::ForkLock g_answer_path_mutex(inst::ForkLock::Kind::kPlain, nullptr, inst::ForkLock::AtFork::kFreshInChild);

// A link at the function's answer path to a file of a private folder, for the
// length of one call.
class AnswerLink {
 public:
  explicit AnswerLink(std::string target) : target_(std::move(target)) {}
  ~AnswerLink() {
    if (placed_ && Ours()) unlink(kObsoletesFile);
  }
  AnswerLink(const AnswerLink &) = delete;
  AnswerLink &operator=(const AnswerLink &) = delete;

  // Replaces whatever is at the path (but a directory) with the link.
  bool Place() {
    for (int attempt = 0; attempt < 3 && !placed_; ++attempt) {
      if (symlink(target_.c_str(), kObsoletesFile) == 0) {
        placed_ = true;
      } else if (errno != EEXIST || (unlink(kObsoletesFile) != 0 && errno != ENOENT)) {
        break;
      }
    }
    if (!placed_) INST_TRACE("ss", "ERROR! couldn't link %s: %s\n", kObsoletesFile, strerror(errno));
    return placed_;
  }
  // The link is still the one placed: an answer written to the path went to
  // the target.
  bool Ours() const {
    std::string seen(target_.size() + 1, '\0');
    const ssize_t n = readlink(kObsoletesFile, seen.data(), seen.size());
    return n == static_cast<ssize_t>(target_.size()) && seen.compare(0, target_.size(), target_) == 0;
  }
  const std::string &target() const { return target_; }

 private:
  std::string target_;
  bool placed_ = false;
};

// Appends a copy of name to rec's supersedes list (room is the caller's).
bool AppendSupersedes(sup_pkg_info *rec, const char *name) {
  char *copy = strdup(name);
  if (copy == nullptr) return false;
  rec->supersedes[rec->supersedes_count++] = copy;
  return true;
}

// One file line of an `rpm -V` report: the flags (8 of them from older rpm,
// 9 since the capability flag 'P'), two blanks, the attribute marker ('c',
// 'd', ... or a blank), a blank, then the path: the whole rest of the line,
// blanks and all.
struct VerifiedFile {
  std::string_view flags;
  std::string_view path;
};

// The flags of a line in either layout; empty when the line has none.
std::string_view VerifyFlags(std::string_view line) {
  const size_t n = line.size() > 8 && line[8] == ' ' ? 8 : 9;
  if (line.size() <= n || line[n] != ' ') return {};
  const std::string_view flags = line.substr(0, n);
  return flags.find_first_of(" \t") == std::string_view::npos ? flags : std::string_view();
}

bool ParseVerifiedFile(std::string_view line, VerifiedFile *out) {
  out->flags = VerifyFlags(line);
  const size_t n = out->flags.size();
  if (n == 0 || line.size() < n + 5 || line[n + 1] != ' ' || line[n + 3] != ' ') return false;
  out->path = line.substr(n + 4);
  // rpm -qf expands macros in a relative path, even behind "--": a changed
  // file's path is absolute, and nothing else is asked about.
  return out->path[0] == '/';
}

// The file's digest changed (with or without its size): the first flag 'S' or
// '.', the third '5'.
bool DigestChanged(std::string_view line) {
  const std::string_view flags = VerifyFlags(line);
  return line.size() > 9 && !flags.empty() && (flags[0] == 'S' || flags[0] == '.') && flags[2] == '5';
}

}  // namespace

extern "C" {

uint64_t instcomm_get_superseded_relations(char ***list, uint32_t *count, const char *pkg_path, uint8_t flag1,
                                           uint8_t flag2) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (count != nullptr) *count = 0;
    if (pkg_path == nullptr || list == nullptr || count == nullptr) {
      INST_TRACE("", "NULL pointer passed for pkg_path or pkg\n");
      return Status::Failed();
    }
    // The function writes its answer to a fixed path; that path is made a link
    // to a file of a private folder, which is read after the run: what was at
    // the path before (an earlier answer, a planted file, a FIFO) is never read.
    const std::lock_guard<inst::ForkLock> one_at_a_time(g_answer_path_mutex);
    inst::WorkDir work;
    if (work.Make("/tmp/obsoletes.XXXXXX") != 0) {
      INST_TRACE("s", "Couldn't make a work folder for %s\n", kObsoletesFile);
      return Status::Failed();
    }
    AnswerLink link(work.File("answer"));
    if (!link.Place()) {
      INST_TRACE("s", "Couldn't open file %s\n", kObsoletesFile);
      return Status::Failed();
    }
    // The path and the flags reach the shell function as its arguments, never
    // through the shell's parser.
    const char *f1 = flag1 != 0 ? "TRUE" : "FALSE";
    const char *f2 = flag2 != 0 ? "TRUE" : "FALSE";
    INST_TRACE("sss", "source /opt/vexil/tessarin/bin/install-functions.sh; inst_get_obsoletes_from_rpm %s %s %s\n",
               pkg_path, f1, f2);
    const inst::runner::ArgvRun run = inst::runner::RunArgv(
        {"/bin/bash", "-c", INSTCOMM_INSTALL_FUNCTIONS_SOURCE "inst_get_obsoletes_from_rpm \"$1\" \"$2\" \"$3\"",
         "bash", pkg_path, f1, f2});
    Status status = Status::Code(run.status);
    const bool answered = link.Ours();
    if (!answered) INST_TRACE("s", "ERROR! %s was replaced while the script ran\n", kObsoletesFile);
    inst::UniqueFd fd = answered ? inst::OpenRegularFile(link.target().c_str(), O_NOFOLLOW) : inst::UniqueFd();
    FILE *in = fd ? fdopen(fd.get(), "r") : nullptr;
    if (in == nullptr) {
      INST_TRACE("s", "Couldn't open file %s\n", kObsoletesFile);
      return Status::Failed();
    }
    (void)fd.release();  // the stream owns it now
    // The list grows with the file: no cut at a fixed number of names or at a
    // fixed line length.
    std::vector<char *> names;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, in)) >= 0) {
      if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
      char *copy = strdup(line);
      if (copy == nullptr) {
        status = Status::NoMemory();
        break;
      }
      names.push_back(copy);
    }
    free(line);
    fclose(in);
    char **out = nullptr;
    if (!names.empty()) {
      out = static_cast<char **>(malloc(names.size() * sizeof(char *)));
      if (out == nullptr) {
        for (char *c : names) free(c);
        return Status::NoMemory();
      }
      memcpy(out, names.data(), names.size() * sizeof(char *));
    }
    *list = out;
    *count = static_cast<uint32_t>(names.size());
    return status;
  });
}

bool instcomm_get_sup_check_needed(const char *name, char **patterns, uint32_t count) {
  const inst::ExportedCall exported;
  if (name == nullptr || patterns == nullptr) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (patterns[i] != nullptr && strstr(name, patterns[i]) != nullptr) return true;
  }
  return false;
}

uint64_t instcomm_check_new_supersedes_active(sup_pkg_info **pkgs, uint32_t count, const char *new_name,
                                              uint64_t new_time_stamp, uint32_t pattern_count, char **patterns,
                                              uint8_t *superseded) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (pkgs == nullptr || new_name == nullptr || superseded == nullptr) {
      INST_TRACE("", "NULL parameters passed\n");
      return Status::OK();
    }
    sup_pkg_info *fresh = nullptr;
    for (uint32_t i = 0; i < count && pkgs[i] != nullptr && fresh == nullptr; ++i) {
      if (pkgs[i]->name != nullptr && strcmp(pkgs[i]->name, new_name) == 0) fresh = pkgs[i];
    }
    *superseded = 0;
    if (fresh == nullptr) {
      INST_TRACE("", "ERROR: bad array index\n");
      return Status::OK();
    }
    // The new package's flag is cleared once, so that it reports this check
    // whichever position the superseding package has in the array.
    fresh->superseded = 0;
    for (uint32_t i = 0; i < count; ++i) {
      sup_pkg_info *rec = pkgs[i];
      if (rec == nullptr) return Status::OK();
      if (rec->type == 6 || rec->type == 7 || rec == fresh) continue;
      rec->superseded = 0;
      if (rec->name == nullptr || strcmp(rec->name, new_name) == 0) continue;
      if (!instcomm_get_sup_check_needed(rec->name, patterns, pattern_count)) continue;
      if (rec->time_stamp < new_time_stamp) {
        if (rec->check_superseded != 0) INST_TRACE("", "Checking for already superseded SMU");
        if (instcomm_get_sup_check_needed(rec->name, fresh->supersedes, fresh->supersedes_count)) continue;
        if (CompareSupListFiles(new_name, rec->name) > 0) {
          INST_TRACE("ss", "pks %s fully supersedes %s\n", new_name, rec->name);
          if (!AppendSupersedes(fresh, rec->name)) return Status::NoMemory();
          rec->superseded = 1;
        } else {
          INST_TRACE("ss", "pks %s and %s are not superseded\n", new_name, rec->name);
        }
      } else {
        if (instcomm_get_sup_check_needed(new_name, rec->supersedes, rec->supersedes_count)) continue;
        if (CompareSupListFiles(rec->name, new_name) > 0) {
          *superseded = 1;
          INST_TRACE("ss", "pks %s FULLY supersedes %s\n", rec->name, new_name);
          if (!AppendSupersedes(rec, new_name)) return Status::NoMemory();
          fresh->superseded = 1;
        } else {
          INST_TRACE("ss", "pks %s and %s are NOT superseded\n", rec->name, new_name);
        }
      }
    }
    return Status::OK();
  });
}

uint64_t instcomm_verify_rpm_checksup(const char *root, const char *report) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    // The report is named by the caller: a regular file only (a FIFO would
    // hang the call), read a line at a time with a bound on the line.
    const inst::UniqueFd fd = report != nullptr ? inst::OpenRegularFile(report) : inst::UniqueFd();
    if (!fd) {
      // A report that cannot be read accounts for nothing: a failure, not a pass.
      INST_TRACE("ss", "Error opening %s for including in krono (%s)\n", report != nullptr ? report : "(null)",
                 strerror(errno));
      return Status::Failed();
    }
    Status status;
    inst::LineReader lines(fd.get(), 0);
    std::string_view text;
    uint64_t at = 0;
    while (lines.Next(&text, &at)) {
      if (!DigestChanged(text)) continue;
      VerifiedFile file;
      if (!ParseVerifiedFile(text, &file)) {
        // A changed file that cannot be named cannot be accounted for.
        INST_TRACE("s", "ERROR! no file path in report line '%s'\n", std::string(text).c_str());
        status = kNotTwoOwners;
        continue;
      }
      const std::string path(file.path);
      // Which packages own the file: the path reaches rpm as one argument.
      auto argv = inst::rpm::RpmQueryArgv(root, inst::rpm::RootForm::kChroot, "-qf", {"--qf=%{NAME}; "}, {path});
      if (!argv) {
        status = kNotTwoOwners;
        continue;
      }
      inst::runner::RpmJob job;
      job.argv = std::move(*argv);
      job.sync_after = false;
      inst::runner::RpmOutput out;
      job.out = &out;
      const uint64_t st = inst::runner::RpmRun(job);
      int owners = 0;
      for (size_t i = 0; i < out.text.size() && owners < 3; ++i) {
        if (out.text[i] == ';') ++owners;
      }
      if (st != 0 || owners < 2) status = kNotTwoOwners;
    }
    if (lines.failed()) {
      // A report not read to its end accounts for what it did not show.
      INST_TRACE("sd", "Error reading %s (a line over %d bytes, or a read error)\n", report,
                 static_cast<int>(inst::LineReader::kLineMax));
      return Status::Failed();
    }
    return status;
  });
}

}  // extern "C"
