// Validation of a service-pack image and service-pack names.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "base/scoped_mount.h"
#include "instcomm_image.h"
#include "instcomm_rpm.h"
#include "instcomm_runner.h"
#include "instcomm_sp.h"
#include "runner/argv_runner.h"
#include "servicepack/sp_common.h"

using inst::Status;

namespace {

// Checks service-pack images and names, leaving the naming rules to the installation scripts or to
// instcomm_is_sp. To validate an image it is mounted, the script is asked for the service pack's
// name, the RPMs in the mounted folder are validated, and the mount is removed whatever the
// answers were. The other functions judge a single file name, pick the service packs out of a
// package list, or copy the names from a finished list. Scripts are started from argument arrays,
// so a path or name stays one argument.
constexpr const char kScript[] = "/opt/vexil/tessarin/bin/install-functions.py";
// Error text may fill up to this many bytes, terminator included, so the buffer that callers pass
// to instcomm_validate_sp must be at least this large.
constexpr size_t kErrRoom = 4095;

// A macro and not a function, so that __LINE__ is the line of the failed check.
#define SP_NULL_LOG(fn) INST_TRACE("ssd", "Unexpected NULL pointer %s found in %s:%d\n", "_PTR_", fn, __LINE__)

// The runner keeps a command's output less its one trailing line break.
std::string Output(const inst::runner::ArgvRun &run, size_t room) {
  std::string out = run.out;
  // Removes one more line break if the output still ends in one, so a name doesn't carry it along.
  if (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // Leaves space for the terminator: a room of 256 keeps at most 255 characters.
  if (out.size() > room - 1) out.resize(room - 1);
  return out;
}

// Cuts the text to limit - 1 characters and always terminates it. A null buffer means the caller
// gets no message. The "%s" keeps percent signs in script output from being read as formats.
void PutText(char *buf, size_t limit, const std::string &text) {
  if (buf != nullptr) snprintf(buf, limit, "%s", text.c_str());
}

}  // namespace

// Writes *text only when the script fails. The caller then frees it, and the status is the
// script's own.
extern "C" uint64_t instcomm_validate_sp_rpms(const char *dir, char **text) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (dir == nullptr || text == nullptr) {
      SP_NULL_LOG("instcomm_validate_sp_rpms");
      return Status::Invalid();
    }
    const inst::runner::ArgvRun run = inst::runner::RunArgv({kScript, "validate_sp_rpms", dir});
    if (run.status == 0) return Status::OK();
    const std::string out = Output(run, 512);
    INST_TRACE("s", "SPERROR: %s\n", out.c_str());
    *text = strdup(out.c_str());
    return Status::Code(run.status);
  });
}

// On success *name is a heap string for the caller to free. *name has to be null on entry, because
// the cleanup at the end frees any pointer found there after a failure. *err is different: it
// points to the caller's own buffer, which is written into and never replaced.
extern "C" uint64_t instcomm_validate_sp(const char *image, char **name, char **err) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (image == nullptr || name == nullptr || err == nullptr) {
      SP_NULL_LOG("instcomm_validate_sp");
      return Status::Invalid();
    }
    char *dir = nullptr;
    char *msg = nullptr;
    Status status = Status::Code(instcomm_mount_iso(image, &dir, &msg));
    if (!status.ok()) {
      // The mount may fail without a message, and the buffer then keeps its old content.
      if (msg != nullptr) PutText(*err, kErrRoom, msg);
      free(msg);
      return status;
    }
    free(msg);
    {
      // Unmounted on every way out, then its folder removed.
      inst::ScopedMount mount;
      mount.Hold(dir);
      const inst::runner::ArgvRun run = inst::runner::RunArgv({kScript, "get_sp_name", dir});
      const std::string out = Output(run, 256);
      if (run.status != 0) {
        PutText(*err, 256, out);
        // The statuses set in this chain are only returned at the end, so every branch passes
        // through the unmount and the release of dir.
        status = Status::Code(run.status);
      } else if ((*name = strdup(out.c_str())) == nullptr) {
        status = Status::NoMemory();
        PutText(*err, kErrRoom, "ERROR: Insufficient memory for sp name\n");
      } else {
        char *why = nullptr;
        // The name is already stored at this point. If the RPM check fails, it is taken back after
        // the block so that a failure never hands out a name.
        status = Status::Code(instcomm_validate_sp_rpms(dir, &why));
        if (!status.ok() && why != nullptr) PutText(*err, kErrRoom, why);
        free(why);
      }
      // Unmounted explicitly here because the folder can only be removed once nothing is mounted
      // on it. If the unmount fails, the folder stays.
      if (mount.Unmount() == 0) (void)rmdir(dir);
    }
    free(dir);
    if (!status.ok() && *name != nullptr) {
      free(*name);
      *name = nullptr;
    }
    return status;
  });
}

