// The package files of a repository folder: each classified by "file -b" (a
// file with an RPM lead always as an RPM), RPMs checked with "rpm -K", bundles
// unpacked and their RPMs' MD5 compared with the bundle's information,
// service-pack RPMs checked service pack by service pack. File names come from
// outside: they reach commands only as arguments.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "base/regular_file.h"
#include "base/unique_fd.h"
#include "base/work_dir.h"
#include "inst_strlist.h"
#include "instcomm_bundle.h"
#include "instcomm_rpm.h"
#include "instcomm_verify.h"
#include "runner/argv_runner.h"
#include "rpmcmd/rpm_args.h"
#include "runner/rpm_policy.h"
#include "rpmcmd/known_archs.h"
#include "rpm/rpm_shared.h"
#include "verify/verify_report.h"

namespace inst::verify {
namespace {

constexpr const char kRepoFn[] = "instcomm_do_repo_verify";
// Put before a function call in a "bash -c" script. Only constant text is joined to it; file names
// follow as positional parameters.
constexpr const char kFunctions[] = "source /opt/vexil/tessarin/bin/install-functions.sh; ";

// Without a newline find gives npos, and substr then returns the whole text.
std::string FirstLine(const std::string &text) { return text.substr(0, text.find('\n')); }

// The first line of "file -b" of path; false when file could not run.
bool FileType(const std::string &path, std::string &line) {
  // The "--" ends the options, so a path is never read as one.
  const inst::runner::ArgvRun run = inst::runner::RunArgv({"file", "-b", "--", path}, std::nullopt, false);
  if (run.status != 0) return false;
  line = FirstLine(run.out);
  return true;
}

enum class Kind { kImage, kBundle, kText, kRpm, kRamdisk, kGzip, kLink, kUnknown };

// The first matching row wins, so the order of rows decides when a line holds several of the
// texts: "ISO 9660 CD-ROM filesystem data" gives kImage, and a line with both "text" and "RPM"
// gives kText.
Kind KindOf(const std::string &line) {
  struct Row {
    const char *text;
    Kind kind;
  } rows[] = {{"CD-ROM", Kind::kImage},      {"tar archive", Kind::kBundle},    {"text", Kind::kText},
              {"RPM", Kind::kRpm},           {"Linux+Ramdisk", Kind::kRamdisk}, {"gzip compressed data", Kind::kGzip},
              {"symbolic link", Kind::kLink}};
  for (const Row &r : rows) {
    if (line.find(r.text) != std::string::npos) return r.kind;
  }
  return Kind::kUnknown;
}

// One verification of one folder. An object serves a single Run, since clean_ and sp_rpms_ are not
// reset between runs.
class RepoCheck {
 public:
  RepoCheck(std::string dir, bool shared) : dir_(std::move(dir)), shared_(shared) {}
  // Closes the own report when an exception leaves Run early. Run sets own_ to null after its own
  // fclose, so the file is not closed twice.
  ~RepoCheck() {
    if (own_ != nullptr) fclose(own_);
  }
  RepoCheck(const RepoCheck &) = delete;
  RepoCheck &operator=(const RepoCheck &) = delete;

  // Walk has to come before CheckServicePacks because it fills sp_rpms_. If the folder cannot be
  // opened, the report ends without a verdict or END line.
  Status Run() {
    OpenReport();
    Write("REPOSITORY VERIFICATION START\n");
    CheckSpSmus();
    Status result = Walk();
    if (result.ok()) CheckServicePacks();
    if (result.ok()) {
      Write(clean_ ? "No inconsistencies found\n" : "Above inconsistencies found\n");
      Write("REPOSITORY VERIFICATION END\n");
    }
    if (own_ != nullptr) {
      fclose(own_);
      own_ = nullptr;
    }
    // With a shared report the findings do not change the status; the caller learns of them
    // through the anomaly flag that Finding raises.
    if (!shared_ && !clean_) result = Status::Error(INSTCOMM_E_REPO_INCONSISTENT);
    return result;
  }

 private:
  // report_ may stay null, when a shared run is not in verify mode or the own report could not be
  // made. The checks still run then, and Write drops their lines.
  void OpenReport() {
    if (shared_) {
      if (VerifyMode()) report_ = gl_verify.report;
      return;
    }
    own_ = CreateOwnReport();
    report_ = own_;
  }
  // The text goes out through fputs and not as a format, so a '%' in a file name is printed as it
  // stands. The flush after each piece keeps the report current while long checks run.
  void Write(const std::string &text) {
    if (report_ == nullptr) return;
    (void)fputs(text.c_str(), report_);
    (void)fflush(report_);
  }
  // clean_ drives this run's verdict line and status, while Anomaly records the finding beyond
  // this object. A check that only calls Write leaves the verdict clean.
  void Finding() {
    clean_ = false;
    Anomaly();
  }

