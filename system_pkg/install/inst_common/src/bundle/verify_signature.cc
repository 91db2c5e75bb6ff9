// The driver of package signature checks. It fails closed: a package passes
// only when every RPM in it was checked and found good; a file with no RPM, or
// of a kind whose signatures it cannot check, is reported as not verified.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bundle/bundle_util.h"
#include "base/c_boundary.h"
#include "inst_errmsg.h"
#include "instcomm_bundle.h"
#include "instcomm_rpm.h"
#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "base/regular_file.h"
#include "runner/argv_runner.h"
#include "base/shell_quote.h"

namespace {

using inst::Status;

constexpr const char kFn[] = "instcomm_verify_signature";
constexpr const char kMkdirMarker[] = "/tmp/err_msg_UT_stub_mkdir_failure";

constexpr Status kNotVerified = Status::Error(INSTCOMM_E_SIGNATURE);

// One RPM through the installation scripts' verify_signature: good only when it
// exits 0 and says something other than "Failed".
Status VerifyRpm(const std::string &rpm) {
  char out[128] = "";
  const uint64_t st = inst_runcmd_outbuff(out, sizeof out, INSTCOMM_INSTALL_FUNCTIONS_SOURCE "verify_signature %s",
                                          inst::runner::ShellQuotePath(rpm).c_str());
  if (st != 0 || out[0] == '\0' || strcmp(out, "Failed") == 0) {
    BUNDLE_LOG("s", " Signature Verification failed for %s \n", rpm.c_str());
    return kNotVerified;
  }
  return Status::OK();
}

// Every RPM among the regular files of dir, in byte order of their names; the
// first that is not good ends the check. A directory with no RPM fails.
Status VerifyRpmsIn(const std::string &dir, char **text_err) {
  const auto names = inst::bundle::RegularFilesIn(dir);
  if (!names) {
    inst_errmsg_add_error(text_err, "Failed to get file list from directory %s\n", dir.c_str());
    return kNotVerified;
  }
  int checked = 0;
  for (const std::string &n : *names) {
    const std::string path = dir + "/" + n;
    if (!inst::HasRpmLead(path)) continue;
    if (const Status st = VerifyRpm(path); !st.ok()) return st;
    ++checked;
  }
  if (checked == 0) {
    BUNDLE_LOG("s", "No packages to verify in %s\n", dir.c_str());
    inst_errmsg_add_error(text_err, "Failed to get list of RPMs from directory %s\n", dir.c_str());
    return kNotVerified;
  }
  return Status::OK();
}

// A marker that tests use to fail the host image's directory; honoured only
// when root made it, so no other user can steer a check.
bool MkdirFailureForced() {
  struct stat sb;
  if (lstat(kMkdirMarker, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_uid != 0) return false;
  unlink(kMkdirMarker);
  return true;
}

Status HostSmu(const char *path, const std::string &work, char **text_err) {
  BUNDLE_LOG("", "Verifying Host SMU\n");
  if (instcomm_extract_rpm_packages_from_bundle(path, work.c_str(), text_err) != 0) {
    BUNDLE_LOG("", "Failed to extract RPM packages\n");
    inst_errmsg_add_error(text_err, "Failed to extract RPM packages from bundle %s\n", work.c_str());
    return kNotVerified;
  }
  const std::string host_dir = work + "/host_iso";
  if (MkdirFailureForced() || mkdir(host_dir.c_str(), 0700) != 0) {
    const int e = errno;
    BUNDLE_LOG("s", "Unable to create Directory %s/host_iso", work.c_str());
    inst_errmsg_add_error(text_err, "Failed to run the command '%s' (%s)\n", ("mkdir " + host_dir).c_str(),
                          strerror(e));
    inst_errmsg_add_resolution(
        text_err, "Check the error string, take necessary actions if applicable and retry the operation\n");
    return kNotVerified;
  }
  // The image's RPM folder is taken out with xorriso rather than mounted: the
  // image comes from outside, and its file system is not given to the kernel.
  const std::string image = work + "/host.iso";
  if (!inst::bundle::IsRegularFile(image)) {
    BUNDLE_LOG("s", "%s: no host.iso in the bundle\n", path);
    inst_errmsg_add_error(text_err, "Failed to find host.iso in the bundle %s\n", path);
    return kNotVerified;
  }
  const inst::runner::ArgvRun run =
      inst::runner::RunArgv({"xorriso", "-osirrox", "on", "-indev", image, "-extract", "/rpm", host_dir + "/rpm"});
  if (run.status != 0) {
    BUNDLE_LOG("sss", "%s: ERROR! failed to read the RPMs of %s into %s\n", kFn, image.c_str(), host_dir.c_str());
    inst_errmsg_add_error(text_err, "Failed to get file list from the directory %s/rpm\n", host_dir.c_str());
    return kNotVerified;
  }
  return VerifyRpmsIn(host_dir + "/rpm", text_err);
}

Status Verify(const char *path, uint32_t type, char **text_err) {
  inst::WorkDir work(inst::bundle::ReportLeftDir);
  if (const int e = work.Make("/install/tmp/bundle.XXXXXX"); e != 0) {
    BUNDLE_LOG("sd", "%s: mkdtemp failed, %d \n", kFn, e);
    inst_errmsg_add_error(text_err, "Failed to mkdtemp() directory %s (%s)\n", "/install/tmp/bundle.XXXXXX",
                          strerror(e));
    return Status::Errno(e);
  }
  Status st;
  switch (type) {
    case INST_PKG_FILE_BUNDLE_PACKAGE:
    case INST_PKG_FILE_BUNDLE_SMU:
    case INST_PKG_FILE_BUNDLE_KERNEL_SMU:
      if (instcomm_extract_rpm_packages_from_bundle(path, work.path().c_str(), text_err) != 0) {
        inst_errmsg_add_error(text_err, "Failed to extract RPM packages from bundle %s\n", path);
        st = kNotVerified;
      } else {
        st = VerifyRpmsIn(work.path(), text_err);
      }
      break;
    case INST_PKG_FILE_BUNDLE_HOST_ISO:
      st = HostSmu(path, work.path(), text_err);
      break;
    case INST_PKG_FILE_RPM:
      if (!inst::HasRpmLead(path)) {
        inst_errmsg_add_error(text_err, "File %s is not an RPM\n", path);
        st = kNotVerified;
      } else {
        st = VerifyRpm(path);
      }
      break;
    case INST_PKG_FILE_ISO:
      (void)instcomm_verify_iso_signature(path);
      [[fallthrough]];
    default:
      BUNDLE_LOG("sd", "%s: signatures of %s (type %d) cannot be checked\n", kFn, path, static_cast<int>(type));
      inst_errmsg_add_error(text_err, "Signatures of %s cannot be checked: not verified\n", path);
      st = kNotVerified;
      break;
  }
  if (st.ok()) {
    BUNDLE_LOG("", "Digital signature verification successful\n");
    for (const char *log : {"/tmp/Signature_verify.log", "/tmp/Debug1.log", "/tmp/Debug2.log"}) unlink(log);
  }
  return st;
}

}  // namespace

extern "C" {

uint64_t instcomm_verify_signature(const char *path, uint32_t type, char **err) {
  char *text_err = nullptr;
  const uint64_t st = inst::CallGuarded(kNotVerified, [&] {
    if (path == nullptr) {
      BUNDLE_LOG("sd", "Unexpected NULL pointer found in function %s:%d\n", kFn, __LINE__);
      return kNotVerified;
    }
    return Verify(path, type, &text_err);
  });
  inst_errmsg_hand_over(err, text_err);
  return st;
}

uint64_t instcomm_verify_iso_signature(const char *) {
  const inst::ExportedCall exported;
  BUNDLE_LOG("", "Skipping digital image verification as of now\n");
  return 0;
}

uint64_t instcomm_is_single_initrd_supported(const char *path, uint8_t is_directory, uint8_t *supported) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (path == nullptr || supported == nullptr) return Status::Invalid();
    std::string text;
    if (is_directory != 0) {
      (void)inst::ReadRegularFile((std::string(path) + "/iso_info.txt").c_str(), text, 1u << 20);
    } else {
      text = inst::runner::RunArgv({"isoinfo", "-i", path, "-R", "-x", "/iso_info.txt"}).out;
    }
    // The second blank-separated field of the first "PKG_FORMAT_VER:" line,
    // at most 7 characters.
    std::string value;
    const size_t at = text.find("PKG_FORMAT_VER:");
    if (at != std::string::npos) {
      const size_t line_start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
      const std::string line = text.substr(line_start, text.find('\n', at) - line_start);
      const size_t b = line.find(' ');
      if (b != std::string::npos) value = line.substr(b + 1, line.find(' ', b + 1) - b - 1).substr(0, 7);
    }
    int32_t diff = 0;
    char *err = nullptr;
    const Status st = Status::Code(instcomm_compare_versions(value.c_str(), "1.2", &diff, &err));
    free(err);
    if (st.ok() && diff >= 0) {
      BUNDLE_LOG("", "INFO: iso being prepared supports single initrd\n");
      *supported = 1;
    }
    return st;
  });
}

}  // extern "C"
