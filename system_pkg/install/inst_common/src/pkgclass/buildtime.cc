// When a package was built: the BUILDTIME of an installed package or package
// file, or (old package format) when its bundle's metadata file was written.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/c_boundary.h"
#include "base/status.h"
#include "foundation/util_trace.h"
#include "inst_errmsg.h"
#include "inst_pkg_fmt.h"
#include "instcomm_pkgclass.h"
#include "instcomm_rpm.h"
#include "instcomm_status.h"
#include "runner/runner_settings.h"

namespace {
// Finds the build time of a package in one of two places, chosen by the global format flag: the
// modification time of bundle_info.txt in dir, or the package's RPM metadata. An installed value
// of 1 means that package is the name of an installed package; otherwise it is a file, whose type
// is checked first. The caller's buildtime is written only on success, while the error text is
// handed over on every outcome. This constant is the path of a marker file that makes the
// new-format branch fail.
constexpr const char kMarker[] = "/tmp/emh_ut_stub_sdr_agt3";
using inst::Status;
}  // namespace

extern "C" uint64_t instcomm_get_package_buildtime(const char *dir, const char *package, uint64_t *buildtime,
                                                   const char *root, uint8_t installed, char **err) {
  // Declared outside the guarded part, so text gathered before an exception still reaches the
  // hand-over at the end.
  char *text = nullptr;
  const uint64_t status = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    const bool new_fmt = g_inst_pkg_fmt_info.new_fmt == 1;
    // Only the old format reads dir, so it may be null when new_fmt is 1.
    if ((dir == nullptr && !new_fmt) || package == nullptr || buildtime == nullptr) {
      INST_TRACE("ssd", "Unexpected NULL pointer %s found in %s:%d\n", "_PTR_", "instcomm_get_package_buildtime",
                 __LINE__);
      return Status::Invalid();
    }
    if (installed != 1) {
      uint32_t type = 0;
      const uint64_t st = instcomm_get_file_type(package, &type);
      if (st != 0) {
        inst_errmsg_add_error(&text, "Failed to run the command 'file -Lb %s'\n", package);
        return Status::Code(st);
      }
    }
    uint64_t when = 0;
    if (!new_fmt) {
      const std::string meta = std::string(dir) + "/bundle_info.txt";
      struct stat st;
      if (access(meta.c_str(), F_OK) != 0) {
        // Kept in a local because the trace and message calls may change errno before it is
        // returned.
        const int e = errno;
        INST_TRACE("ss", "ERROR: no meta-data file found for bundle %s (expected at %s)\n", package, meta.c_str());
        inst_errmsg_add_error(&text, "Failed to access() file %s (%s)\n", meta.c_str(), strerror(e));
        return Status::Errno(e);
      }
      if (stat(meta.c_str(), &st) != 0) {
        const int e = errno;
        INST_TRACE("sd", "ERROR: Failed to stat bundle meta-data file %s: errno=%d\n", meta.c_str(), e);
        inst_errmsg_add_error(&text, "Failed to stat() file %s (%s)\n", meta.c_str(), strerror(e));
        return Status::Errno(e);
      }
      when = static_cast<uint64_t>(st.st_mtime);
    } else {
      struct stat st;
      const bool marker = inst::runner::RootMarkerPresent(kMarker);
      // An installed package is given by name and not by path, so stat is skipped for it.
      if ((installed != 1 && stat(package, &st) != 0) || marker) {
        // With the marker present, stat may have succeeded or not run at all, and errno would then
        // be stale; EIO is reported instead.
        const int e = marker ? EIO : errno;
        INST_TRACE("sd", "ERROR: Failed to stat bundle rpm_name %s: errno=%d\n", package, e);
        inst_errmsg_add_error(&text, "Failed to stat() file %s (%s)\n", package, strerror(e));
        // Removing the marker lets the next call through to the real lookup.
        unlink(kMarker);
        return Status::Errno(e);
      }
      rpm_mdata *md = nullptr;
      uint64_t rc = search_in_list(package, installed, &md, root);
      if (rc == 0 && md != nullptr) {
        when = md->buildtime;
        INST_TRACE("D", "RPMINFO: buildtime %lu\n", static_cast<unsigned long>(when));
      } else {
        // A lookup that succeeds without giving a record counts as a failure, so the build time is
        // never read through a null pointer.
        if (rc == 0) rc = Status::Invalid().code();
        INST_TRACE("sD", "RPMERROR: Failed to get build time of rpm: %s rc = %ld\n", package, static_cast<long>(rc));
        // A host-OS package passed as installed is let through although no record was found. The
        // caller then gets success and a build time of 0.
        if (installed != 0 && instcomm_is_hostos_pkg(package) != 0) {
          INST_TRACE("", "Ignoring get build time error as above package is HostOS package\n");
          rc = 0;
        }
        if (rc != 0) return Status::Code(rc);
      }
    }
    *buildtime = when;
    return Status::OK();
  });
  inst_errmsg_hand_over(err, text);
  return status;
}
