// The check of a package set: the core gathers the new packages' metadata,
// requirements, provides and conflicts and those of the installed software
// (or of the image that comes with them), and runs the rules of the package
// format in force; the image layer copies the image's metadata out; the bundle
// layer unpacks bundles into a private work directory first.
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
#include "instcomm_pkgclass.h"
#include "rules/rules_internal.h"

using inst::Status;

namespace inst::rules {
namespace {

// These names go into log texts. The rule runners below log under the core's name too, because
// they work as steps of it.
constexpr const char kCoreFn[] = "instcomm_pkg_compat_check";
constexpr const char kIsoFn[] = "instcomm_pkg_compat_check_iso";
constexpr const char kBundlesFn[] = "instcomm_pkg_compat_check_with_bundles";

// Everything one call gathers, freed on every way out.
struct Gathered {
  // Length of both mds and reqs. It stays 0 until the metadata has been read, so the destructor
  // visits no record before then.
  uint32_t n = 0;
  rpm_mdata **mds = nullptr;
  iso_info *image = nullptr;
  pkg_require_info *reqs = nullptr;
  installed_rpm_entry *installed = nullptr;
  uint32_t installed_count = 0;
  provide_info *new_provides = nullptr;
  uint32_t new_provides_count = 0;
  provide_info *old_provides = nullptr;
  uint32_t old_provides_count = 0;
  conflicts_info *new_conflicts = nullptr;
  uint32_t new_conflicts_count = 0;
  conflicts_info *old_conflicts = nullptr;
  uint32_t old_conflicts_count = 0;
  // Filled by the old format's kernel check alone; sup_count is set once the lookup has succeeded.
  pkg_supercede_info *sups = nullptr;
  uint32_t sup_count = 0;
  // Text left by the callees that gather data. Core may pass it to the caller as the message, and
  // must then clear it here.
  char *err = nullptr;

