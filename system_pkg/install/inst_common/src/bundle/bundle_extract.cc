// Unpacking tarballs and bundles into a directory. Archives come from outside:
// they are unpacked without their owners and modes, into the named directory
// (the process's working directory is never changed), and a failed unpack is
// told apart as a full disk or a damaged archive from what tar said.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "bundle/bundle_util.h"
#include "base/c_boundary.h"
#include "base/file_ops.h"
#include "inst_errmsg.h"
#include "inst_pkg_fmt.h"
#include "instcomm_bundle.h"
#include "instcomm_rpm.h"
#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "base/regular_file.h"
#include "base/shell_quote.h"

namespace {

using inst::Status;
using inst::runner::ShellQuotePath;

// One fixed log for all unpacks: StartCmdLog empties it, tar's output or a failed copy is
// appended, and DiagnoseFailedUnpack reads it back. Two unpacks at the same time would share it.
constexpr const char kCmdLog[] = "/install/tmp/bundle_cmd_log";
// Used only in the log messages that tell where to make room; the command log lies in this
// directory.
constexpr const char kCheckPath[] = "/install/tmp/";
// Added to the archive's own size when free space is checked; 20971520 bytes are 20 MiB.
constexpr unsigned long long kTarballMargin = 20971520ull;

// Starts the command log afresh with one line naming the time and the
// directory the unpack goes to.
void StartCmdLog(const std::string &dir) {
  // The result is ignored: an existing directory is the normal case, and any other trouble shows
  // when the log is opened.
  mkdir("/install/tmp", 0755);
  // O_TRUNC drops the lines of the previous unpack, which the diagnosis would otherwise match.
  // O_NOFOLLOW makes the open fail if the log's name is a symbolic link.
  inst::UniqueFd fd(open(kCmdLog, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  // A log that cannot be opened does not stop the unpack at this point.
  if (!fd) return;
  char when[64] = "";
  const time_t now = time(nullptr);
  struct tm tm_now;
  // If the local time cannot be had, when stays empty and the line starts with the colon.
  if (localtime_r(&now, &tm_now) != nullptr) strftime(when, sizeof when, "%a %b %e %H:%M:%S %Z %Y", &tm_now);
  const std::string line = std::string(when) + ": current dir " + dir + "\n";
  (void)!write(fd.get(), line.data(), line.size());
}

void AppendCmdLog(const std::string &line) {
  // O_APPEND keeps the opening line written by StartCmdLog in front.
  inst::UniqueFd fd(open(kCmdLog, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd) (void)!write(fd.get(), line.data(), line.size());
}

// What the command log says about a failed unpack: 0x81c for a full disk,
// 0x82c for a damaged archive, else the wait status.
Status DiagnoseFailedUnpack(const char *fn, const std::string &bundle, const std::string &dir, Status wait_status,
                            char **text_err) {
  // Without a log there is nothing to look into, so the caller's status stands.
  if (access(kCmdLog, F_OK) != 0) return wait_status;
  std::string log;
  // At most 16 MiB (16777216 bytes) are asked for. A log that cannot be read leaves the original
  // status as it was.
  if (const int e = inst::ReadRegularFile(kCmdLog, log, 16u << 20); e != 0) {
    BUNDLE_LOG("s", "Failed to open tar error log file %s ", kCmdLog);
    inst_errmsg_add_error(text_err, "Failed to fopen() file %s (%s)\n", kCmdLog, strerror(e));
    return wait_status;
  }
  // StartCmdLog writes a line before the command runs, so an empty log means that even this line
  // did not get onto the disk. It is therefore taken as a full disk.
  if (log.empty()) {
    BUNDLE_LOG("", "Setting the disk space rc\n");
    BUNDLE_LOG("s", " Check the path %s and its parent directories , and remove unnecessary files\n", kCheckPath);
    inst::bundle::LogDiskUsage();
    return Status::Error(INSTCOMM_E_NO_SPACE);
  }
  Status st = wait_status;
  size_t pos = 0;
  // Lines are copied to the log until one of the two known messages turns up; the first match
  // decides the status and ends the search. As tar runs with -v, file names are among these lines.
  while (pos < log.size()) {
    const size_t end = log.find('\n', pos);
    const std::string line = log.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // For "a\nb" pos goes 0, 2, 3 and both lines are seen. For "a\n" it goes 0, 2 and stops, so a
    // final newline adds no empty line.
    pos = end == std::string::npos ? log.size() : end + 1;
    BUNDLE_LOG("s", "ERROR: %s\n", line.c_str());
    // The match is on tar's English wording, so a change in its message language would turn these
    // cases into the plain wait status.
    if (line.find("Cannot write: No space left on device") != std::string::npos) {
      BUNDLE_LOG("", "Setting the disk space rc\n");
      BUNDLE_LOG("s", " Check the path %s and its parent directories, and remove unnecessary files\n", kCheckPath);
      st = Status::Error(INSTCOMM_E_NO_SPACE);
      break;
    }
    if (line.find("tar: Unexpected EOF in archive") != std::string::npos) {
      BUNDLE_LOG("s", "Tar extraction failed for %s\n", bundle.c_str());
      BUNDLE_LOG("s",
                 " tar may be corrupt or copy of tar  may have failed or disk space  issue (check the path %s and its "
                 "parent  direcotries and clean up unnessary files in that case)\n",
                 kCheckPath);
      st = Status::Error(INSTCOMM_E_BUNDLE_EXTRACT);
      // dir and bundle are joined just as the caller gave them, so an absolute bundle shows a
      // double slash, as in "/tmp/bt/work//tmp/bt/cut.tar".
      inst_errmsg_add_error(text_err, "Failed to untar file %s/%s\n", dir.c_str(), bundle.c_str());
      break;
    }
  }
  BUNDLE_LOG("sD", "%s: cmd failed, %ld \n", fn, static_cast<long>(st.code()));
  return st;
}

// The command that puts the bundle's content into dir: a new-format RPM file
// is copied there (the listings take regular files only; copy is set and the
// copy is done in process), anything else is unpacked by tar without owners
// and modes.
Status UnpackCommand(const std::string &bundle, const std::string &dir, std::string &cmd, bool &copy) {
  uint32_t type = 0;
  if (const uint64_t st = instcomm_get_file_type(bundle.c_str(), &type); st != 0) return Status::Code(st);
  // The paths go through a shell, so quoting keeps spaces and special characters in them from
  // being read as syntax.
  const std::string b = ShellQuotePath(bundle), d = ShellQuotePath(dir);
  // Both conditions are needed: in the old format even an RPM file goes to tar.
  copy = g_inst_pkg_fmt_info.new_fmt == 1 && type == INST_FILE_TYPE_RPM;
  if (copy) {
    // Only logged; ExtractBundle does the copy with CopyFile.
    cmd = "cp -- " + b + " " + d + "/";
  } else {
    // The log is appended to so that the opening line stays, and 2>&1 follows the redirection so
    // that tar's errors land there too. -C names the target, which leaves the process's working
    // directory alone.
    cmd = "tar --no-same-owner --no-same-permissions -xvf " + b + " -C " + d + " >> " + kCmdLog + " 2>&1";
  }
  return Status::OK();
}

// Both bundle forms up to the command: abs_bundle and abs_dir set, or false
// with the refusal in st.
bool CheckBundleArgs(const char *fn, const char *bundle, const char *dir, std::string &abs_bundle, std::string &abs_dir,
                     Status &st, char **text_err) {
  if (access(bundle, F_OK) != 0) {
    const int e = errno;
    BUNDLE_LOG("ss", "%s: Failed to access bundle file %s\n", fn, bundle);
    inst_errmsg_add_error(text_err, "Failed to access() file %s (%s)\n", bundle, strerror(e));
    st = Status::Failed();
    return false;
  }
  if (access(dir, F_OK) != 0) {
    const int e = errno;
    BUNDLE_LOG("ss", "%s: Failed to access directory %s\n", fn, dir);
    inst_errmsg_add_error(text_err, "Failed to access() directory %s (%s)\n", dir, strerror(e));
    st = Status::Failed();
    return false;
  }
  // Relative names are made absolute for the command; a working directory that
  // cannot be named fails the call instead of naming another place.
  int e = inst::Absolute(dir, abs_dir);
  // The second name is tried only if the first worked, so e keeps the first failure.
  if (e == 0) e = inst::Absolute(bundle, abs_bundle);
  if (e != 0) {
    BUNDLE_LOG("ss", "%s: Failed to name the working directory (%s)\n", fn, strerror(e));
    inst_errmsg_add_error(text_err, "Failed to getcwd() (%s)\n", strerror(e));
    st = Status::Errno(e);
    return false;
  }
  // This has to wait until abs_dir is known, which the line names, and has to come before the
  // command that appends to the log.
  StartCmdLog(abs_dir);
  // The test is on the name as given, not the absolute one, which has a slash in any case:
  // "here.tar" is refused and "./here.tar" is accepted.
  if (strchr(bundle, '/') == nullptr) {
    BUNDLE_LOG("ss", "%s: can't get smu name from %s\n", fn, bundle);
    st = Status::Failed();
    return false;
  }
  return true;
}

// Common body of both extract functions. With diagnose set a failed command is explained from the
// command log; without it the raw status is returned. The flag also picks the function name used
// in the log.
Status ExtractBundle(const char *bundle, const char *dir, bool diagnose, char **text_err) {
  const char *fn =
      diagnose ? "instcomm_extract_rpm_packages_from_bundle" : "instcomm_extract_rpm_packages_from_bundle2";
  Status st;
  std::string abs_bundle, abs_dir;
  // On refusal st already holds the status to return.
  if (!CheckBundleArgs(fn, bundle, dir, abs_bundle, abs_dir, st, text_err)) return st;
  std::string cmd;
  bool copy = false;
  // The command is built from the absolute names, while error texts keep the caller's spelling.
  if (st = UnpackCommand(abs_bundle, abs_dir, cmd, copy); !st.ok()) {
    if (diagnose) inst_errmsg_add_error(text_err, "Failed to run the command 'file -Lb %s/%s'\n", dir, bundle);
    return st;
  }
  BUNDLE_LOG("ss", "%s: cmd: %s\n", fn, cmd.c_str());
  Status wait_status;
  if (copy) {
    const int e = inst::CopyFile(abs_bundle, abs_dir);
    if (e == 0) return Status::OK();
    // The log holds the failure as cp would have written it there.
    AppendCmdLog("cp: cannot copy '" + abs_bundle + "': " + strerror(e) + "\n");
    wait_status = Status::Errno(e);
  } else {
    const int ws = wsystem(cmd.c_str());
    if (ws == 0) return Status::OK();
    // The int is sign-extended before it becomes unsigned, so -1 turns into 0xffffffffffffffff and
    // still reads as -1 when logged as a long.
    wait_status = Status::Code(static_cast<uint64_t>(static_cast<int64_t>(ws)));
  }
  if (!diagnose) {
    BUNDLE_LOG("sD", "%s: cmd failed, %ld \n", fn, static_cast<long>(wait_status.code()));
    return wait_status;
  }
  return DiagnoseFailedUnpack(fn, bundle, dir, wait_status, text_err);
}

// Checks the space, lets the install scripts unpack, then lists dir. count and paths are written
// only on success. The list is made from the directory afterwards, so regular files that were
// already in dir appear in it as well.
Status ExtractTarball(const char *tarball, const char *dir, uint32_t *count, char ***paths) {
  if (access(tarball, F_OK) != 0) {
    BUNDLE_LOG("s", "Failed to access tar file %s\n", tarball);
    return Status::Failed();
  }
  if (access(dir, F_OK) != 0) {
    BUNDLE_LOG("s", "Failed to access directory %s\n", dir);
    return Status::Failed();
  }
  struct stat sb;
  if (stat(tarball, &sb) != 0) {
    const int e = errno;
    BUNDLE_LOG("ss", "ERROR: failed to stat %s(%s)\n", tarball, strerror(e));
    return Status::Errno(e);
  }
  struct statvfs vfs;
  if (statvfs(dir, &vfs) != 0) {
    BUNDLE_LOG("sd", "Failed to stat %s, Errno = %d\n", dir, errno);
    return Status::Failed();
  }
  // Blocks free to the superuser as well, counted in 64 bits.
  const unsigned long long free_blocks = vfs.f_bfree;
  // Widening before the multiplication keeps the product from overflowing where unsigned long has
  // 32 bits.
  const unsigned long long free_bytes = static_cast<unsigned long long>(vfs.f_bsize) * free_blocks;
  BUNDLE_LOG("DDD", "Current disk status: %llu free blocks of %lu bytes, total = %llu\n", free_blocks,
             static_cast<unsigned long>(vfs.f_bsize), free_bytes);
  const unsigned long long required = static_cast<unsigned long long>(sb.st_size) + kTarballMargin;
  // An archive of 2097152 bytes needs 2097152 + 20971520 = 23068672 bytes; a file system of 1 MiB
  // is refused before anything is written. Exactly enough space passes.
  if (required > free_bytes) {
    BUNDLE_LOG("DD", "ERROR: required space %llu, free space %llu. aborting extraction.\n", required, free_bytes);
    return Status::Error(INSTCOMM_E_NO_SPACE);
  }
  BUNDLE_LOG("DD", "INFO: required space = %llu, available space %llu\n", static_cast<unsigned long long>(sb.st_size),
             free_bytes);
  // Eight bytes are enough for "Failed" and its terminator, the only answer that is compared.
  char out[8] = "";
  const Status st =
      Status::Code(inst_runcmd_outbuff(out, sizeof out, INSTCOMM_INSTALL_FUNCTIONS_SOURCE "extract_tar %s %s",
                                       ShellQuotePath(tarball).c_str(), ShellQuotePath(dir).c_str()));
  // The script has to exit well and also say something: silence counts as a failure just like the
  // word "Failed".
  if (!st.ok() || out[0] == '\0' || strcmp(out, "Failed") == 0) {
    BUNDLE_LOG("s", " Extract of %s failed \n", tarball);
    return !st.ok() ? st : Status::Failed();
  }
  const auto names = inst::bundle::RegularFilesIn(dir);
  // errno is read at once, before another call can change it.
  if (!names) return Status::Errno(errno);
  std::vector<std::string> full;
  // The names come without a directory, so dir is put in front to give paths the caller can open.
  for (const auto &n : *names) full.push_back(std::string(dir) + "/" + n);
  *paths = inst::bundle::DupList(full);
  *count = static_cast<uint32_t>(full.size());
  return Status::OK();
}

}  // namespace

extern "C" {

// This form has no error text; the cause of a failure is found in the log.
uint64_t instcomm_extract_packages_from_tarball(const char *tarball, const char *dir, uint32_t *count, char ***paths) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (tarball == nullptr || dir == nullptr || count == nullptr || paths == nullptr) return Status::Invalid();
    return ExtractTarball(tarball, dir, count, paths);
  });
}

uint64_t instcomm_extract_rpm_packages_from_bundle(const char *bundle, const char *dir, char **err) {
  char *text_err = nullptr;
  const uint64_t st = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (bundle == nullptr || dir == nullptr) return Status::Invalid();
    return ExtractBundle(bundle, dir, true, &text_err);
  });
  // The null check above adds no text of its own, so the general message is added here, after the
  // guarded call has returned its status.
  if (st == Status::Invalid().code()) {
    inst_errmsg_add_error(&text_err, "Hit an unexpected error while extracting RPM packages from bundle\n");
  }
  inst_errmsg_hand_over(err, text_err);
  return st;
}

// Same unpacking without the diagnosis: a full disk or a damaged archive is not told apart, and
// the caller gets the command's own status.
uint64_t instcomm_extract_rpm_packages_from_bundle2(const char *bundle, const char *dir) {
  char *text_err = nullptr;
  const uint64_t st = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (bundle == nullptr || dir == nullptr) return Status::Invalid();
    return ExtractBundle(bundle, dir, false, &text_err);
  });
  // The texts collected on the way have no taker in this form.
  free(text_err);
  return st;
}

}  // extern "C"
