// Which packages of a service pack fit: a package that updates an optional
// package fits only when that package's base is given on the command line, is
// installed, or is in the install image.
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "rpm/rpm_log.h"
#include "runner/argv_runner.h"
#include "runner/runner_settings.h"

namespace {

constexpr const char kFunction[] = "instcomm_find_incompat_ykv_sp_rpms";

bool SpDebug() { return inst::runner::RootMarkerPresent("/tmp/enable_sp_debugs"); }

// A version "x.y.0": longer than two characters and ending in ".0".
bool IsBaseVersion(const char *v) {
  if (v == nullptr) return false;
  const size_t n = strlen(v);
  return n > 2 && strcmp(v + n - 2, ".0") == 0;
}

// A word of the image's package list goes to a command only when it can be a
// package name.
bool PackageWord(const std::string &w) {
  // A leading "-" could be read as an option by the command that receives the word.
  if (w.empty() || w[0] == '-') return false;
  for (char c : w) {
    // Slashes, blanks, quotes and "$" are all outside this set, so a word such as
    // "$(touch${IFS}/tmp/canary)" is refused as a whole.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// name taken relative to dir unless it is absolute.
std::string InDir(const std::string &dir, const char *name) {
  // Building full paths lets the check work on files in dir without changing the process's working
  // directory.
  if (name[0] == '/') return name;
  return dir + "/" + name;
}

// The words are filled in only when status is 0.
struct Image {
  uint64_t status = 0;
  std::vector<std::string> words;
};

// Asks the install script for the image's "ykv" packages and splits its output at white space. A
// word that fails PackageWord is logged and dropped without failing the listing, so one odd word
// does not cost the others.
Image ImagePackages(const std::string &dir, const char *image) {
  Image img;
  const inst::runner::ArgvRun run =
      inst::runner::RunArgv({"/opt/vexil/tessarin/bin/install-functions.py", "get_iso_rpms", dir, image, "ykv"});
  img.status = run.status;
  if (run.status != 0) return img;
  std::istringstream in(run.out);
  for (std::string w; in >> w;) {
    if (PackageWord(w)) {
      img.words.push_back(w);
    } else {
      RPM_LOG("ss", "SPERROR: %s word '%s' of the image's package list dropped\n", kFunction, w.c_str());
    }
  }
  return img;
}

// Success of the script function means that the base of pkg is among the image's words. Its output
// and the image name serve only the log line.
bool InImage(const char *pkg, const Image &img, const char *image) {
  // The words go to the script function as its arguments, never through the
  // shell's parser.
  std::vector<std::string> argv = {"/bin/bash", "-c",
                                   INSTCOMM_INSTALL_FUNCTIONS_SOURCE "check_base_rpms_for_smu \"$@\"", "bash", pkg};
  // After "-c" and the command text, bash takes "bash" as $0, pkg as $1 and the image's words from
  // $2 on. "$@" then passes each on as one unchanged argument.
  argv.insert(argv.end(), img.words.begin(), img.words.end());
  const inst::runner::ArgvRun run = inst::runner::RunArgv(argv);
  if (run.status != 0) {
    RPM_LOG("s", "SPINFO: No dependent smu found for %s\n", pkg);
    return false;
  }
  std::string out = run.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  RPM_LOG("sss", "SPINFO: Compatibility satisfied for %s in %s in %s\n", pkg, out.c_str(), image);
  return true;
}

}  // namespace

extern "C" {

// Collects the packages for which no base is found, trying the command line, then the installed
// packages, then the image, and stopping at the first that fits. *out may hold a list together
// with a non-zero status, and it is an allocated array even when *out_count is 0. The caller frees
// both the array and its texts.
uint64_t instcomm_find_incompat_ykv_sp_rpms(char **sp_pkgs, uint32_t count, char ***out, uint32_t *out_count,
                                            const struct installed_rpm_entry *installed, uint32_t installed_count,
                                            char **cli_pkgs, uint32_t cli_count, const char *dir, const char *image) {
  // Tested before the pointers, so an empty service pack succeeds even with null arguments and
  // leaves the outputs alone. For any other count cli_pkgs must not be null, even when cli_count
  // is 0.
  if (count == 0) return 0;
  if (sp_pkgs == nullptr || out == nullptr || out_count == nullptr || cli_pkgs == nullptr || dir == nullptr ||
      (installed == nullptr && installed_count != 0)) {
    RPM_LOG("sd", "Unexpected NULL pointer found in function %s:%d\n", kFunction, __LINE__);
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  const uint64_t nomem = instcomm_status_error(INSTCOMM_E_NOMEM);
  char **list = static_cast<char **>(calloc(count, sizeof(char *)));
  if (list == nullptr) {
    RPM_LOG("", "SPERROR: Unable to alloc memory for incompat_list\n");
    return nomem;
  }
  uint32_t n = 0;
  // Set once the image listing is out of the way. It decides below whether the outputs are
  // written, which n alone could not, as n is also 0 when every package fits.
  bool listed = false;
  const uint64_t st = inst::CallGuarded(nomem, [&]() -> uint64_t {
    const std::string d = dir;
    Image img;
    // The listing is fetched once, before the loop, and shared by all the packages.
    if (image != nullptr) {
      img = ImagePackages(d, image);
      if (img.status != 0) {
        RPM_LOG("ss", "SPERROR: %s Failed to get ykv rpms from iso %s\n", kFunction, image);
        return img.status;
      }
    }
    listed = true;
    // The first metadata error is kept as the final status while the loop goes on, so one
    // unreadable package does not hide the incompatible ones after it.
    uint64_t first = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const char *p = sp_pkgs[i];
      if (p == nullptr) continue;
      RPM_LOG("s", "SPINFO: Looking for optional package requirement for %s\n", p);
      const std::string path = InDir(d, p);
      // A missing file is neither an error nor listed as incompatible.
      if (access(path.c_str(), F_OK) != 0) {
        RPM_LOG("s", "SPINFO: %s is not downloaded. Skip check\n", p);
        continue;
      }
      if (instcomm_is_hostos_pkg(p) != 0 || instcomm_is_tp_pkg(p, 0) != 0) {
        RPM_LOG("", "SPINFO: Continuing as it a vantor-boot or tp smu\n");
        continue;
      }
      rpm_mdata *md = nullptr;
      const uint64_t lookup = search_in_list(path.c_str(), 0, &md, nullptr);
      if (lookup != 0 || md == nullptr) {
        RPM_LOG("s", "SPERROR: Bundle mdata info missing for %s\n", p);
        // A lookup that reports success but delivers no metadata still has to count as a failure,
        // hence the substitute status.
        if (first == 0) first = lookup != 0 ? lookup : instcomm_status_error(INSTCOMM_E_FAILED);
        continue;
      }
      bool ok = false;
      for (uint32_t k = 0; k < cli_count && !ok; ++k) {
        const char *q = cli_pkgs[k];
        if (q == nullptr || instcomm_is_sp(q) != 0) continue;
        rpm_mdata *qmd = nullptr;
        // A command-line package without readable metadata simply does not match; unlike one from
        // the service pack, it does not affect the status.
        if (search_in_list(InDir(d, q).c_str(), 0, &qmd, nullptr) != 0 || qmd == nullptr) continue;
        if (qmd->name != nullptr && md->name != nullptr && qmd->package_presence != nullptr &&
            strcmp(qmd->name, md->name) == 0 && strcasecmp(qmd->package_presence, "optional") == 0 &&
            IsBaseVersion(qmd->version)) {
          RPM_LOG("ss", "SPINFO: Compatibility satisfied at CLI for %s by %s\n", p, q);
          ok = true;
        }
      }
      for (uint32_t k = 0; k < installed_count && !ok; ++k) {
        const installed_rpm_entry &e = installed[k];
        if (SpDebug()) {
          RPM_LOG("ss", "SPDEBUG: Installed Info Name %s Version %s\n", e.pkg_name != nullptr ? e.pkg_name : "",
                  e.pkg_ver != nullptr ? e.pkg_ver : "");
        }
        // Installed entries are judged by name and version alone; the presence is not looked at
        // here.
        if (e.pkg_name != nullptr && md->name != nullptr && strcmp(e.pkg_name, md->name) == 0 &&
            IsBaseVersion(e.pkg_ver)) {
          RPM_LOG("ss", "SPINFO: Compatibility satisfied at CLI for %s by inst pkg %s\n", p, e.pkg_name);
          ok = true;
        }
      }
      // Tried last, since it starts a bash process for each package that gets this far.
      if (!ok && image != nullptr) ok = InImage(p, img, image);
      if (ok) continue;
      // The entries already listed are still handed over with this status, because listed is set
      // and n counts only complete copies.
      if ((list[n] = strdup(p)) == nullptr) {
        RPM_LOG("", "SPERROR: Unable to allocate memory for incompat rpms\n");
        return nomem;
      }
      ++n;
      RPM_LOG("s", "SPINFO: Base package not found for %s. Skipping\n", p);
    }
    return first;
  });
  if (!listed) {
    // Nothing was examined: the caller's outputs stay as they were.
    free(list);
    return st;
  }
  for (uint32_t k = 0; k < n; ++k)
    RPM_LOG("ds", "SPINFO: Incompatible SP rpm %d: %s\n", static_cast<int>(k + 1), list[k]);
  *out = list;
  *out_count = n;
  return st;
}

}  // extern "C"
