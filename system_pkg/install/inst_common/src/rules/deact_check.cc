// Whether what stays active can do without what is deactivated. New format:
// rpm's test erase of the packages, its complaint the user's message. Old
// format: the bundles on both sides are unpacked into private work
// directories, and an active RPM that requires a plain package of a bundle
// being deactivated refuses.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "base/work_dir.h"
#include "bundle/bundle_util.h"
#include "inst_errmsg.h"
#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "runner/rpm_policy.h"
#include "rules/rules_internal.h"

using inst::Status;

namespace inst::rules {
namespace {

constexpr const char kFn[] = "instcomm_pkg_compat_check_for_deact";
constexpr size_t kOutputSize = 4096;

// The verdict starts as compatible and is lowered only by a proven dependency. The message is a
// heap text that can be set without a refusal, since a failed step may leave its error there.
struct Outcome {
  uint8_t flag = 1;
  char *message = nullptr;
};

// rpm is asked about installed packages, not files, so each path is reduced to its base name
// without the ".rpm" ending. A refusal returns OK with flag 0. An error status means that no
// verdict was reached.
Status NewFormat(uint32_t n, char **paths, Outcome &o) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < n; ++i) {
    std::string name(BaseName(paths[i]));
    // The architecture is the suffix before ".rpm".
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".rpm") == 0) name.resize(name.size() - 4);
    // Packages that do not pass this test are left out of the erase, so they cannot cause a
    // refusal.
    if (instcomm_is_pkg_compatible(name.c_str(), nullptr) != 0) names.push_back(name);
  }
  // Nothing of this card's to take away.
  if (names.empty()) return Status::OK();
  inst::runner::RpmJob job;
  // The last word, "rpm", becomes $0 of the shell, and the names added below become "$@", each
  // kept as one argument without being parsed by the shell. The "--" stops a name from being read
  // as an option, --test keeps rpm from erasing anything, and 2>&1 brings its complaints into the
  // captured output.
  job.argv = {"/bin/sh", "-c", "exec rpm -e --test -- \"$@\" 2>&1", "rpm"};
  job.argv.insert(job.argv.end(), names.begin(), names.end());
  inst::runner::RpmOutput output;
  job.out = &output;
  const uint64_t st = inst::runner::RpmRun(job);
  if (st == 0) return Status::OK();
  std::string said = output.text;
  if (said.size() > kOutputSize - 1) said.resize(kOutputSize - 1);
  if (said.empty()) {
    // rpm failed without saying why: no verdict.
    RULES_LOG("s", "%s: rpm failed without output\n", kFn);
    return Status::Code(st);
  }
  RULES_LOG("s", "compatibility error occured: %s\n", said.c_str());
  o.message = strdup(said.c_str());
  if (o.message == nullptr) return Status::NoMemory();
  // The flag is lowered after the copy has succeeded, so a refusal from here carries a text.
  o.flag = 0;
  return Status::OK();
}

// The second work directory's template: "bundle2" for "bundle".
std::string SecondTemplate() {
  std::string t = inst::bundle::BundleDirTemplate();
  // The search runs from the end so that a directory higher up with "bundle." in its name is not
  // the one changed: "/a/bundle.d/bundle.X" becomes "/a/bundle.d/bundle2.X". A template without
  // the word is returned as it is.
  const size_t at = t.rfind("bundle.");
  if (at != std::string::npos) t.replace(at, 7, "bundle2.");
  return t;
}

// One side of the comparison: its work directory and what was unpacked there. rpms and carriers
// run in parallel, so carriers[i] belongs to rpms[i], and both are freed with the one count. The
// directory is a member and is therefore destroyed after the two lists.
struct Side {
  explicit Side(const char *what)
      : dir([what](const std::string &path, int err) {
          RULES_LOG("sssds", "%s: failed to delete temp directory %s (cmd=%s): errno=%d (%s)\n", kFn, path.c_str(),
                    what, err, strerror(err));
        }) {}
  ~Side() {
    inst_free_string_list(count, &rpms);
    inst_free_string_list(count, &carriers);
  }
  WorkDir dir;
  uint32_t count = 0;
  char **rpms = nullptr;
  char **carriers = nullptr;
};