// The answer is in *flag: 1 when the script exits with 0, and 0 for any other result of the run.
// The status is OK in both cases, so it says nothing about the name.
extern "C" uint64_t find_if_file_name_is_service_pack(const char *name, uint8_t *flag) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (name == nullptr || flag == nullptr) {
      SP_NULL_LOG("find_if_file_name_is_service_pack");
      return Status::Invalid();
    }
    *flag = 0;
    // The name reaches the script function as its argument, never as shell text.
    const inst::runner::ArgvRun run = inst::runner::RunArgv(
        {"/bin/bash", "-c", "source /opt/vexil/tessarin/bin/install-functions.sh;  is_file_name_sp \"$1\"", "bash",
         name});
    if (run.status == 0) *flag = 1;
    return Status::OK();
  });
}

// Keeps the names that instcomm_is_sp accepts, in their input order. Null entries are skipped.
extern "C" uint64_t instcomm_get_sp_names_from_list(char **pkgs, uint32_t count, char ***names, int32_t *out_count) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (names == nullptr || out_count == nullptr) {
      SP_NULL_LOG("instcomm_get_sp_names_from_list");
      return Status::Invalid();
    }
    // Here a count of 0 clears both outputs, unlike in instcomm_get_sp_count, and pkgs may then be
    // null.
    if (count == 0) {
      INST_TRACE("", "No Packages to process\n");
      *names = nullptr;
      *out_count = 0;
      return Status::OK();
    }
    if (pkgs == nullptr) {
      SP_NULL_LOG("instcomm_get_sp_names_from_list");
      return Status::Invalid();
    }
    std::vector<std::string> kept;
    for (uint32_t i = 0; i < count; ++i) {
      if (pkgs[i] == nullptr) continue;
      if (instcomm_is_sp(pkgs[i])) {
        INST_TRACE("s", "Pkg %s is SP\n", pkgs[i]);
        kept.emplace_back(pkgs[i]);
      } else {
        INST_TRACE("s", "Pkg %s NOT A SP\n", pkgs[i]);
      }
    }
    *names = inst::sp::HeapList(kept, 1);
    *out_count = static_cast<int32_t>(kept.size());
    return Status::OK();
  });
}

extern "C" uint64_t instcomm_get_sp_names_from_sp_list(const service_pack *sp, char ***names, int32_t *count) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (sp == nullptr || names == nullptr || count == nullptr) {
      SP_NULL_LOG("instcomm_get_sp_names_from_sp_list");
      return Status::Invalid();
    }
    // Without bit 0 the count is not to be trusted and is taken as 0. The call then returns OK and
    // leaves the outputs alone.
    const uint32_t n = marsh_presence_test(sp->presence, 0) ? sp->count : 0;
    INST_TRACE("sd", "SPINFO: %s Found  %d SP's\n", "instcomm_get_sp_names_from_sp_list", static_cast<int32_t>(n));
    if (n == 0) return Status::OK();
    if (sp->sp_details == nullptr) return Status::Invalid();
    // The copies are collected first and handed over at the end, so a null name in the middle of
    // the list returns an error with the outputs unchanged.
    std::vector<std::string> out;
    for (uint32_t i = 0; i < n; ++i) {
      const char *nm = sp->sp_details[i].name;
      if (nm == nullptr) {
        SP_NULL_LOG("instcomm_get_sp_names_from_sp_list");
        return Status::Invalid();
      }
      INST_TRACE("s", "SPINFO: SP Name %s\n", nm);
      out.emplace_back(nm);
    }
    *names = inst::sp::HeapList(out);
    *count = static_cast<int32_t>(out.size());
    return Status::OK();
  });
}
