// The version of a netboot image, from the metadata file inside its initrd.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "base/c_boundary.h"
#include "image/cpio_scan.h"
#include "image/image_internal.h"
#include "image/initrd.h"

namespace inst::image {
namespace {

// Reads the version of a netboot image by unpacking one named member of its initrd into a
// temporary directory and parsing that file. The exported function checks its pointers and calls
// this worker under a guard. The steps run in a fixed order, and the caller's version is written
// only after all of them have succeeded.
Status NbiVersion(const char *initrd, const char *member, char **version) {
  static const char fn[] = "instcomm_get_nbi_initrd_version_info";
  // The name is joined to the extraction directory below, so it is checked before anything is
  // created or unpacked.
  if (!SafeMemberName(member)) {
    IMG_LOG("ss", "%s: member name %s leaves the extraction directory; refused\n", fn, member);
    return Status::Invalid();
  }
  // A fresh directory per call: a file left by an earlier call can never be
  // read as this initrd's metadata.
  WorkDir work(ReportLeftDir);
  if (work.Make(TempTemplate("initrd")) != 0) {
    // Saved at once, because the logging call may change errno.
    const int e = errno;
    IMG_LOG("ss", "%s: Error! failed to mkdtemp (%s)\n", fn, strerror(e));
    return Status::Errno(e);
  }
  // Members are unpacked one level down, so none of them can collide with cpio.log beside it.
  const std::string root = work.path() + "/root";
  if (mkdir(root.c_str(), 0700) != 0) return Status::Errno(errno);
  const InitrdUnpack u = UnpackInitrd(initrd, {member}, root, work.path() + "/cpio.log");
  if (u.outcome == InitrdUnpack::kRefused) {
    IMG_LOG("sss", "%s: initrd %s refused: %s\n", fn, initrd, u.why.c_str());
    return Status::Failed();
  }
  if (u.outcome != InitrdUnpack::kDone) {
    IMG_LOG("ssD", "%s: failed to extract %s rc=%ld\n", fn, member, static_cast<long>(u.wait_status));
    // Going through int64_t keeps a negative status negative in 64 bits: -1 becomes all ones.
    return Status::Code(static_cast<uint64_t>(static_cast<int64_t>(u.wait_status)));
  }
  const std::string file = root + "/" + member;
  struct stat sb;
  iso_info *rec = nullptr;
  Status st = Status::Failed();
  // lstat does not follow links, so a symbolic link unpacked under this name is not read. For a
  // link, a directory or a missing file the status stays Failed.
  if (lstat(file.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) st = ReadNbiInfo(file.c_str(), &rec);
  if (!st.ok()) {
    IMG_LOG("s", "Failed to retrieve info for file %s\n", initrd);
    return st;
  }
  IsoInfoPtr owned(rec);
  *version = DupText(owned->version);
  IMG_LOG("s", "V2 nbi_initrd_version = %s\n", *version);
  return Status::OK();
}

}  // namespace
}  // namespace inst::image

extern "C" uint64_t instcomm_get_nbi_initrd_version_info(const char *initrd, const char *member, char **version) {
  using namespace inst::image;
  using inst::Status;
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (initrd == nullptr || member == nullptr || version == nullptr) {
      IMG_NULL_LOG("instcomm_get_nbi_initrd_version_info");
      return Status::Invalid();
    }
    return NbiVersion(initrd, member, version);
  });
}
