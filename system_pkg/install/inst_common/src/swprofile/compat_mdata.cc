// Versions of package files and the compatibility metadata (XML files) of an
// image, of further package files and of the installed software, gathered by
// the outside script instcommon_rpm.sh.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/c_boundary.h"
#include "base/file_ops.h"
#include "instcomm_bundle.h"
#include "instcomm_image.h"
#include "instcomm_status.h"
#include "instcomm_swprofile.h"
#include "rpm/rpm_log.h"
#include "runner/child_run.h"
#include "base/shell_quote.h"

using inst::Status;

namespace {

constexpr const char kScript[] = "/opt/vexil/tessarin/bin/instcommon_rpm.sh";
constexpr const char kInstalledMdata[] = "/opt/vexil/tessarin/etc/compat-mdata/";
constexpr const char kCache[] = "/install/instmgr_cache/";
constexpr const char kScriptOut[] = "/tmp/instcommon_rpm.sh.out";
// Command lines are held to what the script's callers accept.
constexpr int kCmdBuffer = 4097;

// False (after the buffer message) when the command would not fit.
bool Fits(const std::string &cmd) {
  if (cmd.size() < static_cast<size_t>(kCmdBuffer)) return true;
  RPM_LOG("sdd", "Buffer underrun error. Command %s. Buff size given %d, needed %d\n", cmd.c_str(), kCmdBuffer,
          static_cast<int>(cmd.size() + 1));
  return false;
}

// The path as given when something is there, else under the image cache; ""
// when neither exists. A cache path longer than limit is not looked for.
std::string Locate(const char *path, size_t limit, std::string *cache_path = nullptr) {
  if (inst::Exists(path)) return path;
  const std::string cached = std::string(kCache) + path;
  if (cache_path != nullptr) *cache_path = cached;
  if (cached.size() >= limit) return "";
  return inst::Exists(cached) ? cached : "";
}

// Runs one script mode through the output-copying runner.
Status RunScript(const std::string &cmd) {
  if (!Fits(cmd)) return Status::Failed();
  const uint64_t st = instcomm_exec_cmd_with_output_redirect(cmd.c_str());
  if (st == 0) return Status::OK();
  RPM_LOG("D", "cmd failed, %ld \n", static_cast<long>(st));
  return Status::Failed();
}

// Removes everything inside dir (nothing there is no failure). 0 or an errno.
int EmptyDir(const std::string &dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return ec.value() == ENOENT ? 0 : ec.value();
  for (const auto &entry : it) {
    if (const int e = inst::RemoveTree(entry.path().string()); e != 0) return e;
  }
  return 0;
}

}  // namespace

extern "C" {

uint64_t instcomm_pkg_get_version(const char *path, char **version) {
  const char *const fn = __func__;  // the lambda below has a name of its own
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (path == nullptr || version == nullptr) {
      RPM_LOG("sd", "Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
      if (version != nullptr) *version = nullptr;
      return Status::Invalid();
    }
    *version = nullptr;
    const std::string file = Locate(path, 256);
    if (file.empty()) {
      RPM_LOG("s", "ERROR: given file %s does not exist\n", path);
      return Status::Failed();
    }
    uint32_t type = 0;
    int32_t subtype = 0;
    bundle_info *bundle = nullptr;
    iso_info *iso = nullptr;
    char *err = nullptr;
    Status st = Status::Code(instcomm_get_file_package_type(file.c_str(), &type, &subtype, nullptr, &bundle, &err));
    const char *found = nullptr;
    if (!st.ok()) {
      RPM_LOG("ss", "ERROR! %s failed to determine package type for file '%s'\n", fn, file.c_str());
    } else if (type == INST_PKG_FILE_BUNDLE_PACKAGE || type == INST_PKG_FILE_BUNDLE_SMU ||
               type == INST_PKG_FILE_BUNDLE_KERNEL_SMU || type == INST_PKG_FILE_RPM) {
      if (bundle == nullptr || bundle->version == nullptr) {
        RPM_LOG("", "ERROR: invalid package info returned \n");
        st = Status::Failed();
      } else {
        found = bundle->version;
      }
    } else if (type == INST_PKG_FILE_ISO) {
      uint8_t mounted = 0;
      st = Status::Code(instcomm_get_iso_info_from_iso(file.c_str(), nullptr, &iso, &mounted, &err));
      if (!st.ok()) RPM_LOG("sD", "%s Failed to extract meta-data for ISO %ld\n", fn, static_cast<long>(st.code()));
      if (iso == nullptr || iso->version == nullptr) {
        RPM_LOG("", "ERROR: invalid iso info returned \n");
        st = Status::Failed();
      } else {
        found = iso->version;
      }
    } else {
      RPM_LOG("d", "ERROR: unsupported package type %d for which version can't be found\n", static_cast<int>(type));
      st = Status::Failed();
    }
    if (st.ok() && found != nullptr) {
      *version = strdup(found);
      if (*version == nullptr) st = Status::NoMemory();
    }
    free_bundle_info(&bundle);
    free_iso_info(&iso);
    free(err);
    return st;
  });
}