Status Unpack(Side &side, const std::string &templ, uint32_t n, char **bundles, uint32_t card_type, char **text) {
  if (side.dir.Make(templ) != 0) {
    // errno is saved first because the logging that follows may change it.
    const int err = errno;
    RULES_LOG("ssds", "%s: mkdtemp %s (errno=%d: %s)\n", kFn, templ.c_str(), err, strerror(err));
    return Status::Errno(err);
  }
  return Status::Code(instcomm_get_rpm_list_from_bundle_list(bundles, n, side.dir.path().c_str(), &side.count,
                                                             &side.rpms, &side.carriers, card_type, text));
}

// Unpacks the bundles being deactivated and reads their RPM metadata, then unpacks the active
// bundles and reads what their RPMs require, and finally compares the two by name. The lists are
// walked by shared index: mds[g] and gone.carriers[g] describe gone.rpms[g], while reqs[a]
// describes kept.rpms[a].
Status OldFormat(uint32_t n, char **deact, uint32_t n_active, char **active, uint32_t card_type, Outcome &o) {
  // An alias of the outcome's message, so the error text of a failing step reaches the caller
  // along with the status.
  char *&text = o.message;
  Side gone("remove"), kept("remove");
  Status st = Unpack(gone, inst::bundle::BundleDirTemplate(), n, deact, card_type, &text);
  if (!st.ok()) {
    RULES_LOG("sD", "%s: failed to extract RPM packages from deact bundles, rc=%ld\n", kFn,
              static_cast<long>(st.code()));
    return st;
  }
  if (gone.count == 0 || gone.rpms == nullptr) {
    RULES_LOG("s", "%s: got empty RPM list from deact bundles\n", kFn);
    return Status::PlainErrno(EINVAL);
  }
  for (uint32_t i = 0; i < gone.count; ++i) {
    // An RPM with "kernel" anywhere in its path ends the check with EINVAL. That is a failed call,
    // not a refusal, and the flag stays 1.
    if (gone.rpms[i] != nullptr && strstr(gone.rpms[i], "kernel") != nullptr) return Status::PlainErrno(EINVAL);
  }
  rpm_mdata **mds = nullptr;
  // Holds a reference to mds, not its present null value, so it frees whatever the call below
  // stores there, also when that call fails. It is declared after the two sides and so runs before
  // their lists are freed.
  struct Release {
    rpm_mdata **&mds;
    uint32_t n;
    ~Release() {
      for (uint32_t i = 0; mds != nullptr && i < n; ++i) instcomm_rpm_cleanup_package_mdata(&mds[i]);
      free(mds);
    }
  } release_mds{mds, gone.count};
  st = Status::Code(instcomm_rpm_get_rpm_mdata_from_files(gone.count, gone.rpms, &mds, &text));
  if (!st.ok()) {
    RULES_LOG("sD", "%s: failed to get RPM meta-data for deact bundles, rc=%ld\n", kFn, static_cast<long>(st.code()));
    return st;
  }
  if (mds == nullptr) {
    RULES_LOG("s", "%s: got empty RPM mdata list for deact bundles\n", kFn);
    return Status::PlainErrno(EINVAL);
  }
  st = Unpack(kept, SecondTemplate(), n_active, active, card_type, &text);
  if (!st.ok()) {
    RULES_LOG("sD", "%s: failed to extract RPM packages from active bundles, rc=%ld\n", kFn,
              static_cast<long>(st.code()));
    return st;
  }
  if (kept.count == 0 || kept.rpms == nullptr) {
    RULES_LOG("sD", "%s: got empty RPM list from active bundles, rc=%ld\n", kFn,
              static_cast<long>(Status::PlainErrno(EINVAL).code()));
    return Status::PlainErrno(EINVAL);
  }
  pkg_require_info *reqs = nullptr;
  // Works as Release does: the reference lets it see the list that is filled in later, on each way
  // out.
  struct ReleaseReqs {
    pkg_require_info *&reqs;
    uint32_t n;
    ~ReleaseReqs() { free_pkg_require_info(&reqs, n); }
  } release_reqs{reqs, kept.count};
  st = Status::Code(instcomm_get_require_info_from_files(kept.count, kept.rpms, kept.carriers, &reqs, &text));
  if (!st.ok()) {
    RULES_LOG("sD", "%s: failed to get Require info from RPMs: rc=%ld\n", kFn, static_cast<long>(st.code()));
    return st;
  }
  if (reqs == nullptr) {
    RULES_LOG("s", "%s: got empty Require info from RPMs\n", kFn);
    return Status::PlainErrno(EINVAL);
  }
  for (uint32_t a = 0; a < kept.count && o.flag == 1; ++a) {
    const char *carrier = kept.carriers[a] != nullptr ? kept.carriers[a] : "";
    bool itself_going = false;
    for (uint32_t g = 0; g < gone.count && !itself_going; ++g) {
      // The active list may still name a bundle that is being deactivated. Its RPMs leave as well,
      // so their requirements do not count. Carriers are compared as exact text, so both lists
      // must spell a bundle the same way.
      itself_going = gone.carriers[g] != nullptr && strcmp(gone.carriers[g], carrier) == 0;
    }
    if (itself_going) continue;
    const pkg_require_info &r = reqs[a];
    for (uint32_t q = 0; r.require_list != nullptr && q < r.require_count && o.flag == 1; ++q) {
      const char *need = r.require_list[q].name;
      if (need == nullptr) continue;
      // This loop goes on after a hit, while the two outer ones stop once the flag is 0. If two
      // departing RPMs carry the needed name, both are reported, but later requirements are not
      // looked at. Only the name is compared, not the version.
      for (uint32_t g = 0; g < gone.count; ++g) {
        const rpm_mdata *md = mds[g];
        if (md == nullptr || md->name == nullptr || strcmp(md->name, need) != 0) continue;
        if (md->package_type == nullptr || strcmp(md->package_type, "PACKAGE") != 0) continue;
        o.flag = 0;
        char line[1024];
        // The temporary strings live until the end of this statement, long enough for snprintf to
        // read them. A longer text is cut to 1023 characters.
        snprintf(line, sizeof line,
                 "Package Compatibility Check Failed.\nERROR: package %s requires %s which is being deactivated\n",
                 std::string(BaseName(carrier)).c_str(),
                 std::string(BaseName(gone.carriers[g] != nullptr ? gone.carriers[g] : "")).c_str());
        RULES_LOG("s", "%s", line);
        inst_errmsg_add_error(&text, "%s", line);
      }
    }
  }
  return Status::OK();
}