  // Asks the install functions about the service packs as a whole, independent of dir_. On failure
  // the first output line names the culprit: "selmo-sp4-x" is a service pack whose SMU list could
  // not be read, "selmo-QMTab12345-1.0" a missing SMU. Only that line is used, so this adds at
  // most one finding.
  void CheckSpSmus() {
    const inst::runner::ArgvRun run =
        inst::runner::RunArgv({"/bin/bash", "-c", std::string(kFunctions) + "verify_sp_rpms"});
    if (run.status == 0) return;
    std::string out = FirstLine(run.out.substr(0, 255));
    if (instcomm_is_sp(out.c_str()) != 0) {
      INST_TRACE("s", "SPERROR: Failed to get SMU list from SP %s in tftpboot\n", out.c_str());
      Write(Format("Failed to get SMU list for SP %s\n", out.c_str()));
    } else {
      INST_TRACE("s", "SPERROR: SMU %s is missing from the repository\n", out.c_str());
      Write(Format("SMU %s is missing from the repository\n", out.c_str()));
    }
    Finding();
  }

  Status Walk() {
    DIR *d = opendir(dir_.c_str());
    if (d == nullptr) {
      INST_TRACE("ss", "in %s , could not open repository %s\n", kRepoFn, dir_.c_str());
      return Status::Error(INSTCOMM_E_REPO_OPEN);
    }
    // The names are collected and the folder closed before any check starts, so no directory
    // stream stays open while commands run.
    std::vector<std::string> names;
    while (const dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    closedir(d);
    // readdir gives no fixed order; sorting makes the report the same for the same content, and
    // also sets the order of the service packs later.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) CheckEntry(name);
    return Status::OK();
  }

  void CheckEntry(const std::string &name) {
    const std::string path = dir_ + "/" + name;
    // A file with the RPM lead is checked as a package whatever "file" makes of
    // the rest: a damaged package whose bytes also look like an image would
    // otherwise never reach "rpm -K".
    Kind kind = Kind::kRpm;
    if (!HasRpmLead(path)) {
      std::string line;
      if (!FileType(path, line)) {
        INST_TRACE("s", "cannot execute %s \n", ("file -b " + path).c_str());
        return;
      }
      kind = KindOf(line);
    }
    // A link counts as an image if its target is one, and as unknown otherwise. Just one level is
    // followed here: a target that is itself a link does not classify as an image.
    if (kind == Kind::kLink) {
      kind = Kind::kUnknown;
      char buf[4096];
      // readlink adds no terminating zero, so the target is built from the returned length.
      const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
      std::string target;
      if (n >= 0) {
        target.assign(buf, static_cast<size_t>(n));
        INST_TRACE("s", "Symlink to %s\n", target.c_str());
      } else {
        INST_TRACE("sds", "Error, could not read the link %s, rc=%d (%s)\n", path.c_str(), -1, strerror(errno));
      }
      // A relative target is relative to the link's folder, not to the process's working folder:
      // "image.iso" in /tmp/repo becomes "/tmp/repo/image.iso".
      if (!target.empty() && target[0] != '/') target = dir_ + "/" + target;
      std::string target_line;
      if (!target.empty() && FileType(target, target_line) && KindOf(target_line) == Kind::kImage) kind = Kind::kImage;
    }
    switch (kind) {
      case Kind::kImage:
      case Kind::kText:
      case Kind::kRamdisk:
      case Kind::kGzip:
      case Kind::kLink:
        return;
      case Kind::kUnknown:
        // A service-pack name is accepted although its type is unknown. Other unknown files get a
        // report line but no Finding, so alone they leave the verdict clean.
        if (instcomm_is_sp(name.c_str()) != 0) return;
        INST_TRACE("", "unknown package type\n");
        Write(
            Format("%s: file type can only be one of following 1.tar  2.iso 3.text . \nfile type for above file is "
                   "unknown\n",
                   name.c_str()));
        INST_TRACE("s", "output of file -b for the file whose type is set to default is %s", name.c_str());
        return;
      case Kind::kRpm:
        CheckRpm(name, path);
        return;
      case Kind::kBundle:
        CheckBundle(name, path);
        return;
    }
  }

  // An RPM that belongs to a service pack is only queued here and gets its result in
  // CheckServicePacks; the others are checked and reported at once under their own name.
  void CheckRpm(const std::string &name, const std::string &path) {
    // "bash" fills $0, so name arrives as "$1". The shell does not parse it as script text:
    // "$(touch pwned).rpm" stays a plain name.
    const inst::runner::ArgvRun sp = inst::runner::RunArgv(
        {"/bin/bash", "-c", std::string(kFunctions) + "get_sp_name_if_sp_rpm \"$1\"", "bash", name});
    if (sp.status != 0) {
      // Checked on its own: a failed question never spares a package.
      INST_TRACE("", "SPERROR: Failed to get SP name\n");
    } else if (const std::string sp_name = FirstLine(sp.out); !sp_name.empty()) {
      sp_rpms_.push_back({path, sp_name});
      return;
    }
    std::string out;
    if (RpmCheck(path, out)) {
      Write(Format("%s passed verification\n", name.c_str()));
    } else {
      Write(Format("%s failed verification:\n%s", name.c_str(), out.c_str()));
      Finding();
    }
  }

  // "rpm -K" of one package file, rpm reading its name literally.
  static bool RpmCheck(const std::string &path, std::string &out) {
    inst::rpm::RpmCommandArgs args({"rpm", "-K"}, {path});
    if (!args.ok()) {
      out = "cannot be checked\n";
      return false;
    }
    // The shell only joins stderr to stdout, so that rpm's complaints reach out. "sh" fills $0 and
    // "$@" starts at rpm; exec replaces the shell, so the exit code is rpm's own.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"};
    argv.insert(argv.end(), args.words().begin(), args.words().end());
    inst::runner::RpmOutput o;
    inst::runner::RpmJob job;
    job.argv = argv;
    job.out = &o;
    job.sync_after = false;
    const uint64_t st = inst::runner::RpmRun(job);
    // Limits what one package can add to the report to 1023 bytes.
    out = o.text.substr(0, 1023);
    // All three must hold; a job that could not be run or did not end counts as a failed package.
    return st == 0 && o.ended && o.exit_code == 0;
  }

  // Unpacks the bundle, reads its information, lists the RPMs with their MD5, then matches the
  // two. work is declared first and so destroyed last, after the guards below have released their
  // lists.
  void CheckBundle(const std::string &name, const std::string &path) {
    // The result of mkdir is ignored because the folder usually exists; if it is really missing,
    // Make fails and the bundle becomes a finding.
    WorkDir work;
    (void)mkdir("/install/tmp", 0755);
    if (work.Make("/install/tmp/tmp_extract.XXXXXX") != 0) {
      INST_TRACE("", "cannot create temp directory for extracting tars\n");
      Write(Format(" %s: skipped from verification as it could not be extracted \n", name.c_str()));
      Finding();
      return;
    }
    // The two options keep tar, when run as root, from restoring the owners and exact modes
    // recorded in the archive.
    const inst::runner::ArgvRun tar = inst::runner::RunArgv(
        {"tar", "--no-same-owner", "--no-same-permissions", "-xf", path, "-C", work.path()}, std::nullopt, false);
    if (tar.status != 0) {
      INST_TRACE("s", " could not extract tar file %s\n", name.c_str());
      Write(Format(" %s: skipped from verification as it could not be extracted \n", name.c_str()));
      Finding();
      return;
    }
    bundle_info *info = nullptr;
    char *err = nullptr;
    const std::string info_path = work.File("bundle_info.txt");
    uint64_t st = instcomm_get_bundle_info_from_mdata_file(info_path.c_str(), &info, &err);
    free(err);
    // err is passed to the lister and freed again below; without the reset, a call that leaves it
    // untouched would lead to a double free.
    err = nullptr;
    // Holds the address of info and releases it on each way out of the function, early returns
    // included.
    struct Info {
      bundle_info **p;
      ~Info() { free_bundle_info(p); }
    } own_info{&info};
    if (st != 0 || info == nullptr) {
      // A bundle that cannot be checked is not a clean bundle.
      INST_TRACE("ssD", "%s: failed to get information from bundle meta-data file %s: rc=%ld\n", name.c_str(),
                 info_path.c_str(), static_cast<long>(st));
      Write(Format("%s: skipped from verification as getting bundle_info failed\n", name.c_str()));
      Finding();
      return;
    }
    uint32_t n = 0;
    char **files = nullptr, **md5s = nullptr;
    {
      // The lister changes the working folder; the caller's comes back.
      UniqueFd cwd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      st = instcomm_get_rpm_packages_with_md5(work.path().c_str(), &n, &files, &md5s, &err);
      free(err);
      if (cwd) (void)fchdir(cwd.get());
    }
    // n is copied by value, so this guard must come after the lister has set it; made earlier it
    // would hold 0. The lists are held by address.
    struct Lists {
      uint32_t n;
      char ***a, ***b;
      ~Lists() {
        inst_free_string_list(n, a);
        inst_free_string_list(n, b);
      }
    } own_lists{n, &files, &md5s};
    // For a HOST-ISO bundle a failure to list RPMs is not a finding.
    const bool host_iso = info->package_type != nullptr && strcmp(info->package_type, "HOST-ISO") == 0;
    if (st != 0 && !host_iso) {
      INST_TRACE("sssD", "%s: failed to get RPMs included in bundle %s from directory %s: rc=%ld\n", kRepoFn,
                 name.c_str(), work.path().c_str(), static_cast<long>(st));
      Write(Format("%s: skipped from verification as rpms md5 could not be calculated from it\n", name.c_str()));
      Finding();
      return;
    }
    if (host_iso && report_ != nullptr) {
      Write(Format("%s: skipped from verification as Host SMU has ISO\n", name.c_str()));
      return;
    }
    const std::vector<std::string> archs = inst::rpm::KnownArchs();
    // Each unpacked RPM is looked up by its cut name, so "repo-b-1.0-1.noarch.rpm" matches an
    // entry "repo-b-1.0-1" when noarch is a known architecture. The inner loop does not stop at a
    // match: with duplicate entries each one is compared and reported.
    for (uint32_t i = 0; i < n && files != nullptr; ++i) {
      const char *rpm = files[i] != nullptr ? files[i] : "";
      // A missing digest becomes an empty string, which the comparison below treats as a mismatch.
      const std::string md5 = md5s != nullptr && md5s[i] != nullptr ? md5s[i] : "";
      const std::string bare = inst::rpm::Bare(rpm, archs);
      // Set by a matching name whatever its digest, so a mismatch is not also reported as a
      // missing entry.
      bool counted = false;
      for (uint32_t k = 0; k < info->package_count && info->packages != nullptr; ++k) {
        const bundle_pkg_info &e = info->packages[k];
        if (e.name == nullptr || inst::rpm::Bare(e.name, archs) != bare) continue;
        counted = true;
        // Exact digests: an empty one proves nothing.
        if (!md5.empty() && e.md5 != nullptr && md5 == e.md5) {
          INST_TRACE("ss", "rpm %s in %s has same md5 as mentioned in bundle_info file\n", rpm, name.c_str());
          Write(Format("for %s in %s : current md5 is consistent with md5 in bundle_info file\n", rpm, name.c_str()));
        } else {
          INST_TRACE("ss", "rpm %s in %s has different md5 as mentioned in bundle_info file\n", rpm, name.c_str());
          Write(Format("for %s in %s : md5 is not consistent with md5 in bundle_info\n", rpm, name.c_str()));
          Finding();
        }
      }
      if (!counted) {
        INST_TRACE("s", "%s has no corresponding entry in bundle_info file\n", rpm);
        Write(Format("%s in %s : skipped from verification as it did not have an entry in bundle info\n", rpm,
                     name.c_str()));
        Finding();
      }
    }
  }

  // Gives one result line per service pack, under its name and not the RPMs'. With sp-a and sp-b
  // in selmo-sp2-x and sp-c in selmo-sp3-x, order holds two names and two lines are written.
  void CheckServicePacks() {
    std::vector<std::string> order;
    for (const SpRpm &r : sp_rpms_) {
      if (std::find(order.begin(), order.end(), r.sp) == order.end()) order.push_back(r.sp);
    }
    for (const std::string &sp : order) {
      bool passed = true;
      for (const SpRpm &r : sp_rpms_) {
        if (r.sp != sp) continue;
        std::string out;
        if (!RpmCheck(r.path, out)) {
          Write(Format("%s failed verification:\n%s", sp.c_str(), out.c_str()));
          Finding();
          passed = false;
          // The first bad RPM settles the service pack, so it adds one finding and its remaining
          // RPMs are not checked.
          break;
        }
      }
      if (passed) Write(Format("%s passed verification\n", sp.c_str()));
    }
  }

  struct SpRpm {
    std::string path;
    std::string sp;
  };
  const std::string dir_;
  const bool shared_;
  // own_ is the file this object must close; report_ is where Write prints, either own_ or the
  // shared file, which stays open for its owner.
  FILE *own_ = nullptr;
  FILE *report_ = nullptr;
  bool clean_ = true;
  std::vector<SpRpm> sp_rpms_;
};

}  // namespace
}  // namespace inst::verify

using inst::Status;

// The C entry point. The strings and vectors inside can throw, so the work runs under CallGuarded,
// which gets the statuses to use for that.
extern "C" uint64_t instcomm_do_repo_verify(const char *dir, uint8_t shared_report) {
  return inst::CallGuarded(inst::Status::NoMemory(), inst::Status::Failed(), [&]() -> Status {
    // Must come before RepoCheck is made, since building a std::string from a null pointer is
    // undefined.
    if (dir == nullptr) {
      VERIFY_NULL_LOG(inst::verify::kRepoFn);
      return inst::Status::Invalid();
    }
    // Only the value 1 selects the shared report; 0 or, say, 2 gives an own one.
    inst::verify::RepoCheck check(dir, shared_report == 1);
    return check.Run();
  });
}