  // All pointers start out null and all counts 0, so a return at any stage frees what has been
  // filled so far. The structure owns its lists: views made of them, such as the joined vectors of
  // RunNewRules, must not free the texts. Records are released before the array that holds them.
  ~Gathered() {
    for (uint32_t i = 0; mds != nullptr && i < n; ++i) instcomm_rpm_cleanup_package_mdata(&mds[i]);
    free(mds);
    free_iso_info(&image);
    free_pkg_require_info(&reqs, n);
    if (installed != nullptr) instcomm_rpm_pkg_list_delete(&installed, installed_count);
    free(installed);
    FreeProvides(new_provides, new_provides_count);
    FreeProvides(old_provides, old_provides_count);
    FreeConflicts(new_conflicts, new_conflicts_count);
    FreeConflicts(old_conflicts, old_conflicts_count);
    free_pkg_supercede_info(&sups, sup_count);
    free(err);
  }
};

// The new package's entry of the base list: an SMU's name alone, else
// name-version.
std::string BaseEntry(const rpm_mdata *md) {
  // A null record, name or version counts as empty text. Name "selmo-fwd" with version "1.0.0"
  // gives "selmo-fwd-1.0.0"; the release is left out. Core builds the entries of installed
  // packages in the same form, and the two must stay alike because they go into one list.
  const char *name = md != nullptr && md->name != nullptr ? md->name : "";
  if (is_smu_pkg(name, nullptr) != 0) return name;
  return std::string(name) + "-" + (md != nullptr && md->version != nullptr ? md->version : "");
}

// The answer of the rules, and what goes to the caller.
struct Verdict {
  // Starts as compatible, so a rule has to clear it to refuse the set. Core copies it to the
  // caller only when the rules themselves ran without error.
  uint8_t flag = 1;
  // Owned by whoever holds the verdict: Core frees it when a check fails and otherwise passes it
  // on to the caller.
  char *message = nullptr;
};

// Checks requirements first and conflicts second, both against the provides of the new packages
// and the old software together. An incompatible set is not an error: it comes back as OK with the
// flag cleared, while a failed status means the check could not be done.
Status RunNewRules(Gathered &g, char **pkgs, Verdict &v, inst_sw_profile_sdr_ext *profile) {
  // One side without provides is accepted; both empty is treated as a failure to read the
  // packages, not as a set without problems.
  if (g.new_provides_count == 0 && g.old_provides_count == 0) {
    RULES_LOG("", "ERROR: failed to get rpms details from the system\n");
    return Status::Failed();
  }
  // Shallow: the texts stay with the lists they came from.
  std::vector<provide_info> provides(g.new_provides, g.new_provides + g.new_provides_count);
  provides.insert(provides.end(), g.old_provides, g.old_provides + g.old_provides_count);
  std::vector<conflicts_info> conflicts(g.new_conflicts, g.new_conflicts + g.new_conflicts_count);
  conflicts.insert(conflicts.end(), g.old_conflicts, g.old_conflicts + g.old_conflicts_count);
  // The checks take the address of a pointer, hence this variable. It leads into the vector's
  // storage, so provides must not grow after this line.
  provide_info *p = provides.data();
  Status st = Status::Code(instcomm_pkg_compat_check_requires2(g.n, pkgs, g.reqs, g.installed_count, &g.installed,
                                                               static_cast<uint32_t>(provides.size()), &p, &v.flag,
                                                               &v.message, profile, g.image, 1));
  if (!st.ok()) {
    RULES_LOG("s", "%s: failed to check requires\n", kCoreFn);
    return st;
  }
  // Skipped once the requirements have failed, so the flag and message of that first finding stay
  // as they are. An empty conflict list leaves nothing to check.
  if (v.flag == 1 && !conflicts.empty()) {
    conflicts_info *c = conflicts.data();
    st = Status::Code(instcomm_pkg_compat_check_conflicts(
        static_cast<uint32_t>(conflicts.size()), &c, static_cast<uint32_t>(provides.size()), &p, &v.flag, &v.message));
    if (!st.ok()) {
      RULES_LOG("s", "%s: failed to check conflicts\n", kCoreFn);
      return st;
    }
  }
  return Status::OK();
}

// Matches requirements against the plain text entries of base, then looks at superseded kernel
// packages if a kernel SMU is installed. The caller must have filled g.mds and g.reqs for the new
// packages, and g.installed whenever kernel_smu is true.
Status RunOldRules(Gathered &g, char **origins, const std::vector<std::string> &base, bool kernel_smu, Verdict &v,
                   inst_sw_profile_sdr_ext *profile) {
  std::vector<char *> base_ptrs;
  // The pointers borrow the text of base, which has to stay alive and unchanged during the check.
  // The cast is there because the C interface takes non-const strings.
  for (const std::string &b : base) base_ptrs.push_back(const_cast<char *>(b.c_str()));
  Status st = Status::Code(instcomm_pkg_compat_check_requires(g.n, g.reqs, static_cast<uint32_t>(base_ptrs.size()),
                                                              base_ptrs.data(), &v.flag, &v.message, profile, g.image));
  if (!st.ok()) {
    RULES_LOG("s", "%s: failed to check requires\n", kCoreFn);
    return st;
  }
  // Core sets kernel_smu from the installed packages alone, so a check against an image also ends
  // here.
  if (!kernel_smu) {
    RULES_LOG("s", "%s: No kernel RPMs are installed, Skipping supercede check \n", kCoreFn);
    // Dropped so that Core, finding no message from a rule, does not hand a leftover text to the
    // caller with the verdict.
    free(g.err);
    g.err = nullptr;
    return Status::OK();
  }
  std::vector<char *> names;
  // Uses the same test by which Core set kernel_smu, so at least one name is found. The names are
  // borrowed from g.installed and are not freed here.
  for (uint32_t i = 0; i < g.installed_count; ++i) {
    const installed_rpm_entry &e = g.installed[i];
    if (e.is_smu_pkg != 0 && e.pkg_name != nullptr && instcomm_is_kernel_pkg(e.pkg_name)) names.push_back(e.pkg_name);
  }
  st = Status::Code(
      instcomm_get_supercede_info_from_installed_rpms(static_cast<uint32_t>(names.size()), names.data(), &g.sups));
  if (!st.ok()) {
    RULES_LOG("s", "%s: failed to get supercde information \n", kCoreFn);
    return st;
  }
  // One supersede record per name. Setting the count after the status test keeps the destructor
  // from walking records that a failed call did not deliver.
  g.sup_count = static_cast<uint32_t>(names.size());
  st = Status::Code(instcomm_pkg_compat_check_kernel_supercede(g.n, g.mds, origins, g.sup_count, g.sups, &v.flag,
                                                               &v.message, profile));
  if (!st.ok()) RULES_LOG("s", "%s: failed to get supercde information \n", kCoreFn);
  return st;
}

// Checks the arguments, gathers both sides of the comparison and runs the rules of the format in
// force. The old side is the image when info_file is given, else the installed software. The
// outputs are written on success alone, and the entry point has already made sure that compatible
// and message are not null.
Status Core(const char *info_file, uint32_t n, char **pkgs, char **origins, uint8_t *compatible, char **message,
            inst_sw_profile_sdr_ext *profile, const char *iso) {
  const bool new_fmt = g_inst_pkg_fmt_info.new_fmt != 0;
  // A count without a list, or a list with count 0, is treated as having no packages; the list is
  // not read in that case.
  const bool have_pkgs = n != 0 && pkgs != nullptr;
  if (info_file == nullptr && !have_pkgs) {
    RULES_LOG("ssds", "Invalid argument passed to function %s: iso_info_file=%s, pkg_count=%d, pkg_list is %s\n",
              kCoreFn, "NULL", static_cast<int>(n), pkgs != nullptr ? "not NULL" : "NULL");
    return Status::PlainErrno(EINVAL);
  }
  for (uint32_t i = 0; have_pkgs && i < n; ++i) {
    if (pkgs[i] == nullptr) {
      RULES_LOG("sd", "Invalid argument passed to function %s: pkg_list[%d]=NULL\n", kCoreFn, static_cast<int>(i));
      return Status::PlainErrno(EINVAL);
    }
  }
  // An image on its own has nothing to be compared with, so it is reported compatible with no
  // message and its info file is not opened.
  if (info_file != nullptr && !have_pkgs) {
    RULES_LOG("ss", "%s: ISO only (iso_info_file=%s), skip package compability check\n", kCoreFn, info_file);
    *compatible = 1;
    *message = nullptr;
    return Status::OK();
  }
  // From here on a plain return is enough, because the destructor frees whatever has been
  // gathered.
  Gathered g;
  Status st = Status::Code(instcomm_rpm_get_rpm_mdata_from_files(n, pkgs, &g.mds, &g.err));
  if (!st.ok()) {
    RULES_LOG("s", "%s: failed to obtain RPM meta-data\n", kCoreFn);
    return st;
  }
  // Set after the status test, when mds is known to hold this many entries.
  g.n = n;
  std::vector<std::string> base;
  bool kernel_smu = false;
  if (info_file != nullptr) {
    RULES_LOG("ssd", "%s: ISO + RPM(s) (iso_info_file=%s, pkg_count=%d), to do package compability check...\n", kCoreFn,
              info_file, static_cast<int>(n));
    st = Status::Code(instcomm_get_iso_info_from_mdata_file(info_file, &g.image, &g.err));
    if (!st.ok()) {
      RULES_LOG("ss", "%s: failed to get iso info from file %s\n", kCoreFn, info_file);
      return st;
    }
    if (g.image == nullptr) {
      RULES_LOG("s", "%s: iso info obtained is NULL\n", kCoreFn);
      return Status::Failed();
    }
    // Each package of the image takes the image's own version: packages "a" and "b" in version
    // "7.1" give "a-7.1" and "b-7.1". The installed system is not consulted, so kernel_smu stays
    // false.
    if (!new_fmt) {
      for (uint32_t i = 0; g.image->packages != nullptr && i < g.image->package_count; ++i) {
        base.push_back(std::string(OrNull(g.image->packages[i])) + "-" + OrNull(g.image->version));
      }
    } else {
      // In the new format the image stands in for the installed system: its packages and provides
      // fill the lists that would otherwise describe the running software. No old conflicts are
      // gathered on this path.
      st = Status::Code(instcomm_get_installed_rpms_from_iso(g.image, iso, &g.installed, &g.installed_count,
                                                             &g.old_provides, &g.old_provides_count));
      if (!st.ok()) return st;
    }
  } else {
    RULES_LOG("sd", "%s: RPM(s) only (pkg_count=%d), to do package compability check...\n", kCoreFn,
              static_cast<int>(n));
    // The callee reports signed counts. They are turned into unsigned ones with negatives as 0,
    // and this happens before the status test because the destructor relies on the counts even
    // after a failure.
    int32_t count = 0, provides_count = 0;
    st = Status::Code(instcomm_get_all_installed_rpms(&g.installed, nullptr, &count, &g.old_provides, &provides_count,
                                                      &g.old_conflicts, &g.old_conflicts_count, &g.err));
    g.installed_count = count > 0 ? static_cast<uint32_t>(count) : 0;
    g.old_provides_count = provides_count > 0 ? static_cast<uint32_t>(provides_count) : 0;
    if (!st.ok()) {
      RULES_LOG("s", "%s: failed to get installed/active pkg list\n", kCoreFn);
      return st;
    }
    // An empty list on a running system is taken as a failed query. Going on would check the new
    // packages against nothing.
    if (g.installed_count == 0 || g.installed == nullptr) {
      RULES_LOG("sds", "%s: installed pkg list is empty: installed_pkg_count=%d, installed_pkg_list is %s\n", kCoreFn,
                static_cast<int>(count), g.installed != nullptr ? "not NULL" : "NULL");
      return Status::Failed();
    }
    if (!new_fmt) {
      for (uint32_t i = 0; i < g.installed_count; ++i) {
        const installed_rpm_entry &e = g.installed[i];
        // An SMU is listed by its name alone, other packages as name-version, as BaseEntry does
        // for the new ones. Once one kernel SMU is seen, kernel_smu stays true for the rest of the
        // loop.
        if (e.is_smu_pkg != 0) {
          base.push_back(OrNull(e.pkg_name));
          kernel_smu = kernel_smu || (e.pkg_name != nullptr && instcomm_is_kernel_pkg(e.pkg_name));
        } else {
          base.push_back(std::string(OrNull(e.pkg_name)) + "-" + OrNull(e.pkg_ver));
        }
      }
    }
  }
  // The new packages join the old ones in base, so the requires check sees the whole set as it
  // would be after the installation.
  if (!new_fmt) {
    for (uint32_t i = 0; i < n; ++i) base.push_back(BaseEntry(g.mds[i]));
  }
  st = Status::Code(instcomm_get_require_info_from_files(n, pkgs, origins, &g.reqs, &g.err));
  if (!st.ok()) {
    RULES_LOG("s", "%s: failed to get require info\n", kCoreFn);
    return st;
  }
  st = Status::Code(instcomm_get_provides_info_from_files(n, pkgs, &g.new_provides, &g.new_provides_count, &g.err));
  if (!st.ok()) {
    RULES_LOG("s", "%s: failed to get provides info\n", kCoreFn);
    return st;
  }
  // RunOldRules makes no use of conflicts, so they are read for the new format alone.
  if (new_fmt) {
    st =
        Status::Code(instcomm_get_conflicts_info_from_files(n, pkgs, &g.new_conflicts, &g.new_conflicts_count, &g.err));
    if (!st.ok()) {
      RULES_LOG("s", "%s: failed to get conflicts info\n", kCoreFn);
      return st;
    }
  }
  Verdict v;
  st = new_fmt ? RunNewRules(g, pkgs, v, profile) : RunOldRules(g, origins, base, kernel_smu, v, profile);
  // The caller's outputs have not been written yet, so a message from a check that then failed has
  // no other owner and is freed here.
  if (!st.ok()) {
    free(v.message);
    return st;
  }
  *compatible = v.flag;
  if (v.message != nullptr) {
    *message = v.message;
  } else {
    // What a callee had to say, when no rule spoke.
    *message = g.err;
    // The caller owns the text now; without this the destructor would free it as well. It may be
    // null, which leaves the caller with a verdict and no message.
    g.err = nullptr;
  }
  return Status::OK();
}

// Without an image the check runs against the installed system. With one, its metadata is first
// written to a work directory, and the path of that file is passed on along with the image. The
// directory lasts until this function returns, so the file stays readable during the whole check.
Status IsoLayer(const char *iso, uint32_t n, char **pkgs, char **origins, uint8_t *compatible, char **message,
                inst_sw_profile_sdr_ext *profile) {
  if (iso == nullptr) {
    const Status st =
        Status::Code(instcomm_pkg_compat_check(nullptr, n, pkgs, origins, compatible, message, profile, nullptr));
    if (!st.ok()) RULES_LOG("s", "%s: failed to do pkg compat check\n", kIsoFn);
    return st;
  }
  // The image's metadata goes to a folder of this call's own.
  WorkDir dir([](const std::string &path, int err) {
    RULES_LOG("ssds", "ERROR: %s unable to remove file %s: %d(%s). Ignore the failure\n", kIsoFn, path.c_str(), err,
              strerror(err));
  });
  if (dir.Make("/install/tmp/compat.XXXXXX") != 0) {
    // Taken before logging, which may change errno; the same value goes into the log and the
    // returned status.
    const int err = errno;
    RULES_LOG("ssds", "%s: mkdtemp %s (errno=%d: %s)\n", kIsoFn, "/install/tmp/compat.XXXXXX", err, strerror(err));
    return Status::Errno(err);
  }
  Status st = Status::Code(instcomm_get_iso_info_file(iso, dir.path().c_str()));
  if (!st.ok()) {
    RULES_LOG("ss", "%s: instcomm_get_iso_info_file() failed to extract iso info file from iso %s\n", kIsoFn, iso);
    return st;
  }
  const std::string info_file = dir.File("iso_info.txt");
  // The image path goes along with the info file because in the new format Core reads the image's
  // packages through it.
  st = Status::Code(instcomm_pkg_compat_check(info_file.c_str(), n, pkgs, origins, compatible, message, profile, iso));
  if (!st.ok()) RULES_LOG("s", "%s: failed to do pkg compat check\n", kIsoFn);
  return st;
}

// Unpacks the bundles into a work directory, has IsoLayer check the resulting packages and then
// frees the lists. The directory object is declared before the extraction and lasts until the
// return, so the unpacked files outlive the check that reads them.
Status BundleLayer(const char *iso, uint32_t count, char **bundles, uint8_t *compatible, char **message,
                   uint32_t card_type, inst_sw_profile_sdr_ext *profile) {
  // The loop does not stop at the first missing bundle, so the log names all of them before the
  // call is refused. Nothing has been created by then.
  bool missing = false;
  for (uint32_t i = 0; i < count; ++i) {
    if (bundles[i] == nullptr || access(bundles[i], F_OK) != 0) {
      RULES_LOG("ss", "%s: Error! file %s doesn't exist\n", kBundlesFn, OrNull(bundles[i]));
      missing = true;
    }
  }
  if (missing) return Status::PlainErrno(EINVAL);
  WorkDir dir([](const std::string &path, int err) {
    RULES_LOG("sssds", "%s: failed to delete temp directory %s (cmd=%s): errno=%d (%s)\n", kBundlesFn, path.c_str(),
              "remove", err, strerror(err));
  });
  const std::string templ = inst::bundle::BundleDirTemplate();
  if (dir.Make(templ) != 0) {
    const int err = errno;
    RULES_LOG("ssds", "%s: mkdtemp %s (errno=%d: %s)\n", kBundlesFn, templ.c_str(), err, strerror(err));
    return Status::Errno(err);
  }
  uint32_t n = 0;
  char **rpms = nullptr, **carriers = nullptr;
  char *err = nullptr;
  Status st = Status::Code(instcomm_get_rpm_list_from_bundle_list(bundles, count, dir.path().c_str(), &n, &rpms,
                                                                  &carriers, card_type, &err));
  if (!st.ok()) {
    RULES_LOG("sD", "%s: failed to extract RPM packages from bundles, rc=%ld\n", kBundlesFn,
              static_cast<long>(st.code()));
  } else {
    // The carriers serve as the origins of the packages; without such a list each package counts
    // as its own origin.
    st = IsoLayer(iso, n, rpms, carriers != nullptr ? carriers : rpms, compatible, message, profile);
    if (!st.ok()) RULES_LOG("s", "%s: failed to do pkg compat check\n", kBundlesFn);
  }
  // Both lists are freed whether the extraction or the check failed or not, since nothing returned
  // to the caller points into them.
  inst_free_string_list(n, &rpms);
  inst_free_string_list(n, &carriers);
  // A message from the check has precedence over the extraction's text, which is freed in that
  // case. The test reads *message even when the check failed without writing it, so callers should
  // pass in a null pointer there.
  if (err != nullptr && *message == nullptr) {
    *message = err;
  } else {
    free(err);
  }
  return st;
}

}  // namespace
}  // namespace inst::rules

