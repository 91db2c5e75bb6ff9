// The image YAML through the image-metadata tool: the whole metadata of an
// image, and the golden-ISO label.
#include <libgen.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/c_boundary.h"
#include "image/image_internal.h"
#include "image/image_text.h"
#include "inst_errmsg.h"
#include "instcomm_rpm.h"
#include "instcomm_runner.h"
#include "base/shell_quote.h"

namespace inst::image {
namespace {

constexpr const char kHintTool[] = "/opt/vexil/tessarin/bin/provides_hint.py";
constexpr const char kSpYamlDir[] = "/misc/disk1/tftpboot/";
// Longest command BundleMeta will run; a longer one is reported just like a failed tool.
constexpr size_t kMaxCommand = 4095;

// Works on a copy because basename may write into its argument; the result is copied out before
// that buffer goes away.
std::string BaseName(const char *path) {
  std::string copy = path;
  return basename(copy.data());
}

// Everything but the found flag, which the caller writes at the end.
void BundleMeta(const char *image, bool &found, char **meta, uint8_t all, const char *vm_type, char **text) {
  static const char fn[] = "instcomm_get_bundle_meta";
  uint32_t type = 0;
  if (instcomm_get_file_type(image, &type) != 0) {
    IMG_LOG("s", "ERROR:%s: Failed to get package type\n", fn);
    inst_errmsg_add_error(text, "ERROR: Failed to get package type\n");
    return;
  }
  std::string yml;
  WorkDir dir(ReportLeftDir);
  // Declared after dir, so it is destroyed before dir on every way out: the mount goes before the
  // directory it sits on.
  ScopedMount mount;
  bool golden = false;
  // This type is neither mounted nor checked for existence; its YAML is looked up by the image's
  // file name alone. The doubled slash in the path is harmless.
  if (type == INST_FILE_TYPE_SP) {
    yml = std::string(kSpYamlDir) + "/" + BaseName(image);
  } else {
    if (!Exists(image)) {
      IMG_LOG("ss", "ERROR: %s: File %s doesn't exist\n", fn, image);
      inst_errmsg_add_error(text, "ERROR: %s: File %s doesn't exist\n", fn, image);
      return;
    }
    // Matches anywhere in the path, folder names included.
    golden = strstr(image, "-golden") != nullptr;
    const std::string templ = TempTemplate("iso");
    if (dir.Make(templ) != 0) {
      IMG_LOG("ss", "ERROR: %s: Failure mkdtemp %s\n", fn, templ.c_str());
      inst_errmsg_add_error(text, "ERROR: %s: Failure mkdtemp %s\n", fn, templ.c_str());
      return;
    }
    const Status st = MountWithRetry(image, dir.path(), 1, [](Status) {});
    if (!st.ok()) {
      const long rc = static_cast<long>(st.code());
      IMG_LOG("ssD", "ERROR: mount of %s failed in %s, rc=%ld\n", image, fn, rc);
      inst_errmsg_add_error(text, "ERROR: mount of %s failed in %s, rc=%ld\n", image, fn, rc);
      return;
    }
    // Reached only once the mount has succeeded, so the cleanup at the end runs just for images
    // mounted here.
    mount.Hold(dir.path());
    yml = dir.path() + "/okmykv_image_mdata.yml";
  }
  // A missing YAML does not end the call: the note goes into the error text, found stays false and
  // the unmount below still runs.
  if (!Exists(yml)) {
    IMG_LOG("ss", "INFO: %s: File %s doesn't exist. Will execute default behavior\n", fn, yml.c_str());
    inst_errmsg_add_error(text, "INFO: %s: File %s doesn't exist. Will execute default behavior\n", fn, yml.c_str());
  } else {
    std::string cmd = std::string(kHintTool) + " -f " + runner::ShellQuotePath(yml);
    if (golden) cmd += " -g ";
    if (all != 0) cmd += " -a ";
    // With all at 0, vm_type is passed alone; at 1 it is dropped in favour of -a; any other value
    // passes both.
    if (all != 1 && vm_type != nullptr) cmd += " -v " + runner::ShellQuote(vm_type);
    char *out = nullptr;
    // The length is tested first, so an overlong command never runs and out is still null, which
    // free accepts.
    if (cmd.size() > kMaxCommand || inst_runcmd_buffer(cmd.c_str(), &out) != 0) {
      free(out);
      IMG_LOG("ss", "ERROR: %s: Failed to get output of %s\n", fn, cmd.c_str());
      inst_errmsg_add_error(text, "ERROR: %s: Failed to get output of %s\n", fn, cmd.c_str());
    } else {
      IMG_LOG("s", "INFO: %s: Meta data support retrieved.\n", fn);
      // A tool that succeeds without printing still counts as found, with an empty text in place
      // of a null pointer.
      if (out == nullptr) out = DupText("");
      *meta = out;
      found = true;
    }
  }
  if (mount.active()) {
    if (const int e = mount.Unmount(); e != 0) {
      IMG_LOG("ssds", "ERROR: %s: Failed to unmount ISO file %s:%d(%s)\n", fn, image, e, strerror(e));
      inst_errmsg_add_error(text, "ERROR: %s: Failed to unmount ISO file %s:%d(%s)\n", fn, image, e, strerror(e));
      mount.Release();
    }
    // Copied first because the log lines name the directory after its removal.
    const std::string path = dir.path();
    if (dir.Remove() == 0) {
      IMG_LOG("ss", "%s: Deleted %s dir \n", fn, path.c_str());
    } else {
      IMG_LOG("sss", "%s: Error removing %s dir (%s), ignoring...\n", fn, path.c_str(), strerror(errno));
    }
  }
}

}  // namespace

// Judges the tool by its output alone: the exit status is dropped, and a missing key is what
// counts as failure.
Status GisoLabelOf(const char *yml, std::string &label) {
  const std::string cmd = std::string(kHintTool) + " -f " + runner::ShellQuotePath(yml) + " -g -a";
  // Starts out empty, so a command that writes nothing leaves a valid string to search.
  char out[4096] = "";
  (void)inst_runcmd_outbuff(out, sizeof out, "%s", cmd.c_str());
  const auto found = GisoLabel(out);
  if (!found) {
    IMG_LOG("s", "ERROR: GISO Label not found in %s\n", yml);
    return Status::Failed();
  }
  // A key with nothing usable behind it is a success with the label "__None__", unlike a missing
  // key.
  label = found->empty() ? "__None__" : *found;
  return Status::OK();
}

}  // namespace inst::image

