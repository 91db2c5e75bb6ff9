// Software profiles as text, in a short and a verbose form.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "base/c_boundary.h"
#include "foundation/util_trace.h"
#include "inst_errmsg.h"
#include "instcomm_progress.h"
#include "instcomm_status.h"
#include "instcomm_swprofile.h"
#include "platform/nodeid.h"
#include "runner/runner_settings.h"
#include "swprofile/profile_records.h"

using inst::Status;

namespace {

// Turns a software profile record into lines of text, where the verbose form adds labels,
// numbering and fields that the short form leaves out. Both exported functions wrap a buffer in a
// Text and let RenderProfile walk the record, so the two outputs share one layout. One writes
// straight into the caller's buffer, the other builds the text in a large scratch buffer and hands
// back a heap copy. The second also prints the wrapper's own fields and repeats the rendering for
// each location profile. Nothing in the record is changed.
constexpr size_t kWholeText = 102400;

// Appends lines to a text buffer; a line that does not fit is cut at the end
// of the room and later lines add nothing.
class Text {
 public:
  // The buffer is borrowed and must outlive this object. Terminating it at once means that a
  // profile with nothing to print still yields an empty string; a buffer of size 0 is never
  // written.
  Text(char *buf, size_t size) : buf_(buf), size_(size) {
    if (size_ > 0) buf_[0] = '\0';
  }
  void Add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    // One byte is always kept for the terminator, so a buffer with just that byte left counts as
    // full.
    if (size_ == 0 || len_ + 1 >= size_) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf_ + len_, size_ - len_, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the length the line wanted, not what it wrote, so the sum is capped. With
    // size 16, a 21-character line stores 15 characters and len_ becomes 15, not 21; the next Add
    // then returns at the first check.
    len_ = std::min(len_ + static_cast<size_t>(n), size_ - 1);
  }
  size_t len() const { return len_; }
  char *end() { return buf_ + len_; }
  size_t room() const { return size_ - len_; }
  void Grew() { len_ += strlen(buf_ + len_); }

 private:
  char *buf_;
  size_t size_;
  // Offset of the terminator; it stays below size_ whenever size_ is not 0, which keeps size_ -
  // len_ from wrapping.
  size_t len_ = 0;
};

// Passing a null pointer to %s is undefined, so text members go through this before they are
// printed.
const char *OrNone(const char *s) { return s != nullptr ? s : "none"; }

const char *VmName(uint32_t vm) {
  switch (vm) {
    case 1:
      return "Host";
    case 2:
      return "Tessarin";
    case 3:
      return "YKV";
    case 6:
      return "ZEB";
    default:
      return "Unknown";
  }
}

// Appends to whatever t already holds and writes no header of its own, which lets the caller put
// several profiles in one text. Members are printed only when their presence check passes, and
// null strings inside a present member still get a line with a placeholder.
void RenderProfile(const inst_sw_profile &p, Text &t, bool verbose) {
  if (verbose && inst_sw_profile_has_lv_name(&p)) t.Add("lv_name: %s\n", OrNone(p.lv_name));
  if (verbose && inst_sw_profile_has_is_single_initrd_supported(&p)) {
    t.Add("is_single_initrd_supported: %d\n", static_cast<int>(p.is_single_initrd_supported));
  }
  if (inst_sw_profile_has_label(&p)) t.Add("Label : %s\n", OrNone(p.label));
  if (inst::swprofile::ImagePresent(p)) {
    const inst_swp_package &img = p.image;
    // An image without a name keeps its line, shown as "none", so the rpm lines below still have a
    // parent.
    const char *name = inst_swp_package_has_name(&img) ? img.name : nullptr;
    if (verbose) {
      t.Add("Image: %s\n", OrNone(name));
      if (inst_swp_package_has_md5(&img)) t.Add("Image md5: %s\n", OrNone(img.md5));
      // The version belongs to the profile, not to the image, yet it is printed only inside the
      // image block; when absent it reads "null" rather than "none".
      t.Add("Version: %s\n", inst_sw_profile_has_version(&p) && p.version != nullptr ? p.version : "null");
    } else {
      t.Add("    %s\n", OrNone(name));
    }
    for (uint32_t i = 0; i < img.rpms_count; ++i) {
      const char *rpm = img.rpms != nullptr ? OrNone(img.rpms[i]) : "none";
      if (verbose) {
        t.Add(" -------- iso rpm %d: %s \n", static_cast<int>(i), rpm);
      } else {
        t.Add("        %s \n", rpm);
      }
    }
  }
  if (inst_sw_profile_has_packages(&p)) {
    if (verbose) t.Add("Packages (%d) : \n", static_cast<int>(p.packages_count));
    for (uint32_t i = 0; i < p.packages_count; ++i) {
      const inst_swp_package &pkg = p.packages[i];
      // Stays empty when there is no positive build time, and the verbose line then ends in a
      // blank after the name.
      char when[128] = "";
      if (inst_swp_package_has_build_time(&pkg) && pkg.build_time > 0) {
        const time_t secs = static_cast<time_t>(pkg.build_time);
        struct tm tm;
        char stamp[32] = "";
        // The time is shown in the local time zone of the process. If the conversion fails, stamp
        // stays empty and the line reads "[Build time: ]".
        if (localtime_r(&secs, &tm) != nullptr) strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        snprintf(when, sizeof when, "[Build time: %s]", stamp);
      }
      const char *name = inst_swp_package_has_name(&pkg) ? pkg.name : nullptr;
      if (verbose) {
        t.Add(" ---- %d: %s %s\n", static_cast<int>(i), OrNone(name), when);
      } else {
        t.Add("    %s\n", OrNone(name));
      }
      for (uint32_t k = 0; k < pkg.rpms_count; ++k) {
        const char *rpm = pkg.rpms != nullptr ? OrNone(pkg.rpms[k]) : "none";
        if (verbose) {
          t.Add(" -------- pkg %d rpm %d: %s \n", static_cast<int>(i), static_cast<int>(k), rpm);
        } else {
          t.Add("        %s \n", rpm);
        }
      }
    }
  }
  if (inst_sw_profile_has_sp_names(&p)) {
    // The marker only switches on an extra trace line; the rendered text is the same with or
    // without it.
    if (inst::runner::RootMarkerPresent("/tmp/enable_sp_debugs")) {
      INST_TRACE("ds", "SPDEBUG: SWP sp_cnt %d %s\n", static_cast<int>(p.sp_names_count), "instcomm_get_swprofile_str");
    }
    for (uint32_t i = 0; i < p.sp_names_count; ++i) {
      const char *sp = p.sp_names != nullptr ? OrNone(p.sp_names[i]) : "none";
      if (verbose) {
        t.Add(" ---- SP %d: %s\n", static_cast<int>(i), sp);
      } else {
        t.Add("       %s \n", sp);
      }
    }
  }
}

}  // namespace

