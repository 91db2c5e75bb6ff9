// Getting "iso_info.txt" (and a golden ISO's image YAML) out of an image, by
// extraction with isoinfo or by a read-only mount, and reading it.
#include <fcntl.h>
#include <libgen.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/c_boundary.h"
#include "image/image_internal.h"
#include "inst_errmsg.h"
#include "instcomm_fileutil.h"
#include "instcomm_runner.h"
#include "base/shell_quote.h"

namespace inst::image {
namespace {

using runner::ShellQuotePath;

// Gets the metadata file out of an ISO by one of two routes and parses it. The isoinfo route has
// the tool write the file out; the mount route mounts the image, copies the file and, for a golden
// ISO, its YAML, then labels and validates the record. The steps hand over through files with
// fixed names, in the caller's output directory or in kInstallTmp, and the calls that return a
// record delete those files after reading. Messages gather in one string, handed to the caller
// once the work has ended.
constexpr const char kInstallTmp[] = "/install/tmp/";
constexpr const char kInfoName[] = "iso_info.txt";
constexpr const char kYamlName[] = "okmykv_image_mdata.yml";

// A command that exits with a failure need not set errno. The EIO fallback keeps the status built
// from it from carrying error 0.
int LastErrno() { return errno != 0 ? errno : EIO; }

// dirname() may write into its argument and return a pointer into it, so it works on a copy, and
// the result becomes a string before that copy goes away. "/a/iso_info.txt" gives "/a".
std::string DirOf(const std::string &path) {
  std::string copy = path;
  return dirname(copy.data());
}

// Cleanup only: a file that isn't there is passed over silently and a failed unlink is just
// logged, so the caller's status never depends on it.
void RemoveCopy(const char *fn, const std::string &path) {
  if (!Exists(path)) return;
  if (unlink(path.c_str()) != 0) {
    const int e = errno;
    IMG_LOG("sssds", "ERROR: %s unable to remove file %s: %d(%s). Ignore the failure\n", fn, path.c_str(), e,
            strerror(e));
  }
}

// The copy path, the output directory made first when one is given.
Status CopyPath(const char *fn, const char *out_dir, const char *err_fmt, std::string &copy, char **text) {
  // Without an output directory nothing is created here. FileByMount makes kInstallTmp itself
  // right after this call, while the isoinfo route needs it to exist already.
  if (out_dir == nullptr) {
    // The constant ends in a slash, so the path has a double one, "/install/tmp//iso_info.txt",
    // which the system reads as one. The callers that read the copy build the path the same way.
    copy = std::string(kInstallTmp) + "/" + kInfoName;
    return Status::OK();
  }
  copy = std::string(out_dir) + "/" + kInfoName;
  // This command is never run: MakeDirs does the work, and the text only fills the caller's error
  // message.
  const std::string cmd = "mkdir -p -- " + ShellQuotePath(out_dir);
  if (const int e = MakeDirs(out_dir); e != 0) {
    IMG_LOG("ssds", "ERROR: %s unable to mkdir %s: %d(%s)\n", fn, out_dir, e, strerror(e));
    inst_errmsg_add_error(text, err_fmt, cmd.c_str(), strerror(e));
    return Status::Errno(e);
  }
  return Status::OK();
}

Status FileByIsoinfo(const char *iso, const char *out_dir, char **text) {
  static const char fn[] = "instcomm_get_iso_info_file_by_isoinfo";
  if (!Exists(iso)) {
    const int e = errno;
    IMG_LOG("ss", "%s: Error! file %s doesn't exist\n", fn, iso);
    inst_errmsg_add_error(text, "Failed to access() %s (%s)\n", iso, strerror(e));
    return Status::Failed();
  }
  std::string copy;
  if (Status st = CopyPath(fn, out_dir, "Failed to run the command: %s (%s)\n", copy, text); !st.ok()) return st;
  // The image holds the file under its ISO 9660 name, upper case with version ";1"; the backslash
  // keeps the shell from ending the command at the semicolon. isoinfo writes to standard output,
  // so the shell creates or empties the copy before the tool starts.
  const std::string cmd = "isoinfo -i " + ShellQuotePath(iso) + " -x /ISO_INFO.TXT\\;1 > " + ShellQuotePath(copy);
  if (wsystem(cmd.c_str()) != 0) {
    const int e = LastErrno();
    IMG_LOG("sssds", "ERROR: %s unable to extract iso info file from iso %s to %s: %d(%s)\n", fn, iso, copy.c_str(), e,
            strerror(e));
    inst_errmsg_add_error(text, "Failed to run the command: %s (%s)\n", cmd.c_str(), strerror(e));
    return Status::Errno(e);
  }
  return Status::OK();
}

Status InfoByIsoinfo(const char *iso, const char *out_dir, iso_info **out, char **err) {
  static const char fn[] = "instcomm_get_iso_info_by_isoinfo";
  // Both steps go through the exported calls, which hand their own messages to err; that is why
  // this function and its wrapper keep no text of their own.
  if (Status st = Status::Code(instcomm_get_iso_info_file_by_isoinfo(iso, out_dir, err)); !st.ok()) {
    IMG_LOG("sss",
            "%s: instcomm_get_iso_info_file_by_isoinfo() failed to extract iso info file from iso %s to directory %s\n",
            fn, iso, out_dir != nullptr ? out_dir : kInstallTmp);
    return st;
  }
  // Has to match the path CopyPath chose for the same out_dir, as the extraction doesn't report
  // where it wrote.
  const std::string copy =
      out_dir != nullptr ? std::string(out_dir) + "/" + kInfoName : std::string(kInstallTmp) + "/" + kInfoName;
  const Status st = Status::Code(instcomm_get_iso_info_from_mdata_file(copy.c_str(), out, err));
  if (!st.ok()) IMG_LOG("ss", "%s: failed to get iso info from file %s\n", fn, copy.c_str());
  // The copy goes whether or not it could be parsed, and the parse status is what the caller gets.
  RemoveCopy(fn, copy);
  return st;
}

// Checks the image, prepares the directories, mounts, copies, then undoes its own mount. With a
// mount_dir from the caller the image stays mounted there after the call, on success and on a
// failed copy alike, and unmounting is the caller's job.
Status FileByMount(const char *iso, const char *out_dir, const char *mount_dir, uint8_t *mounted, char **text) {
  static const char fn[] = "instcomm_get_iso_info_file_by_mount";
  if (!Exists(iso)) {
    const int e = errno;
    IMG_LOG("ss", "%s: Error! file %s doesn't exist\n", fn, iso);
    inst_errmsg_add_error(text, "Failed to access() file %s (%s)\n", iso, strerror(e));
    return Status::Failed();
  }
  std::string copy;
  if (Status st = CopyPath(fn, out_dir, "Failed to run the command %s (%s)\n", copy, text); !st.ok()) return st;
  // The parent comes first, as the second directory lies inside it. Both are made even when the
  // copy goes to another output directory.
  for (const char *d : {"/install/", kInstallTmp}) {
    if (const int e = instcomm_create_dir(d); e != 0) {
      IMG_LOG("ss", "%s: Error! failed to create %s\n", fn, d);
      inst_errmsg_add_error(text, "Failed to create directory %s\n", d);
      return Status::PlainErrno(e);
    }
  }
  // Declared before the mount holder below and so destroyed after it: a directory can't be removed
  // while an image is mounted on it.
  WorkDir own(ReportLeftDir);
  std::string dir;
  if (mount_dir != nullptr) {
    if (access(mount_dir, F_OK) != 0) {
      const int e = errno;
      IMG_LOG("s", "Failed to access directory %s\n", mount_dir);
      inst_errmsg_add_error(text, "Failed to access() directory %s (%s)\n", mount_dir, strerror(e));
      return Status::Failed();
    }
    dir = mount_dir;
  } else {
    const std::string templ = TempTemplate("iso");
    if (own.Make(templ) != 0) {
      const int e = errno;
      IMG_LOG("ss", "%s: Error! failed to mkdtemp %s\n", fn, templ.c_str());
      inst_errmsg_add_error(text, "Failed to mkdtemp() directory %s (%s)\n", templ.c_str(), strerror(e));
      return Status::Errno(e);
    }
    dir = own.path();
  }
  (void)inst_runcmd_outbuff(nullptr, 0, "losetup -a 2>&1");
  // The callback only logs. The caller's error text is added once, after the retries have ended,
  // so it doesn't fill up with a message for each failed attempt.
  const Status mst = MountWithRetry(iso, dir, 3, [&](Status st) {
    IMG_LOG("sD", "Error! mount failed in %s, rc=%ld\n", fn, static_cast<long>(st.code()));
    IMG_LOG("", "Retrying mount\n");
  });
  if (!mst.ok()) {
    const int e = LastErrno();
    IMG_LOG("sss", "%s: ERROR! failed to mount iso %s to directory %s\n", fn, iso, dir.c_str());
    inst_errmsg_add_error(text, "Failed to mount the ISO %s to the directory %s (%s)\n", iso, dir.c_str(), strerror(e));
    return Status::Errno(e);
  }
  // Set as soon as the mount stands and before anything is copied, so a caller with its own
  // directory knows of the mount even if a later step fails.
  if (mounted != nullptr) *mounted = 1;
  // Only a mount on a directory of this call's own is undone here.
  ScopedMount mine;
  if (own.made()) mine.Hold(dir);
  Status st;
  const std::string src = dir + "/" + kInfoName;
  // Text for the error message only; CopyFile does the copying.
  const std::string cmd = "cp -- " + ShellQuotePath(src) + " " + ShellQuotePath(copy);
  struct stat sb;
  // The image's file must be a file of the image, not a link out of it.
  if (const int e = CopyFile(src, copy, O_NOFOLLOW); e != 0) {
    IMG_LOG("ssssds", "ERROR: %s failed to copy iso info file from %s to %s: %d(%s)\n", fn, src.c_str(), copy.c_str(),
            e, strerror(e));
    inst_errmsg_add_error(text, "Failed to run the command '%s' (%s)\n", cmd.c_str(), strerror(e));
    st = Status::Errno(e);
  } else if (strstr(iso, "-golden") != nullptr || Exists(dir + "/giso_info.txt")) {
    // An ISO counts as golden if "-golden" occurs anywhere in its path, directories included, or
    // if the image has a giso_info.txt. The YAML is then required: without it the whole call
    // fails, although the info file has been copied.
    IMG_LOG("", "INFO: ISO is a GISO. Copying the .yml file.\n");
    const std::string ysrc = dir + "/" + kYamlName;
    // The YAML goes next to the info copy, so it follows out_dir too.
    const std::string ydst = DirOf(copy) + "/" + kYamlName;
    // lstat() doesn't follow a link, so a link fails the regular file test, and the copy is tried
    // only after that test. The assignment inside the condition leaves st at success when the copy
    // worked; the branch below replaces other results with the general failure.
    if (lstat(ysrc.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) ||
        !(st = Status::Code(instcomm_copy_text_file(ysrc.c_str(), ydst.c_str()))).ok()) {
      IMG_LOG("ss", "ERROR: Could not copy %s to %s\n", ysrc.c_str(), ydst.c_str());
      st = Status::Failed();
    }
  }
  // True only for a mount on this call's own directory. Trouble while undoing it is logged and
  // leaves st, the result of the copying, unchanged.
  if (mine.active()) {
    if (const int e = mine.Unmount(); e != 0) {
      IMG_LOG("ssds", "%s: ERROR! failed to umount iso directory %s: %d(%s). Ignore the error.\n", fn, dir.c_str(), e,
              strerror(e));
      // Gives up the hold after a failed unmount, so the holder has nothing left to undo at the
      // end of the function.
      mine.Release();
    }
    if (own.Remove() == 0) {
      IMG_LOG("ss", "%s: Deleted %s dir \n", fn, dir.c_str());
    } else {
      IMG_LOG("sss", "%s: Error removing %s dir (%s), ignoring...\n", fn, dir.c_str(), strerror(errno));
    }
  }
  return st;
}

// Passes no output directory to FileByMount, so both files land in kInstallTmp under the two names
// built here. The caller's record is set only after parsing and validation have both succeeded.
Status InfoByMount(const char *iso, const char *mount_dir, iso_info **out, uint8_t *mounted, char **text) {
  static const char fn[] = "instcomm_get_iso_info_by_mount";
  const std::string copy = std::string(kInstallTmp) + "/" + kInfoName;
  const std::string yml = std::string(kInstallTmp) + "/" + kYamlName;
  // A YAML copy of an earlier image must not label this one.
  RemoveCopy(fn, yml);
  if (Status st = FileByMount(iso, nullptr, mount_dir, mounted, text); !st.ok()) {
    IMG_LOG("ss", "%s: instcomm_get_iso_info_file_by_mount() failed to extract iso info file from iso %s\n", fn, iso);
    // A YAML copy may have been started before the failure; it must not stay behind.
    RemoveCopy(fn, yml);
    return st;
  }
  iso_info *rec = nullptr;
  Status st = Status::Code(instcomm_get_iso_info_from_mdata_file(copy.c_str(), &rec, text));
  // Takes ownership at once, so the record is freed on the paths that don't hand it over. After a
  // failed read it holds null.
  IsoInfoPtr owned(rec);
  if (!st.ok()) {
    IMG_LOG("ss", "%s: failed to get iso info from file %s\n", fn, copy.c_str());
  } else {
    // The file's presence marks a golden ISO: older copies were removed at the start, and
    // FileByMount writes one only for such an image.
    if (Exists(yml)) {
      char label[128] = "";
      // A label that can't be read doesn't fail the call: the record goes out without one, so a
      // caller can get success together with an error text.
      if (instcomm_get_giso_label(yml.c_str(), label, sizeof label) != 0) {
        IMG_LOG("ss", "%s: failed to get GISO label from file %s\n", fn, yml.c_str());
        inst_errmsg_add_error(text, "Failed to get GISO label from file %s\n", yml.c_str());
      } else if (strcmp(label, "__None__") != 0) {
        // Reached only for a real label; "__None__" leaves giso_label null, the same as for an
        // image without a YAML.
        owned->giso_label = DupText(label);
        IMG_LOG("s", "INFO: GISO-Label = %s\n", label);
      }
    }
    // The macro's text stands directly before the function name, so it has to end in a way that
    // lets a shell command follow.
    const std::string cmd =
        std::string(INSTCOMM_INSTALL_FUNCTIONS_SOURCE) + "validate_iso " + ShellQuotePath(iso) + " " + " 2>&1";
    // The command is passed as an argument to "%s": a percent sign in the image path would
    // otherwise be read as a format directive.
    if (inst_runcmd_outbuff(nullptr, 0, "%s", cmd.c_str()) != 0) {
      IMG_LOG("", "The md5sum of initrd doesnt match. The iso is corrupted\n");
      inst_errmsg_add_error(text, "Validation of ISO %s failed, ISO is corrupt\n", iso);
      // The record was parsed but is not handed over: it is freed with owned, and the caller's out
      // pointer stays as it was.
      st = Status::Error(INSTCOMM_E_ISO_CORRUPT);
    } else {
      *out = owned.release();
    }
  }
  // Both copies go on success and on failure, so the next image doesn't find them.
  RemoveCopy(fn, copy);
  RemoveCopy(fn, yml);
  return st;
}

}  // namespace
}  // namespace inst::image