using namespace inst::image;
using inst::Status;

extern "C" {

// Returns 0 whatever happens, null arguments included; callers must look at *found and the text in
// err.
uint64_t instcomm_get_bundle_meta(const char *image, uint8_t *found, char **meta, uint8_t all, const char *vm_type,
                                  char **err) {
  if (image == nullptr || meta == nullptr || found == nullptr) {
    IMG_NULL_LOG("instcomm_get_bundle_meta");
    if (found != nullptr) *found = 0;
    return 0;
  }
  // Kept outside the guarded call, so messages gathered before an early return still reach err.
  char *text = nullptr;
  bool got = false;
  inst::CallGuardedVoid([&] { BundleMeta(image, got, meta, all, vm_type, &text); });
  *found = got ? 1 : 0;
  inst_errmsg_hand_over(err, text);
  return 0;
}

uint64_t instcomm_get_giso_label(const char *yml, char *label, int size) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (yml == nullptr || label == nullptr || size <= 0) return Status::Invalid();
    std::string l;
    if (const Status st = GisoLabelOf(yml, l); !st.ok()) return st;
    // A label that does not fit is cut and still reported as OK: "mylabel" with size 4 gives
    // "myl".
    snprintf(label, static_cast<size_t>(size), "%s", l.c_str());
    return Status::OK();
  });
}

}  // extern "C"