extern "C" {

// Text that does not fit in size bytes is cut, and the result is still OK, so the status does not
// tell a caller whether the text is whole.
uint64_t instcomm_get_swprofile_str(const inst_sw_profile *profile, char *buf, uint32_t size, uint8_t verbose) {
  const char *const fn = __func__;  // the lambda below has a name of its own
  return inst::CallGuarded(Status::NoMemory(), Status::Invalid(), [&]() -> Status {
    if (buf == nullptr || profile == nullptr) {
      INST_TRACE("sd", "Error! parameter is NULL, %s, %d \n", fn, __LINE__);
      return Status::Invalid();
    }
    Text t(buf, size);
    RenderProfile(*profile, t, verbose != 0);
    return Status::OK();
  });
}

// On success *out receives a strdup copy that the caller must free. On the failures handled here
// *out is left alone and the message goes out through err. A null ext is not a failure: it gives
// the text "Empty", just like a record with nothing set.
uint64_t instcomm_get_swprofile_sdr_str(const inst_sw_profile_sdr_ext *ext, char **out, uint8_t verbose, char **err) {
  const char *const fn = __func__;  // the lambda below has a name of its own
  return inst::CallGuarded(Status::NoMemory(), Status::Invalid(), [&]() -> Status {
    char *errtext = nullptr;
    if (out == nullptr) {
      INST_TRACE("sd", "Error! parameter is NULL, %s, %d \n", fn, __LINE__);
      inst_errmsg_add_error(&errtext, "Hit an unexpected NULL pointer while getting YKV software profile string\n");
      inst_errmsg_hand_over(err, errtext);
      return Status::Invalid();
    }
    // Scratch room on the heap; output past its last byte is cut by Text like in any other buffer.
    std::vector<char> buf(kWholeText);
    Text t(buf.data(), buf.size());
    const bool v = verbose != 0;
    if (ext == nullptr || !inst::swprofile::ExtAnySet(*ext)) {
      t.Add("Empty\n");
    } else {
      if (v && inst_sw_profile_sdr_ext_has_checksum(ext)) t.Add("Checksum: %s\n", OrNone(ext->checksum));
      if (v && inst_sw_profile_sdr_ext_has_length(ext)) t.Add("Length: %d\n", static_cast<int>(ext->length));
      const inst_sw_profile_sdr &sdr = ext->sdr;
      if (inst::swprofile::SdrPresent(sdr)) {
        if (v && inst_sw_profile_sdr_has_vm_type(&sdr))
          t.Add("VM Type: %d (%s) \n", static_cast<int>(sdr.vm_type), VmName(sdr.vm_type));
        if (v && inst_sw_profile_sdr_has_sdr_key(&sdr)) t.Add("SDR Key: %s\n", OrNone(sdr.sdr_key));
      }
      // Location profiles are printed only after a main profile; without one they are skipped too.
      if (const inst_sw_profile *main = inst::swprofile::MainProfile(*ext); main != nullptr) {
        RenderProfile(*main, t, v);
        for (uint32_t l = 0; l < sdr.location_profiles_count; ++l) {
          const inst_location_profile &lp = sdr.location_profiles[l];
          // No newline here on purpose: the location names follow on the same line, each after a
          // blank, and the newline comes after the loop.
          t.Add("------- Location SWP-----");
          for (uint32_t k = 0; k < lp.locations_count; ++k) {
            inst_node_id id{};
            instcomm_nodeloc_to_nodeid(&lp.locations[k], &id);
            const nodeid node{id.rack, id.slot, id.instance};
            // Starts empty because the conversion's result is ignored; if nothing is written, only
            // the blank is printed.
            char name[32] = "";
            (void)nodeid_to_str_external(&node, name, sizeof name);
            t.Add(" %s", name);
          }
          t.Add("\n");
          RenderProfile(lp.profile, t, v);
        }
      }
    }
    // Copies up to the terminator, so the caller holds just the length of the text instead of the
    // whole scratch buffer.
    char *copy = strdup(buf.data());
    if (copy == nullptr) {
      INST_TRACE("", "Error! Can't copy sw profile str, strdup failed\n");
      inst_errmsg_add_error(&errtext, "Failed to allocate memory\n");
      inst_errmsg_hand_over(err, errtext);
      return Status::NoMemory();
    }
    *out = copy;
    return Status::OK();
  });
}

}  // extern "C"
