// Golden ISOs: recognising one, its layout, and making its contents reachable
// by mounting it or unpacking parts of its initrds.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "image/image_internal.h"
#include "image/image_member.h"
#include "base/words.h"
#include "image/initrd.h"
#include "instcomm_fileutil.h"
#include "instcomm_runner.h"
#include "runner/runner_settings.h"
#include "base/shell_quote.h"

namespace inst::image {
namespace {

using runner::ShellQuotePath;

constexpr const char kScript[] = "/opt/vexil/tessarin/bin/install-functions.py";
// There are two content directories because an unpack first empties its target. The second stage
// reads the system image out of the first directory, so it must unpack elsewhere.
constexpr const char kContentDir1[] = "/install/tmp/initrd_iso_content_dir/";
constexpr const char kContentDir2[] = "/install/tmp/initrd_iso_content_dir2/";
constexpr const char kUnpackLog[] = "/install/tmp/system_image_iso.log";
constexpr const char kTftpImage[] = "/misc/disk1/tftpboot/system_image.iso";
constexpr const char kTestMarker[] = "/tmp/inst_check_giso_test";
// Relative to the content directory; kPatternsA is what brings it there.
constexpr const char kSystemImage[] = "iso/system_image.iso";
constexpr const char kPatternsA[] = "iso/*";
constexpr const char kPatternsB[] = "*_rpms/* giso_* sp_* router.cfg ztp.ini autorun okmykv_image_mdata.yml";
constexpr const char kPatternsC[] = "*_rpms/* giso_* sp_* router.cfg autorun ztp.ini okmykv_image_mdata.yml";

// A missing file counts as size 0, so a log that the unpack creates is later read from its start.
off_t FileSize(const char *path) {
  struct stat sb;
  return stat(path, &sb) == 0 ? sb.st_size : 0;
}

// What the unpack added to the log after offset.
std::string LogSince(const char *path, off_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// mount_dir is read and written. An existing directory is used as it stands; any other value is
// taken as a mkdtemp template, and the name made overwrites it in place, so the buffer must be
// writable.
Status MountGiso(const char *iso, char *mount_dir) {
  struct stat sb;
  const bool existed = stat(mount_dir, &sb) == 0 && S_ISDIR(sb.st_mode);
  // Clears an earlier mount so that the new one does not stack on it. Failure is only a warning,
  // since the directory may simply have had nothing mounted.
  if (existed && umount(mount_dir) != 0) IMG_LOG("s", "WARNING: failed to umount ISO %s\n", mount_dir);
  // Only a directory this call made goes again, and only when the mount
  // failed (a failed mount mounted nothing).
  WorkDir made(ReportLeftDir);
  if (!existed) {
    if (made.Make(mount_dir) != 0) {
      IMG_LOG("ss", "ERROR:%s mkdtemp failed(%s)\n", mount_dir, strerror(errno));
      return Status::Error(INSTCOMM_E_OPEN);
    }
    // The caller's template becomes the name made, as mkdtemp would leave it.
    memcpy(mount_dir, made.path().data(), made.path().size());
  }
  const Status st = MountWithRetry(iso, mount_dir, 1, [](Status) {});
  if (!st.ok()) {
    IMG_LOG("", "ERROR: failed to mount ISO\n");
    return st;
  }
  (void)made.Release();
  return Status::OK();
}

// Prepares an empty content directory, mounts the ISO if one is given, and unpacks the wanted
// parts of its initrd there. The patterns are one string of words separated by blanks. Once
// *extracted is set the caller owns that string, even if a later step fails.
Status MountExtract(const char *iso, const char *patterns, char *mount_dir, char **extracted, const char *content_dir) {
  static const char fn[] = "instmgr_mount_extract_giso";
  const std::string dir = content_dir;
  // An existing directory is emptied, so files left by an earlier image cannot pass for members of
  // this one.
  if (!Exists(dir)) {
    if (const int e = MakeDirs(dir); e != 0) {
      IMG_LOG("sssD", "%s: failed to create directory %s (cmd=%s) rc=%ld\n", fn, content_dir,
              ("mkdir -p -- " + dir).c_str(), static_cast<long>(e));
      return Status::Errno(e);
    }
  } else if (const int e = RemoveMatching(dir + "/*", true); e != 0) {
    IMG_LOG("sssD", "%s: failed to remove directory content  %s (cmd=%s) rc=%ld\n", fn, content_dir,
            ("/bin/rm -rf -- " + dir + "/*").c_str(), static_cast<long>(e));
    return Status::Errno(e);
  }
  // A null iso means that mount_dir already gives access to the image's contents.
  if (iso != nullptr) {
    if (const Status st = MountGiso(iso, mount_dir); !st.ok()) {
      IMG_LOG("s", "ERROR: failed to mount ISO %s", iso);
      return st;
    }
  }
  *extracted = DupText(dir);
  // This moves the working directory of the whole process, and it is not moved back on return.
  if (chdir(content_dir) != 0) {
    IMG_LOG("sD", "Failed to chdir %s: rc=%ld\n", content_dir, -1L);
    return Status::Code(static_cast<uint64_t>(-1));
  }
  const off_t log_start = FileSize(kUnpackLog);
  const std::string initrd = std::string(mount_dir) + "/boot/initrd.img";
  // Checked before unpacking, because a link inside the image would resolve to a file of this
  // machine.
  if (RealMember(mount_dir, "boot/initrd.img", MemberKind::kFile) != 0) {
    IMG_LOG("sss", "%s: initrd %s refused: %s\n", fn, initrd.c_str(), "not a file of the image");
    IMG_LOG("", "Error ! ISO is corrupted.\n");
    return Status::Failed();
  }
  const InitrdUnpack u = UnpackInitrd(initrd, inst::SplitWords(patterns), dir, kUnpackLog);
  if (u.outcome == InitrdUnpack::kDone) return Status::OK();
  // A refused initrd has a reason but no failed command to report, so it is logged apart from a
  // failed unpack.
  if (u.outcome == InitrdUnpack::kRefused) {
    IMG_LOG("sss", "%s: initrd %s refused: %s\n", fn, initrd.c_str(), u.why.c_str());
    IMG_LOG("", "Error ! ISO is corrupted.\n");
    return Status::Failed();
  }
  IMG_LOG("ssD", "%s: failed to extract Initrd (cmd=%s): rc=%ld\n", fn, u.command.c_str(),
          static_cast<long>(u.wait_status));
  // Only this unpack's own lines count: the log keeps earlier ones.
  if (LogSince(kUnpackLog, log_start).find("No space left on device") != std::string::npos) {
    IMG_LOG("s", "Error! not enough diskspace in %s to proceed. \n", "/install/tmp/");
    return Status::Error(INSTCOMM_E_NO_SPACE);
  }
  IMG_LOG("", "Error ! ISO is corrupted.\n");
  return Status::Failed();
}

// The state of one detection: what it holds until it hands it over.
class GisoRun {
 public:
  GisoRun(const char *iso, char **mount_path, char **extract_path)
      : iso_(iso), mount_path_(mount_path), extract_path_(extract_path) {}
  // Cleans up according to status_ and mdir_handed_, so Run has to record its result in status_ on
  // every return.
  ~GisoRun();
  Status Run(uint8_t *is_giso);

 private:
  Status Layout(long layout);
  Status Extract(const char *image, const char *patterns, const char *content_dir);
  void UnmountDir();
  std::string SystemImage() const { return std::string(*extract_path_) + "/" + kSystemImage; }
  Status CheckSystemImage() const;

  // The three pointers belong to the caller and have to stay valid until the destructor has run,
  // since it writes through two of them.
  const char *iso_;
  char **mount_path_;
  char **extract_path_;
  // A template until the first successful MountGiso writes the real name into it. Later mounts
  // find that directory and reuse it.
  std::string mdir_ = "/install/iso.XXXXXX";
  // True once *mount_path_ is a separate copy of mdir_. The mount must then outlive this object,
  // so the destructor leaves it alone.
  bool mdir_handed_ = false;
  Status status_;
};

// Mounts the image on mdir_ and makes the content directory the new *extract_path_. The mount
// stays up on success; the callers undo it with UnmountDir.
Status GisoRun::Extract(const char *image, const char *patterns, const char *content_dir) {
  char *got = nullptr;
  const Status st = MountExtract(image, patterns, mdir_.data(), &got, content_dir);
  // Taken over even when the unpack failed, so the destructor can remove a half-filled directory.
  // The earlier string is freed, which requires *extract_path_ to be null or a heap string at the
  // start.
  if (got != nullptr) {
    free(*extract_path_);
    *extract_path_ = got;
  }
  return st;
}

// The system image unpacked from the initrd is mounted as the offered one: a
// link there would offer whatever image it points at on this machine.
Status GisoRun::CheckSystemImage() const {
  if (const int e = RealMember(*extract_path_, kSystemImage, MemberKind::kFile); e != 0) {
    IMG_LOG("ss", "ERROR: %s is not a file of the golden ISO (%s); refused\n", SystemImage().c_str(), strerror(e));
    return Status::Failed();
  }
  return Status::OK();
}

void GisoRun::UnmountDir() {
  // The mount test keeps the call harmless when nothing is mounted. A failed umount is only
  // logged.
  if (IsMountPoint(mdir_) && umount(mdir_.c_str()) != 0) {
    IMG_LOG("ss", "ERROR: umount of '%s' failed. Error - %s\n", mdir_.c_str(), strerror(errno));
  }
}

// Makes the contents reachable by the steps that the layout number calls for. In layouts 1 and 3
// *mount_path_ and *extract_path_ end up as the same pointer, to be freed once; in layouts 2 and 4
// *mount_path_ is a string of its own and mdir_ stays mounted.
Status GisoRun::Layout(long layout) {
  static const char fn[] = "instcomm_is_golden_iso";
  Status st;
  switch (layout) {
    case 1: {
      IMG_LOG("", "New modular quinta giso format\n");
      std::string image = iso_;
      bool remove_first = false;
      // An image at this path is used directly as the system image, so the first stage that
      // unpacks one from an outer ISO is skipped.
      if (image != kTftpImage) {
        if (!(st = Extract(iso_, kPatternsA, kContentDir1)).ok()) {
          IMG_LOG("", "ERROR: failed to to extract giso");
          return st;
        }
        // The outer ISO is no longer needed: the system image now lies in the first content
        // directory.
        UnmountDir();
        if (!(st = CheckSystemImage()).ok()) return st;
        // The path is copied now because the next Extract replaces *extract_path_, from which
        // SystemImage() builds it.
        image = SystemImage();
        remove_first = true;
      }
      if (!(st = Extract(image.c_str(), kPatternsB, kContentDir2)).ok()) {
        IMG_LOG("", "ERROR: failed to to mount/extract system_image.iso");
        return st;
      }
      *mount_path_ = *extract_path_;
      UnmountDir();
      IMG_LOG("sss", "INFO: mount path is %s  extract path  %s and iso %s\n", *mount_path_, *extract_path_,
              image.c_str());
      // Left until after UnmountDir, because the system image in that directory backs the mount
      // the second stage was read from.
      if (remove_first) {
        IMG_LOG("s", "INFO: removing OLD %s extracted dir\n", kContentDir1);
        (void)instcomm_remove(kContentDir1);
      }
      return Status::OK();
    }
    case 2: {
      IMG_LOG("", "Eliminate double download giso format\n");
      if (!(st = Extract(iso_, kPatternsA, kContentDir1)).ok()) {
        IMG_LOG("", "ERROR: failed to to extract giso");
        return st;
      }
      UnmountDir();
      // Has to pass before MountGiso below, which would follow a link.
      if (!(st = CheckSystemImage()).ok()) return st;
      const std::string image = SystemImage();
      // mdir_ already has its real name from the first stage, so the inner image is mounted on the
      // same directory that held the outer one.
      if (!(st = MountGiso(image.c_str(), mdir_.data())).ok()) {
        IMG_LOG("sss", "ERROR: %s:failed to mount %s to %s", fn, image.c_str(), mdir_.c_str());
        return st;
      }
      *mount_path_ = DupText(mdir_);
      mdir_handed_ = true;
      IMG_LOG("sss", "INFO: mount path is %s  extract path  %s and iso %s\n", *mount_path_, *extract_path_,
              image.c_str());
      return Status::OK();
    }
    case 3: {
      IMG_LOG("", "Non quinta GISO format\n");
      IMG_LOG("", "Eliminate double download giso format\n");
      // This mount is undone at once. It gives mdir_ its real name and stops early if the ISO
      // cannot be mounted; Extract then mounts it again.
      if (!(st = MountGiso(iso_, mdir_.data())).ok()) {
        IMG_LOG("", "ERROR: failed to mount");
        return st;
      }
      UnmountDir();
      if (!(st = Extract(iso_, kPatternsC, kContentDir1)).ok()) {
        IMG_LOG("", "ERROR: failed to to extract giso");
        return st;
      }
      *mount_path_ = *extract_path_;
      UnmountDir();
      IMG_LOG("sss", "INFO: mount path is %s  extract path  %s and iso %s\n", *mount_path_, *extract_path_, iso_);
      return Status::OK();
    }
    case 4: {
      IMG_LOG("s", "Old giso format mount dir %s\n", mdir_.c_str());
      // Nothing is unpacked in this layout, so *extract_path_ keeps the value it came in with.
      if (!(st = MountGiso(iso_, mdir_.data())).ok()) {
        IMG_LOG("", "ERROR: failed to mount");
        return st;
      }
      *mount_path_ = DupText(mdir_);
      mdir_handed_ = true;
      return Status::OK();
    }
    // Script output that is not a number also ends here, since strtol turns it into 0.
    default:
      IMG_LOG("", "Couldn't parse giso rpm path\n");
      return Status::Error(INSTCOMM_E_ACCESS);
  }
}

// Asks the script whether the image is golden, fetches giso_info.txt from it, asks the script for
// the layout number and hands that to Layout. Every exit stores its result in status_ for the
// destructor.
Status GisoRun::Run(uint8_t *is_giso) {
  if (access(iso_, F_OK) != 0) {
    IMG_LOG("s", "ERROR: ISO file %s doesn't exist\n", iso_);
    return status_ = Status::Error(INSTCOMM_E_ACCESS);
  }
  // Room for nine characters and the NUL, enough for the short numbers both script calls are
  // expected to print.
  char out[10] = "";
  const std::string check = std::string(kScript) + " check_iso_isgiso " + ShellQuotePath(iso_);
  if (const Status st = Status::Code(inst_runcmd_outbuff(out, sizeof out, "%s", check.c_str())); !st.ok()) {
    // An image that could not be checked is not taken for a golden ISO.
    IMG_LOG("", "ERROR: Failed to execute check_iso script");
    return status_ = st;
  }
  // Only this answer means "not golden". The call still succeeds, with *is_giso left at 0.
  if (strtol(out, nullptr, 10) == 12345) {
    IMG_LOG("", "INFO: ISO is not GISO\n");
    return status_ = Status::OK();
  }
  IMG_LOG("", "INFO: ISO is golden ISO");
  // The image's giso_info.txt goes to a directory of this call's own, not to a
  // fixed name in a world-writable directory.
  WorkDir work(ReportLeftDir);
  if (work.Make(TempTemplate("giso")) != 0) return status_ = Status::Errno(errno);
  const std::string info = work.path() + "/giso_info.txt";
  const std::string cmd = "isoinfo -R -i " + ShellQuotePath(iso_) + " -x /giso_info.txt>" + ShellQuotePath(info);
  // A failure here is only logged; the status of get_giso_rpm_path below decides whether the run
  // goes on.
  if (inst_runcmd_outbuff(nullptr, 0, "%s", cmd.c_str()) != 0) IMG_LOG("", "ERROR: failed to run isoinfo\n");
  const std::string get = std::string(kScript) + " get_giso_rpm_path " + ShellQuotePath(info);
  if (const Status st = Status::Code(inst_runcmd_outbuff(out, sizeof out, "%s", get.c_str())); !st.ok()) {
    IMG_LOG("", "ERROR: failed to run get_giso_rpm_path\n");
    return status_ = st;
  }
  *is_giso = 1;
  // *is_giso is already 1, so a layout that fails still reports a golden image next to the error.
  status_ = Layout(strtol(out, nullptr, 10));
  // The marker turns even a successful layout into an error, which makes the destructor take back
  // everything that was set up.
  if (runner::RootMarkerPresent(kTestMarker)) {
    IMG_LOG("s", "UT file %s exists, skiping  next steps ! \n", kTestMarker);
    status_ = Status::Error(INSTCOMM_E_ACCESS);
  }
  return status_;
}

// The order matters: first the separate mount string, then the extracted directory and its string,
// and last the temporary mount. A successful run passes only the last step, and skips that too if
// the mount was handed over.
GisoRun::~GisoRun() {
  if (!status_.ok() && mdir_handed_) {
    // The caller never sees a failed call's mount path.
    free(*mount_path_);
    *mount_path_ = nullptr;
    // Withdrawing the handover lets the last block unmount and remove the directory.
    mdir_handed_ = false;
  }
  if (!status_.ok()) {
    // Cleared before the free below; in layouts 1 and 3 both pointers share one string, and the
    // caller would be left with a dangling one.
    if (*mount_path_ == *extract_path_) *mount_path_ = nullptr;
    if (*extract_path_ != nullptr) {
      (void)instcomm_remove(*extract_path_);
      free(*extract_path_);
      *extract_path_ = nullptr;
    }
  }
  // A name that still holds "XXXXXX" means no directory was ever made.
  if (!mdir_handed_ && mdir_.find("XXXXXX") == std::string::npos) {
    UnmountDir();
    // Skipped while the mount is still up, as after a failed umount; the directory is then left
    // behind.
    if (!IsMountPoint(mdir_)) rmdir(mdir_.c_str());
  }
}

}  // namespace
}  // namespace inst::image

using namespace inst::image;
using inst::Status;

extern "C" {

// Both arguments are required, and mount_dir must be a writable buffer because a template in it is
// overwritten.
uint64_t instmgr_mount_giso(const char *iso, char *mount_dir) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (mount_dir == nullptr || iso == nullptr) {
      IMG_NULL_PTR_LOG("instmgr_mount_giso");
      return Status::Invalid();
    }
    return MountGiso(iso, mount_dir);
  });
}

// iso may be null, which skips the mount; the other four arguments are required.
uint64_t instmgr_mount_extract_giso(const char *iso, const char *patterns, char *mount_dir, char **extracted_initrd,
                                    const char *iso_content_dir) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (mount_dir == nullptr || iso_content_dir == nullptr || extracted_initrd == nullptr || patterns == nullptr) {
      IMG_NULL_PTR_LOG("instmgr_mount_extract_giso");
      return Status::Invalid();
    }
    return MountExtract(iso, patterns, mount_dir, extracted_initrd, iso_content_dir);
  });
}

// On entry *extract_path must be null or a heap string, since it may be freed. On success the
// caller owns the returned strings and must free only once if both are the same pointer.
uint64_t instcomm_is_golden_iso(const char *iso, char **mount_path, uint8_t *is_giso, char **extract_path) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (iso == nullptr || is_giso == nullptr || mount_path == nullptr || extract_path == nullptr) {
      IMG_NULL_PTR_LOG("instcomm_is_golden_iso");
      return Status::Invalid();
    }
    *is_giso = 0;
    // The destructor of run does the cleanup as this block is left, after the result has been
    // computed.
    GisoRun run(iso, mount_path, extract_path);
    return run.Run(is_giso);
  });
}

}  // extern "C"
