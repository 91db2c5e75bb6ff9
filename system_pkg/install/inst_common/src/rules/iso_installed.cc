// The packages an ISO image will install, listed like the installed packages:
// the image is mounted on a private directory for the call, its RPM files are
// queried (outputs read through pipes, never through fixed files) and the
// mount and directory are gone before the return.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "base/file_ops.h"
#include "base/scoped_mount.h"
#include "base/work_dir.h"
#include "base/words.h"
#include "image/image_internal.h"
#include "rpmcmd/rpm_args.h"
#include "runner/rpm_policy.h"
#include "rpmcmd/rpm_query.h"
#include "rules/rules_internal.h"

using inst::Status;

namespace inst::rules {
namespace {

constexpr const char kFn[] = "instcomm_get_installed_rpms_from_iso";
constexpr const char kWrapper[] = "/opt/vexil/tessarin/bin/rpm_query_wrapper";
// The seven fields come out in this order, one package a line, and ParsePackages picks them by
// position, so a change here must be made there too. The doubled backslash leaves a backslash and
// an n in the argument for the query to turn into the line end.
constexpr const char kQueryFormat[] =
    "%{NAME} %{VERSION} %{NAME}-%{VERSION}-%{RELEASE} %{RELEASE} %{BUILDTIME} %{PACKAGETYPE} %{PACKAGEPRESENCE}\\n";

// Splits at each newline and keeps empty lines, but a closing newline adds none: "a\n\nb\n" gives
// "a", "" and "b". Empty text gives no lines, which both parsers treat as an error.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// An rpm query of package files through the runner; its standard output.
Status QueryFiles(const std::string &program, const std::vector<std::string> &words,
                  const std::vector<std::string> &files, std::string &out) {
  // The words are built first and the file names added after them; if the arguments are refused,
  // nothing is run.
  const inst::rpm::RpmCommandArgs args(inst::rpm::RpmQueryArgv("-qp", words, {}, program), files);
  if (!args.ok()) return Status::Failed();
  inst::runner::RpmJob job;
  job.argv = args.words();
  job.sync_after = false;
  inst::runner::RpmOutput output;
  job.out = &output;
  const uint64_t st = inst::runner::RpmRun(job);
  out = std::move(output.text);
  // A zero status is not enough: output not marked as ended counts as a failure, so a parser is
  // not given a list that may be cut short.
  if (st == 0 && !output.ended) return Status::Failed();
  return Status::Code(st);
}

// Owns the package array until FromIso hands it over. The count must match the allocated entries,
// because the destructor passes it on to release their texts before the array itself.
struct ListFree {
  installed_rpm_entry *list = nullptr;
  uint32_t count = 0;
  ~ListFree() {
    if (list != nullptr) instcomm_rpm_pkg_list_delete(&list, count);
    free(list);
  }
};

// The same ownership for the provides: setting list to null is how FromIso gives the array away.
struct ProvidesFree {
  provide_info *list = nullptr;
  uint32_t count = 0;
  ~ProvidesFree() { FreeProvides(list, count); }
};

Status ParsePackages(const std::string &out, ListFree &made) {
  const std::vector<std::string> lines = Lines(out);
  if (lines.empty()) {
    RULES_LOG("", "ERROR: failed to get rpms list from  the system\n");
    return Status::PlainErrno(EINVAL);
  }
  // Zero-filled, so entries not yet reached hold null texts when a bad line ends the parse early
  // and the destructor of made cleans up.
  made.list = static_cast<installed_rpm_entry *>(calloc(lines.size(), sizeof(installed_rpm_entry)));
  if (made.list == nullptr) {
    RULES_LOG("", "Error! Can't allocate package_list");
    return Status::NoMemory();
  }
  // Set before the loop so that an error halfway still releases the texts already copied.
  made.count = static_cast<uint32_t>(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::string> w = inst::SplitWords(lines[i]);
    char *end = nullptr;
    errno = 0;
    // The build time is converted only when all seven words are there; otherwise end stays null
    // and the test below fails. "1700000000" passes, "17x" leaves end on the x, and a number too
    // large for long long sets errno, which is why it is cleared first.
    const long long built = w.size() == 7 ? strtoll(w[4].c_str(), &end, 10) : 0;
    // Each field within the width the record allows.
    const bool ok = w.size() == 7 && w[0].size() <= 499 && w[1].size() <= 129 && w[2].size() <= 623 &&
                    w[3].size() <= 63 && w[5].size() <= 63 && w[6].size() <= 63 && end != nullptr && *end == '\0' &&
                    errno == 0;
    // One malformed line, even an empty one, fails the whole list: the caller gets all packages or
    // none.
    if (!ok) {
      RULES_LOG("s", "Failed to read %s\n", lines[i].c_str());
      return Status::PlainErrno(EINVAL);
    }
    installed_rpm_entry &e = made.list[i];
    e.pkg_name = Dup(w[0]);
    e.pkg_ver = Dup(w[1]);
    // Despite its name, this field receives the name-version-release text, the third word of the
    // query.
    e.install_path = Dup(w[2]);
    e.release = Dup(w[3]);
    e.buildtime = built;
    e.valid = 1;
    e.is_pi_pkg = 0;
    // The seventh word, the package presence, helps decide optional, and the sixth, the package
    // type, helps decide SMU.
    e.is_optional_pkg = is_optional_pkg(nullptr, w[0].c_str(), w[6].c_str());
    e.is_smu_pkg = is_smu_pkg(w[0].c_str(), w[5].c_str());
  }
  return Status::OK();
}

Status ParseProvides(const std::string &out, ProvidesFree &made) {
  const std::vector<std::string> lines = Lines(out);
  if (lines.empty()) {
    RULES_LOG("", "ERROR: failed to get rpms provides list from  the system\n");
    return Status::PlainErrno(EINVAL);
  }
  made.list = static_cast<provide_info *>(calloc(lines.size(), sizeof(provide_info)));
  if (made.list == nullptr) {
    RULES_LOG("", "Failed to create provides info: no enough memory space\n");
    return Status::PlainErrno(ENOMEM);
  }
  made.count = static_cast<uint32_t>(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::string> w = inst::SplitWords(lines[i]);
    // No line is refused here: missing words become empty texts, not nulls. "libx = 1.2-3" fills
    // all three fields, while a bare "/bin/sh" leaves the operator and version empty. The operator
    // is cut to two characters.
    provide_info &p = made.list[i];
    p.name = Dup(w.size() > 0 ? w[0] : "");
    p.relop = Dup(w.size() > 1 ? std::string(w[1]).substr(0, 2) : "");
    p.version = Dup(w.size() > 2 ? w[2] : "");
  }
  return Status::OK();
}

Status FromIso(const iso_info *image, const char *iso, installed_rpm_entry **list, uint32_t *count,
               provide_info **provides, uint32_t *provides_count) {
  const std::string templ = inst::image::TempTemplate("iso");
  WorkDir dir;
  if (dir.Make(templ) != 0) {
    // Saved at once, since the logging below may change errno.
    const int err = errno;
    RULES_LOG("s", "Failure mkdtemp %s\n", templ.c_str());
    return Status::Code(static_cast<uint64_t>(err));
  }
  const std::string mount_dir = dir.path();
  ScopedMount mount;
  Status st = inst::image::MountWithRetry(iso, mount_dir, 1, [&](Status) {
    RULES_LOG("ss", "Failed to mount ISO file %s on %s\n", iso, mount_dir.c_str());
  });
  // The way out of every path once the directory exists. The unmount comes first because a
  // directory in use as a mount point cannot be removed, and the path is copied for the log before
  // Remove. A failed removal is only logged; the status given in is returned unchanged.
  auto finish = [&](Status rc) {
    (void)mount.Unmount();
    const std::string path = dir.path();
    if (dir.Remove() != 0) {
      RULES_LOG("sss", "%s: Error removing %s dir (%s), ignoring...\n", kFn, path.c_str(), strerror(errno));
    } else {
      RULES_LOG("ss", "%s: Deleted %s dir \n", kFn, path.c_str());
    }
    return rc;
  };
  if (!st.ok()) return finish(st);
  // The guard takes charge of the mount only after it succeeded.
  mount.Hold(mount_dir);
  const std::string rpm_dir = mount_dir + "/" + inst::image::RpmDirOf(image->type);
  // Two lists: the wrapper is given everything in the directory, the provides query only the names
  // ending in .rpm.
  std::vector<std::string> files, rpms;
  (void)inst::Glob(rpm_dir + "/*", files);
  (void)inst::Glob(rpm_dir + "/*.rpm", rpms);
  std::string out;
  st = QueryFiles(kWrapper, {"--qf", kQueryFormat}, files, out);
  if (!st.ok()) {
    RULES_LOG("s", "Failed to execute %s\n", (std::string(kWrapper) + " -qp --qf ... " + rpm_dir + "/*").c_str());
    return finish(st);
  }
  ListFree made;
  if (!(st = ParsePackages(out, made)).ok()) return finish(st);
  ProvidesFree provided;
  // The provides are optional: a null pointer skips the second query. Reusing out is fine, as the
  // package records hold their own copies.
  if (provides != nullptr) {
    if (!(st = QueryFiles("rpm", {"--provides"}, rpms, out)).ok()) {
      RULES_LOG("", "Failed to get provides info");
      return finish(st);
    }
    if (!(st = ParseProvides(out, provided)).ok()) return finish(st);
  }
  (void)finish(Status::OK());
  *list = made.list;
  *count = made.count;
  // The caller owns the array from here on; without this the destructor of made would free it on
  // return.
  made.list = nullptr;
  if (provides != nullptr) {
    *provides = provided.list;
    if (provides_count != nullptr) *provides_count = provided.count;
    provided.list = nullptr;
  }
  return Status::OK();
}

}  // namespace
}  // namespace inst::rules

extern "C" uint64_t instcomm_get_installed_rpms_from_iso(const iso_info *image, const char *iso,
                                                         installed_rpm_entry **list, uint32_t *count,
                                                         provide_info **provides, uint32_t *provides_count) {
  using namespace inst::rules;
  RULES_LOG("s", "Entering function %s ", kFn);
  bool ran = false;  // the outputs are cleared only once the arguments passed
  const uint64_t st = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    // provides may be null when the caller does not want them, but if it is given its count must
    // be too.
    if (list == nullptr || count == nullptr || image == nullptr || iso == nullptr ||
        (provides != nullptr && provides_count == nullptr)) {
      RULES_NULL_LOG(kFn);
      return Status::Invalid();
    }
    ran = true;
    return FromIso(image, iso, list, count, provides, provides_count);
  });
  // A failure past the argument check leaves an empty package list. Refused arguments leave the
  // outputs untouched, since any of the pointers may be null. The provides outputs are written
  // only on success.
  if (st != 0 && ran) {
    *count = 0;
    *list = nullptr;
  }
  return st;
}
