// Superseded SMUs and superseded flags of a profile's packages, one package's
// supersedence and the validation of the scripts' cache: all answered by the
// installation scripts, which own the supersedence data.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "foundation/util_trace.h"
#include "inst_pkg_fmt.h"
#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "instcomm_swprofile.h"
#include "runner/argv_runner.h"

namespace {

// Fills in which packages of a profile are superseded, and by which names, by running installation
// scripts and parsing what they print. The package format flag picks the route: the old format
// calls functions of a shell library package by package, while the new format sends all names in
// one joined string to a Python script. Those joined answers are matched back to packages by
// position, so the order of the package array must not change between the question and the
// parsing. Results are written into the caller's record, and the functions that fill it report
// failures only in the trace.
constexpr const char kPyScript[] = "/opt/vexil/tessarin/bin/install-functions.py";
// A raw superseded-data word names an SMU by at most this many characters.
constexpr size_t kRawWordLength = 15;

// Callers take status 0 as success.
struct Answer {
  uint64_t status = 0;
  std::string text;
};

// The answer as the command runner hands it over: one trailing newline dropped.
Answer Finish(const inst::runner::ArgvRun &run) {
  Answer a{run.status, run.out};
  // Without this, comparing the text with "TRUE" or parsing it as a whole number would fail on the
  // newline.
  if (!a.text.empty() && a.text.back() == '\n') a.text.pop_back();
  return a;
}

// A function of the shell library with its arguments as positional words.
Answer RunShellFunction(const char *function, const std::vector<std::string> &args) {
  // Builds a command such as: inst_get_sup_display "$1" "$2", placed after the text that loads the
  // library. The values travel as separate words, so blanks or quotes in a package name are not
  // parsed as shell code. Keep to nine arguments at most, since bash reads "$10" as $1 followed by
  // a 0.
  std::string line = INSTCOMM_INSTALL_FUNCTIONS_SOURCE;
  line += function;
  // The empty third word is a slot for the command line, filled in once that is complete. The last
  // "bash" becomes $0, which makes the first real argument $1.
  std::vector<std::string> argv = {"/bin/bash", "-c", "", "bash"};
  for (size_t i = 0; i < args.size(); ++i) {
    line += " \"$" + std::to_string(i + 1) + "\"";
    argv.push_back(args[i]);
  }
  argv[2] = line;
  return Finish(inst::runner::RunArgv(argv));
}

// No shell command line is built here; the argument is passed as one word.
Answer RunPy(const char *subcommand, const std::string &arg) {
  return Finish(inst::runner::RunArgv({kPyScript, subcommand, arg}));
}

// Read on each call, so the route follows the current value of the global.
bool NewFormat() { return g_inst_pkg_fmt_info.new_fmt != 0; }

// The profile's packages when they are set; none otherwise.
inst_swp_package *Packages(inst_sw_profile_sdr_ext *ext, uint32_t *count) {
  inst_sw_profile *profile = inst_sw_profile_sdr_get_profile(inst_sw_profile_sdr_ext_get_sdr(ext));
  *count = 0;
  // The count is still 0 here, so a caller that loops by count does nothing when no packages are
  // set.
  if (!inst_sw_profile_has_packages(profile)) return nullptr;
  *count = profile->packages_count;
  return profile->packages;
}

// Clearing a list member releases the list the record holds.
void ClearSupPkgs(inst_swp_package *pkg) {
  if (!inst_swp_package_has_sup_pkgs(pkg)) return;
  // The release needs the count and the pointer, so it must come before the member is cleared.
  inst_free_string_list(pkg->sup_pkgs_count, &pkg->sup_pkgs);
  inst_swp_package_clear_sup_pkgs(pkg);
}

// Heap copies of the names as a list the record can keep; false when out of
// memory (nothing handed over then).
bool SetSupPkgs(inst_swp_package *pkg, const std::vector<std::string> &names) {
  // With no names the member is left as it was, not set to an empty list. Callers therefore run
  // ClearSupPkgs first; otherwise an old list would remain, or be overwritten without being
  // released.
  if (names.empty()) return true;
  // Zeroed memory matters for the failure path below: entries after the failed copy are null, not
  // garbage, when the full count is passed for release.
  char **list = static_cast<char **>(calloc(names.size(), sizeof(char *)));
  if (list == nullptr) return false;
  for (size_t i = 0; i < names.size(); ++i) {
    list[i] = strdup(names[i].c_str());
    if (list[i] == nullptr) {
      inst_free_string_list(static_cast<uint32_t>(names.size()), &list);
      return false;
    }
  }
  // From here on the record owns the list and its strings.
  inst_swp_package_set_sup_pkgs(pkg, list, static_cast<uint32_t>(names.size()));
  return true;
}

// The names of all packages joined by ':' (no trailing one), sized from the
// names themselves.
std::string JoinedNames(const inst_swp_package *pkgs, uint32_t count) {
  std::string joined;
  for (uint32_t i = 0; i < count; ++i) {
    if (i != 0) joined += ':';
    // A null name leaves its slot empty instead of dropping it: a, null, c gives "a::c", so the
    // number of slots still equals the number of packages.
    if (pkgs[i].name != nullptr) joined += pkgs[i].name;
  }
  return joined;
}

// A whole decimal number of the text; false for anything else.
bool ParseCount(const std::string &text, long *value) {
  if (text.empty()) return false;
  errno = 0;
  char *end = nullptr;
  const long v = strtol(text.c_str(), &end, 10);
  // Checking *end rejects trailing text such as "12a", and "-1" fails the sign check. The upper
  // limit lets callers cast the value to int without loss. On false, *value is not touched.
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < 0 || v > INT32_MAX) return false;
  *value = v;
  return true;
}