// Both lists must be non-empty and each entry must exist on disk before either format is tried.
// The active list is checked for the new format too, although only the old one reads it.
Status Check(uint32_t n, char **deact, uint32_t n_active, char **active, uint32_t card_type, Outcome &o) {
  if (n == 0 || deact == nullptr) {
    RULES_LOG("s", "%s: Error! no bundle to deactivate\n", kFn);
    return Status::PlainErrno(EINVAL);
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (deact[i] == nullptr || access(deact[i], F_OK) != 0) {
      RULES_LOG("ss", "%s: Error! file %s doesn't exist\n", kFn, OrNull(deact[i]));
      return Status::PlainErrno(EINVAL);
    }
  }
  if (n_active == 0 || active == nullptr) {
    RULES_LOG("s", "%s: Error! no installed bundle provided\n", kFn);
    return Status::PlainErrno(EINVAL);
  }
  for (uint32_t i = 0; i < n_active; ++i) {
    if (active[i] == nullptr || access(active[i], F_OK) != 0) {
      RULES_LOG("ss", "%s: Error! installed bundle %s doesn't exist\n", kFn, OrNull(active[i]));
      return Status::PlainErrno(EINVAL);
    }
  }
  if (g_inst_pkg_fmt_info.new_fmt != 0) return NewFormat(n, deact, o);
  return OldFormat(n, deact, n_active, active, card_type, o);
}

}  // namespace
}  // namespace inst::rules

extern "C" uint64_t instcomm_pkg_compat_check_for_deact(uint32_t deact_count, char **deact_list, uint32_t active_count,
                                                        char **active_list, uint8_t *compatible, char **message,
                                                        uint32_t card_type) {
  using namespace inst::rules;
  // The active list is the call's on every way out.
  struct TakeOver {
    // Frees the list through its own copy of the pointer. The caller's pointer is not cleared, so
    // the caller must neither use nor free it afterwards. The deactivation list stays with the
    // caller.
    uint32_t n;
    char **list;
    ~TakeOver() { inst_free_string_list(n, &list); }
  } take_over{active_count, active_list};
  const bool outputs = compatible != nullptr && message != nullptr;
  // Kept outside the guarded call, so a message already stored outlives an early end of the check.
  Outcome o;
  const uint64_t st = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    // Tested before Check runs, so no message can be made that has nowhere to go.
    if (!outputs) {
      RULES_NULL_LOG(kFn);
      return Status::Invalid();
    }
    return Check(deact_count, deact_list, active_count, active_list, card_type, o);
  });
  // What the check found is handed over even when it was cut short.
  if (outputs) {
    *compatible = o.flag;
    *message = o.message;
  }
  return st;
}