extern "C" {

// Entry for a check of plain packages. A null iso_info_file selects the installed system as the
// other side. Just the two outputs are tested here, because Core checks the package arguments
// itself.
uint64_t instcomm_pkg_compat_check(const char *iso_info_file, uint32_t pkg_count, char **pkgs, char **origins,
                                   uint8_t *compatible, char **message, inst_sw_profile_sdr_ext *profile,
                                   const char *iso) {
  using namespace inst::rules;
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (message == nullptr || compatible == nullptr) {
      RULES_NULL_LOG(kCoreFn);
      return Status::Invalid();
    }
    return Core(iso_info_file, pkg_count, pkgs, origins, compatible, message, profile, iso);
  });
}

uint64_t instcomm_pkg_compat_check_iso(const char *iso, uint32_t pkg_count, char **pkgs, char **origins,
                                       uint8_t *compatible, char **message, inst_sw_profile_sdr_ext *profile) {
  using namespace inst::rules;
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    // The origins must be given here even when there are no packages, while iso may be null and
    // then means a check against the installed system.
    if (origins == nullptr || compatible == nullptr || message == nullptr) {
      RULES_NULL_LOG(kIsoFn);
      return Status::Invalid();
    }
    return IsoLayer(iso, pkg_count, pkgs, origins, compatible, message, profile);
  });
}

uint64_t instcomm_pkg_compat_check_with_bundles(const char *iso, uint32_t bundle_count, char **bundles,
                                                uint8_t *compatible, char **message, uint32_t card_type,
                                                inst_sw_profile_sdr_ext *profile) {
  using namespace inst::rules;
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (compatible == nullptr || message == nullptr) {
      RULES_NULL_LOG(kBundlesFn);
      return Status::Invalid();
    }
    // No bundles means nothing to check: the answer is compatible, message is left as it was, and
    // iso is not looked at.
    if (bundle_count == 0 || bundles == nullptr) {
      *compatible = 1;
      return Status::OK();
    }
    return BundleLayer(iso, bundle_count, bundles, compatible, message, card_type, profile);
  });
}

}  // extern "C"
