// A domain's RPMs out of a prepared golden ISO into a target directory.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "base/c_boundary.h"
#include "image/image_internal.h"
#include "image/image_member.h"
#include "image/image_testing.h"
#include "inst_strlist.h"
#include "instcomm_fileutil.h"
#include "instcomm_runner.h"
#include "rpmcmd/rpm_args.h"
#include "base/shell_quote.h"

namespace inst::image {
namespace {

using runner::ShellQuotePath;

// DowngradeHandling runs this script with a subcommand and a quoted package path, and reads the
// answer from its output.
constexpr const char kScript[] = "/opt/vexil/tessarin/bin/install-functions.py";
constexpr const char kKeptDir[] = "/install/instdb/local/";
// A function-local static is built on first use, and the returned reference lets SetSdrRoots
// replace it. The value must end in a slash, since the link path appends the key directly.
std::string &SdrRoot() {
  static std::string root = "/install_repo/gl/instdb/sdr/";
  return root;
}
std::string &YkvRepo() {
  static std::string repo = "/install_repo/gl/ykv/";
  return repo;
}

// A word that may become part of a file name: no separator, no way up, no
// option.
bool PlainWord(std::string_view w) {
  // The empty test comes first because w[0] is read right after it. "x86_64" passes; "../escape"
  // gets past this line and is refused in the loop for its slash.
  if (w.empty() || w[0] == '-' || w == "." || w == "..") return false;
  for (char c : w) {
    if (!(isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '+' || c == '~' || c == '^' ||
          c == '-'))
      return false;
  }
  return true;
}

// Copies the regular files of dir whose names hold ".<arch>." into tmp. An
// architecture without packages copies nothing and is no failure.
bool CopyArch(const std::string &dir, const std::string &arch, const std::string &tmp) {
  const UniqueDir d(opendir(dir.c_str()));
  if (!d) return false;
  // For x86_64 the pattern is "*.x86_64.*", which "gpa-1.0-1.x86_64.rpm" matches. The caller has
  // put arch through PlainWord, so it brings no wildcard of its own. FNM_PERIOD leaves out names
  // that begin with a dot.
  const std::string pattern = "*." + arch + ".*";
  while (const dirent *e = readdir(d.get())) {
    if (fnmatch(pattern.c_str(), e->d_name, FNM_PERIOD) != 0) continue;
    const std::string src = dir + "/" + e->d_name;
    struct stat sb;
    // lstat looks at the entry itself, so a link to a regular file is passed over and not copied.
    // An entry that vanished is skipped too, while a copy that fails ends the whole run.
    if (lstat(src.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
    if (CopyFile(src, tmp + "/" + e->d_name, O_NOFOLLOW) != 0) return false;
  }
  return true;
}

// Strips ".rpm" from the staged names, so "gpa-1.0-1.x86_64.rpm" becomes "gpa-1.0-1.x86_64". The
// names are gathered and the directory closed before the first rename, because readdir may skip or
// repeat entries that change during the walk. A file called just ".rpm" stays, as nothing would
// remain of its name.
bool DropRpmExtension(const std::string &tmp) {
  std::vector<std::string> names;
  {
    const UniqueDir d(opendir(tmp.c_str()));
    if (!d) return false;
    while (const dirent *e = readdir(d.get())) {
      const std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".rpm") == 0) names.push_back(n);
    }
  }
  for (const std::string &n : names) {
    if (rename((tmp + "/" + n).c_str(), (tmp + "/" + n.substr(0, n.size() - 4)).c_str()) != 0) return false;
  }
  return true;
}

// Owns a string list from the C side and frees it on every return path. Whoever passes the list on
// must clear both fields, or the strings are freed under the new owner.
struct NameList {
  uint32_t count = 0;
  char **names = nullptr;
  ~NameList() { inst_free_string_list(count, &names); }
};

// Keeps the image YAML under the sample package's release when the packages
// lack the custom tags. 0, or the status that ends the operation.
Status DowngradeHandling(const std::string &giso_dir, const std::string &sample) {
  char out[256] = "";
  // The script hands the file to rpm.
  const rpm::RpmFileArg arg(sample);
  const std::string q = ShellQuotePath(arg.arg());
  // A probe that cannot run counts as nothing to do: the operation goes on without keeping the
  // YAML.
  if (inst_runcmd_outbuff(out, sizeof out, "%s check_rpm_supports_custom_tags %s", kScript, q.c_str()) != 0)
    return Status::OK();
  if (strcmp(out, "1") == 0) {
    IMG_LOG("", "INFO: Custom tags are supported, downgrade handling not needed\n");
    return Status::OK();
  }
  // Two kinds of failure meet here: the run may fail with a status of its own, which is passed on,
  // or succeed and print "failed", which becomes Failed().
  const Status st = Status::Code(inst_runcmd_outbuff(out, sizeof out, "%s get_rpm_release %s", kScript, q.c_str()));
  if (!st.ok() || strcmp(out, "failed") == 0) {
    IMG_LOG("", "ERROR: processing rpm5 rpms\n");
    return !st.ok() ? st : Status::Failed();
  }
  if (strcmp(out, "rpm4") == 0) return Status::OK();
  IMG_LOG("s", "DEBUG: rpm_version_formatted : %s\n", out);
  // The printed release becomes the end of a file name: "1" gives "okmykv_image_mdata.yml_r1". A
  // slash in it would lead to another directory.
  if (!PlainWord(out)) {
    IMG_LOG("s", "ERROR: release %s cannot name a file; refused\n", out);
    return Status::Failed();
  }
  const std::string yml = giso_dir + "/okmykv_image_mdata.yml";
  const std::string kept = std::string(kKeptDir) + "okmykv_image_mdata.yml_r" + out;
  // The first copy for a release wins. Later runs neither overwrite it nor call cp_all_tes again.
  if (Exists(kept)) {
    IMG_LOG("s", "INFO: %s already exists\n", kept.c_str());
    return Status::OK();
  }
  if (const int rc = CopyFile(yml, kept); rc != 0) {
    IMG_LOG("ssD", "Error: copy of yml file %s to %s failed rc=%ld\n", yml.c_str(), kept.c_str(),
            static_cast<long>(rc));
    return Status::Errno(rc);
  }
  (void)inst_runcmd_outbuff(nullptr, 0, "%scp_all_tes %s %s", INSTCOMM_INSTALL_FUNCTIONS_SOURCE,
                            ShellQuotePath(yml).c_str(), ShellQuotePath(kept).c_str());
  return Status::OK();
}

// Stages the wanted packages in a temporary directory, strips their extension, lists them, keeps
// the YAML if needed, and only then copies to target_dir and links. A failure before the copy loop
// therefore leaves target_dir untouched.
Status ProcessGisoRpms(const char *giso_dir, const char *sdr_key, int vm_type, const char *target_dir,
                       char ***names_out, uint32_t *count_out, char **archs, int arch_count) {
  static const char fn[] = "instcomm_process_giso_rpms";
  if (sdr_key != nullptr && !PlainWord(sdr_key)) {
    IMG_LOG("s", "ERROR: sdr_key %s cannot name a directory; refused\n", sdr_key);
    return Status::Invalid();
  }
  (void)instcomm_create_dir("/install/");
  (void)instcomm_create_dir("/install/tmp/");
  // Declared ahead of the steps that can fail, so each later return also disposes of the staging
  // directory.
  WorkDir tmp(ReportLeftDir);
  if (tmp.Make("/install/tmp/bundle.XXXXXX") != 0) {
    IMG_LOG("s", "ERROR: mkdtemp failed(%s)\n", strerror(errno));
    return Status::Failed();
  }
  const char *sub = vm_type == 1   ? "host_rpms/"
                    : vm_type == 2 ? "tessarin_rpms/"
                    : vm_type == 3 ? "ykv_rpms/"
                                   : nullptr;
  if (sub == nullptr) {
    IMG_LOG("", "ERROR: unsupported vm_type\n");
    return Status::Failed();
  }
  const std::string rpm_dir = std::string(giso_dir) + "/" + sub;
  const char *domain = inst_ldpath_domain_name(static_cast<uint32_t>(vm_type));
  IMG_LOG("s", "Looking at %s for RPMS\n", rpm_dir.c_str());
  NameList list;
  // Moves the list to the caller only if both output pointers are given; otherwise NameList still
  // owns and frees it. Error returns before the final call leave the caller's outputs as they
  // were.
  auto hand_out = [&] {
    if (names_out != nullptr && count_out != nullptr) {
      *names_out = list.names;
      *count_out = list.count;
      list.names = nullptr;
      list.count = 0;
    }
  };
  // An image without packages for this domain is a success: the caller gets a null list and a
  // count of 0.
  if (access(rpm_dir.c_str(), F_OK) != 0) {
    IMG_LOG("s", "WARNING: No %s RPM directory exist\n", rpm_dir.c_str());
    hand_out();
    return Status::OK();
  }
  // A link there would list files of this machine as the image's packages.
  if (RealMember(giso_dir, sub, MemberKind::kFolder) != 0) {
    IMG_LOG("s", "ERROR: %s is not a folder of the GISO; refused\n", rpm_dir.c_str());
    return Status::Failed();
  }
  IMG_LOG("s", "INFO: %s rpm dir found within GISO\n", domain);
  for (int i = 0; i < arch_count; ++i) {
    // Null or unusable architecture names are skipped without failing the call.
    if (archs == nullptr || archs[i] == nullptr || !PlainWord(archs[i])) continue;
    if (!CopyArch(rpm_dir, archs[i], tmp.path())) {
      IMG_LOG("s", "ERROR: failed to copy %s rpms to temp dir\n", domain);
      return Status::Failed();
    }
  }
  if (!DropRpmExtension(tmp.path())) {
    IMG_LOG("s", "ERROR: failed to rename rpms in target dir %s\n", tmp.path().c_str());
    return Status::Failed();
  }
  // Listing must follow the renaming, since these names are handed out and used for the links
  // without ".rpm".
  if (const int e = instcomm_orcdir(tmp.path().c_str(), &list.count, &list.names); e != 0) {
    IMG_LOG("s", "ERROR: failed to get rpm list from %s\n", tmp.path().c_str());
    return Status::PlainErrno(e);
  }
  // The first listed package speaks for all of them when the custom tags are probed.
  if (list.count > 0) {
    if (const Status st = DowngradeHandling(giso_dir, tmp.path() + "/" + list.names[0]); !st.ok()) return st;
  }
  std::vector<std::string> staged;
  int rc = Glob(tmp.File("*"), staged);
  for (size_t i = 0; rc == 0 && i < staged.size(); ++i) rc = CopyFile(staged[i], target_dir);
  if (rc == 0 && staged.empty()) rc = ENOENT;  // as cp with nothing to copy
  if (rc != 0) {
    IMG_LOG("s", "ERROR: failed to copy %s rpms to target dir\n", domain);
    return Status::Errno(rc);
  }
  IMG_LOG("", "INFO: list of rpms\n");
  for (uint32_t i = 0; i < list.count; ++i) IMG_LOG("ds", "\t%d:%s\n", static_cast<int>(i + 1), list.names[i]);
  Status st;
  if (sdr_key != nullptr) {
    IMG_LOG("s", "INFO: sdr_key is %s. creating symlinks for it.\n", sdr_key);
    // With key "sdr1" the link "<sdr root>sdr1/pkg/<name>" points to "<ykv root><name>". The first
    // failure stops the loop; links already made stay, and the list is handed out along with the
    // error status.
    for (uint32_t i = 0; i < list.count; ++i) {
      const std::string link = SdrRoot() + sdr_key + "/pkg/" + list.names[i];
      const std::string target = YkvRepo() + list.names[i];
      if (!(st = Status::Code(inst_symlink(target.c_str(), link.c_str()))).ok()) {
        IMG_LOG("sssD", "%s: Error! symbolic link %s --> %s creation failed rc=%ld\n", fn, link.c_str(), target.c_str(),
                static_cast<long>(st.code()));
        break;
      }
    }
  }
  hand_out();
  return st;
}

}  // namespace

// Changes both roots for the whole process until the next call. Each path needs its trailing
// slash.
void testing::SetSdrRoots(const std::string &sdr_root, const std::string &ykv_repo) {
  SdrRoot() = sdr_root;
  YkvRepo() = ykv_repo;
}

}  // namespace inst::image

extern "C" uint64_t instcomm_process_giso_rpms(const char *giso_dir, const char *sdr_key, int vm_type,
                                               const char *target_dir, char ***names, uint32_t *count, char **archs,
                                               int arch_count) {
  using namespace inst::image;
  using inst::Status;
  // The guard turns C++ exceptions into a status, as none may reach a C caller.
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    // Checked before any std::string is built from these pointers. The key, both outputs and archs
    // may be null.
    if (giso_dir == nullptr || target_dir == nullptr) {
      IMG_NULL_PTR_LOG("instcomm_process_giso_rpms");
      return Status::Invalid();
    }
    return ProcessGisoRpms(giso_dir, sdr_key, vm_type, target_dir, names, count, archs, arch_count);
  });
}