using namespace inst::image;
using inst::Status;

extern "C" {

uint64_t instcomm_get_iso_info_file_by_isoinfo(const char *iso, const char *out_dir, char **err) {
  // Lives outside the guarded call, so messages added before an exception still reach the caller.
  char *text = nullptr;
  const uint64_t st = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (iso == nullptr) {
      IMG_NULL_LOG("instcomm_get_iso_info_file_by_isoinfo");
      return Status::Invalid();
    }
    return FileByIsoinfo(iso, out_dir, &text);
  });
  inst_errmsg_hand_over(err, text);
  return st;
}

// The only required pointers are the image and the output record; a null out_dir selects the
// default directory.
uint64_t instcomm_get_iso_info_by_isoinfo(const char *iso, const char *out_dir, iso_info **out, char **err) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (iso == nullptr || out == nullptr) {
      IMG_NULL_LOG("instcomm_get_iso_info_by_isoinfo");
      return Status::Invalid();
    }
    return InfoByIsoinfo(iso, out_dir, out, err);
  });
}

// Only iso has to be given. A null out_dir means the default directory, a null mount_dir a
// temporary mount undone before the return, and a null mounted that the caller doesn't want the
// flag.
uint64_t instcomm_get_iso_info_file_by_mount(const char *iso, const char *out_dir, const char *mount_dir,
                                             uint8_t *mounted, char **err) {
  char *text = nullptr;
  const uint64_t st = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (iso == nullptr) {
      IMG_NULL_LOG("instcomm_get_iso_info_file_by_mount");
      return Status::Invalid();
    }
    return FileByMount(iso, out_dir, mount_dir, mounted, &text);
  });
  inst_errmsg_hand_over(err, text);
  return st;
}