// Stands in for a null name both in traces and as a script argument, where a std::string cannot be
// built from a null pointer.
const char *Text(const char *s) { return s != nullptr ? s : "(null)"; }

// Runs one script for the raw words of each package, then one more for each word to get the name
// to show, so the number of processes grows with the data.
void VerifyOldFormat(inst_swp_package *pkgs, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    inst_swp_package *pkg = &pkgs[i];
    const char *name = Text(pkg->name);
    INST_TRACE("s", "The package is %s\n", name);
    const Answer raw = RunShellFunction("inst_get_superseded_info", {name});
    INST_TRACE("sd", "SCRIPT o/p %s l:%d\n", raw.text.c_str(), static_cast<int>(raw.text.size()));
    // Done before the empty check, so a package with no superseded data ends up without a list
    // rather than with an outdated one.
    ClearSupPkgs(pkg);
    if (raw.text.empty()) continue;
    // Words end at blanks, newlines and the end; empty words name nothing.
    std::vector<std::string> display;
    size_t at = 0;
    // For "ab cd" the words end at 2 and at 5; at then becomes 6, which is past the size, and the
    // loop stops.
    while (at <= raw.text.size()) {
      size_t end = raw.text.find_first_of(" \n", at);
      if (end == std::string::npos) end = raw.text.size();
      // Only the copy is shortened; at moves past the full word, so the rest of a long word is
      // dropped and not read as another word.
      const std::string word = raw.text.substr(at, std::min(end - at, kRawWordLength));
      at = end + 1;
      if (word.empty()) continue;
      const Answer shown = RunShellFunction("inst_get_sup_display", {name, word});
      INST_TRACE("s", "sup smu is %s\n", shown.text.c_str());
      display.push_back(shown.text);
    }
    // Running out of memory ends the whole pass; packages handled earlier keep their new lists.
    if (!SetSupPkgs(pkg, display)) return;
  }
}