uint64_t instcomm_exec_cmd_with_output_redirect(const char *cmd) {
  return inst::CallGuarded(Status::Failed(), [&]() -> Status {
    if (cmd == nullptr) {
      RPM_LOG("", "Invalid command string passed to exec command");
      return Status::Failed();
    }
    // Callers size their commands for a redirect to the script's output file:
    // the check counts it.
    if (!Fits(std::string(cmd) + " > " + kScriptOut + " 2>&1")) return Status::Failed();
    RPM_LOG("s", "cmd:%s \n", cmd);
    // Standard output and error come through pipes rather than a fixed file in
    // /tmp, and reach the log line by line.
    inst::runner::ChildSpec spec;
    spec.path = "/bin/bash";
    spec.argv = {"bash", "-c", cmd};
    std::string out;
    const inst::runner::ChildOutcome run = inst::runner::RunChild(
        spec, std::nullopt, [&](inst::runner::Stream, std::string_view chunk) { out.append(chunk); });
    Status st;
    if (!run.exited_zero()) {
      RPM_LOG("D", "cmd failed, %ld \n", static_cast<long>(run.waited ? run.wait_status : -1));
      st = Status::Failed();
    }
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find('\n', at);
      end = end == std::string::npos ? out.size() : end + 1;
      const std::string line = out.substr(at, end - at);
      RPM_LOG("s", "%s", line.c_str());
      at = end;
    }
    return st;
  });
}

uint64_t instcomm_get_installed_compat_info(const char *out_dir) {
  return inst::CallGuarded(Status::Failed(), [&]() -> Status {
    if (out_dir == nullptr) {
      RPM_LOG("", "Invalid output directory in get compat info\n");
      return Status::Failed();
    }
    return RunScript(std::string(kScript) + " LATEST_FILE '" + kInstalledMdata + "' " +
                     inst::runner::ShellQuotePath(out_dir));
  });
}

uint64_t instcomm_get_compat_info_frm_image(int is_iso, const char *out_dir, const char *path) {
  return inst::CallGuarded(Status::Failed(), [&]() -> Status {
    if (out_dir == nullptr || path == nullptr) {
      RPM_LOG("", "Invalid input to extract compat info \n");
      return Status::Failed();
    }
    std::string cache_path;
    const std::string file = Locate(path, kCmdBuffer - 1, &cache_path);
    if (file.empty()) {
      RPM_LOG("s", "Invalid image path %s specified in get compat info\n", cache_path.c_str());
      return Status::Failed();
    }
    const char *mode = is_iso != 0 ? " COMPAT_FILES_FRM_ISO  " : " COMPAT_FILES_FRM_NON_ISO  ";
    return RunScript(std::string(kScript) + mode + inst::runner::ShellQuotePath(file) + " " +
                     inst::runner::ShellQuotePath(out_dir));
  });
}

uint64_t instcomm_extract_compat_mdata_xml_files(const char *iso, char **pkgs, int32_t count, char **dir) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (dir != nullptr) *dir = nullptr;
    if (iso == nullptr && count == 0) RPM_LOG("", "Info: No V2 image details passed to init compat validation");
    if (count != 0 && pkgs == nullptr) {
      RPM_LOG("", "Invalid v2 package list passed to extract compat mdata files");
      return Status::Failed();
    }
    // The directory is handed to the caller: it is made afresh, never through a
    // link that someone put in its place.
    const std::string xml_dir = INSTCOMM_COMPAT_XML_DIR;
    const std::string bare = xml_dir.substr(0, xml_dir.size() - 1);
    struct stat st_link;
    if (lstat(bare.c_str(), &st_link) == 0 && S_ISLNK(st_link.st_mode)) {
      RPM_LOG("s", "ERROR: %s is a symbolic link, refusing to use it\n", bare.c_str());
      return Status::Failed();
    }
    // Emptied in place: the directory may be a mount point of its own.
    RPM_LOG("s", "cmd:rm -rf %s > /dev/null 2>&1 \n", xml_dir.c_str());
    if (const int e = EmptyDir(bare); e != 0) {
      RPM_LOG("D", "cmd failed, %ld \n", static_cast<long>(e));
      return Status::Failed();
    }
    RPM_LOG("s", "cmd:mkdir -p %s > /dev/null 2>&1 \n", xml_dir.c_str());
    if (const int e = inst::MakeDirs(bare, 0755); e != 0) {
      RPM_LOG("D", "cmd failed, %ld \n", static_cast<long>(e));
      return Status::Failed();
    }
    if (iso != nullptr) {
      if (const Status st = Status::Code(instcomm_get_compat_info_frm_image(1, xml_dir.c_str(), iso)); !st.ok())
        return st;
    }
    for (int32_t i = 0; i < count; ++i) {
      if (const Status st = Status::Code(instcomm_get_compat_info_frm_image(0, xml_dir.c_str(), pkgs[i])); !st.ok())
        return st;
    }
    if (const Status st = Status::Code(instcomm_get_installed_compat_info(xml_dir.c_str())); !st.ok()) return st;
    if (dir != nullptr) {
      *dir = strdup(xml_dir.c_str());
      if (*dir == nullptr) return Status::NoMemory();
    }
    return Status::OK();
  });
}

}  // extern "C"