uint64_t instcomm_get_iso_info_by_mount(const char *iso, const char *mount_dir, iso_info **out, uint8_t *mounted,
                                        char **err) {
  char *text = nullptr;
  const uint64_t st = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (iso == nullptr || out == nullptr) {
      IMG_NULL_LOG("instcomm_get_iso_info_by_mount");
      return Status::Invalid();
    }
    return InfoByMount(iso, mount_dir, out, mounted, &text);
  });
  inst_errmsg_hand_over(err, text);
  return st;
}

uint64_t instcomm_get_iso_info_file(const char *iso, const char *out_dir) {
  const inst::ExportedCall exported;
  char *text = nullptr;
  const uint64_t st = instcomm_get_iso_info_file_by_mount(iso, out_dir, nullptr, nullptr, &text);
  // The text belongs to this function and is dropped: callers of this form get the status alone.
  free(text);
  return st;
}

uint64_t instcomm_get_iso_info_from_iso(const char *iso, const char *mount_dir, iso_info **out, uint8_t *mounted,
                                        char **err) {
  const inst::ExportedCall exported;
  char *text = nullptr;
  const uint64_t st = instcomm_get_iso_info_by_mount(iso, mount_dir, out, mounted, &text);
  // Adds a closing line after the messages of the inner steps, so the text runs from the cause to
  // the general failure.
  if (st != 0) inst_errmsg_add_error(&text, "Failed to get ISO information by mount\n");
  inst_errmsg_hand_over(err, text);
  return st;
}

}  // extern "C"