void VerifyNewFormat(inst_swp_package *pkgs, uint32_t count) {
  // All lists go before the first script call, so any early return below leaves packages without a
  // list instead of with an old one.
  for (uint32_t i = 0; i < count; ++i) ClearSupPkgs(&pkgs[i]);
  // A package can be superseded here only by another one in the same profile, so a single package
  // needs no script.
  if (count < 2) {
    INST_TRACE("", "No supersede check will be done for None or Single package\n");
    return;
  }
  const std::string joined = JoinedNames(pkgs, count);
  const Answer total_answer = RunPy("get_all_superseded_smus_count", joined);
  if (total_answer.status != 0) {
    INST_TRACE("sd", "ERROR: Could not get supersede packgae count for smus %s\n, rc=%d", joined.c_str(),
               static_cast<int>(total_answer.status));
    return;
  }
  long total = 0;
  if (!ParseCount(total_answer.text, &total)) {
    INST_TRACE("sd", "ERROR: Could not get supersede package count for %s, sup_pkg_num=%d\n", joined.c_str(),
               static_cast<int>(total));
    return;
  }
  INST_TRACE("d", "sup_pkg_num: %d\n", static_cast<int>(total));
  // The total only decides whether the second, larger query is worth running; the parsing below
  // relies on the count given for each package.
  if (total == 0) return;
  const Answer all = RunPy("get_all_superseded_smus", joined);
  INST_TRACE("sd", "SCRIPT o/p %s len:%d\n", all.text.c_str(), static_cast<int>(all.text.size()));
  if (all.status != 0) {
    INST_TRACE("s", "ERROR: Could not get supersede packgae info for smus %s\n", joined.c_str());
    return;
  }
  // The answer is a flat list: for each package a count, then that many names. For three packages,
  // "2:a:b:0:1:c" gives the first a and b, the second nothing and the third c. Empty fields are
  // skipped, so doubled or trailing colons do not shift the reading.
  std::vector<std::string> fields;
  for (size_t at = 0; at <= all.text.size();) {
    size_t end = all.text.find(':', at);
    if (end == std::string::npos) end = all.text.size();
    if (end > at) fields.push_back(all.text.substr(at, end - at));
    at = end + 1;
  }
  size_t next = 0;
  for (uint32_t i = 0; i < count; ++i) {
    long n = 0;
    // The bounds check must come first, as an answer that ends early has no field to parse.
    if (next >= fields.size() || !ParseCount(fields[next], &n)) {
      INST_TRACE("sd", "ERROR: Could not get supersede package count for %s, sup_cnt=%d\n", Text(pkgs[i].name),
                 static_cast<int>(n));
      return;
    }
    ++next;
    INST_TRACE("d", "sup_cnt: %d\n", static_cast<int>(n));
    if (n == 0) continue;
    // Must hold before the range below is built, or its end would lie past the fields. A wrong
    // count would also make names be read as counts for later packages, so parsing stops here.
    if (fields.size() - next < static_cast<size_t>(n)) {
      INST_TRACE("s", "ERROR: Unable to copy sup_pkg, err_msg: %s \n", "fewer names than the count");
      return;
    }
    std::vector<std::string> names(fields.begin() + static_cast<long>(next),
                                   fields.begin() + static_cast<long>(next) + n);
    next += static_cast<size_t>(n);
    for (const auto &s : names) INST_TRACE("s", "sup_pkg: %s\n", s.c_str());
    if (!SetSupPkgs(&pkgs[i], names)) {
      INST_TRACE("s", "ERROR: Unable to copy sup_pkg, err_msg: %s \n", strerror(ENOMEM));
      return;
    }
  }
}

}  // namespace

extern "C" {

// Rebuilds the list of superseded names of each package. There is no return value, so callers
// cannot tell a script failure from a package that supersedes nothing.
void instcomm_verify_superseded_data(inst_sw_profile_sdr_ext *profile) {
  const char *const fn = __func__;  // the lambda below has a name of its own
  inst::CallGuardedVoid([&] {
    if (profile == nullptr) {
      INST_TRACE("ssd", "Unexpected NULL pointer %s found in %s:%d\n", "_PTR_", fn, __LINE__);
      return;
    }
    uint32_t count = 0;
    inst_swp_package *pkgs = Packages(profile, &count);
    if (!inst_sw_profile_has_packages(&profile->sdr.profile)) {
      INST_TRACE("", "No packages in sw profile\n");
      return;
    }
    if (NewFormat()) {
      VerifyNewFormat(pkgs, count);
    } else {
      VerifyOldFormat(pkgs, count);
    }
  });
}

// Sets or clears only the is_superseded flag and leaves the name lists alone.
void instcomm_filter_superseded_smus(inst_sw_profile_sdr_ext *profile) {
  const char *const fn = __func__;  // the lambda below has a name of its own
  inst::CallGuardedVoid([&] {
    if (profile == nullptr) {
      INST_TRACE("ssd", "Unexpected NULL pointer %s found in %s:%d\n", "_PTR_", fn, __LINE__);
      return;
    }
    if (!inst_sw_profile_sdr_has_profile(&profile->sdr)) INST_TRACE("", "SDR sw profile doesn't exist.\n");
    uint32_t count = 0;
    inst_swp_package *pkgs = Packages(profile, &count);
    if (pkgs == nullptr) {
      INST_TRACE("", "*** No pks found **\n");
      // Packages can be marked as set while the pointer is null; zeroing the count keeps the loops
      // below from indexing it.
      count = 0;
    }
    INST_TRACE("", "get pkgs from sw profiles\n");
    INST_TRACE("d", "pkg count = %d\n", static_cast<int>(count));
    if (!NewFormat()) {
      for (uint32_t i = 0; i < count; ++i) {
        // Cleared before the script runs, so a failed call leaves the package unmarked and the
        // loop goes on with the next one.
        inst_swp_package_clear_is_superseded(&pkgs[i]);
        const Answer a = RunShellFunction("inst_check_smu_superseded", {Text(pkgs[i].name)});
        if (a.status != 0) continue;
        INST_TRACE("s", "The result is %s\n", a.text.c_str());
        if (a.text == "TRUE") inst_swp_package_set_is_superseded(&pkgs[i], 1);
      }
      return;
    }
    // In the new format flags are written only after a good answer; with fewer than two packages,
    // or when the script fails, they keep the values they came in with.
    if (count < 2) {
      INST_TRACE("", "No supersede check will be done for None or Single package\n");
      return;
    }
    const Answer a = RunPy("are_smus_superseded", JoinedNames(pkgs, count));
    if (a.status != 0) {
      INST_TRACE("", "ERROR: Could not get packages' suprsede info\n");
      return;
    }
    INST_TRACE("", "Marking following packages as superseded:\n");
    bool any = false;
    for (uint32_t i = 0; i < count; ++i) {
      // The answer holds one character per package in the order of the joined names: "010" marks
      // only the second of three. Packages beyond the end of a short answer are treated as not
      // superseded.
      if (i < a.text.size() && a.text[i] == '1') {
        inst_swp_package_set_is_superseded(&pkgs[i], 1);
        INST_TRACE("s", "\t%s\n", Text(pkgs[i].name));
        any = true;
      } else {
        inst_swp_package_clear_is_superseded(&pkgs[i]);
      }
    }
    if (!any) INST_TRACE("", "\tNone\n");
  });
}

// Asks about one name without needing a profile. False also covers a null name and a failed
// script, so it does not prove that the package is still in force.
bool instcomm_is_smu_superseded(const char *name) {
  return inst::CallGuarded(false, [&]() -> bool {
    if (name == nullptr) {
      INST_TRACE("s", "%s: NULL pointer arg\n", "instcomm_is_smu_superseded");
      return false;
    }
    INST_TRACE("s", "The pkg is %s\n", name);
    const Answer a =
        NewFormat() ? RunPy("is_smu_superseded", name) : RunShellFunction("inst_check_smu_superseded", {name});
    if (a.status != 0) return false;
    INST_TRACE("s", "The result is %s\n", a.text.c_str());
    // Only the exact word counts; any other output, even with status 0, means not superseded.
    if (a.text != "TRUE") return false;
    INST_TRACE("s", "%s is fully superseded\n", name);
    return true;
  });
}

// Only the old format has work to do here. Status 0 from the script is taken to mean that the
// cache was deleted; any other status passes without a trace.
void instcomm_need_sup_cache_refresh(void) {
  inst::CallGuardedVoid([] {
    if (NewFormat()) return;
    if (RunShellFunction("inst_superseded_validate_cache", {}).status == 0) INST_TRACE("", "Deleted sup data cache\n");
  });
}

}  // extern "C"
