// Whose package or image a name is, where the outside RPM tool lives, word
// lists from command output, and the disk-space test before an install that
// skips rpm's own size check.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/c_boundary.h"
#include "inst_pkg_fmt.h"
#include "instcomm_disk.h"
#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "platform/query.h"
#include "rpm/rpm_log.h"
#include "rpmcmd/rpm_args.h"
#include "runner/rpm_policy.h"
#include "rpmcmd/rpm_query.h"
#include "runner/runner_settings.h"

namespace {

// Classifies names by text alone: the image tests cut a name at its last hyphen and compare what
// is left with words built from the platform name, which is first mapped to the name used in
// packages. The global new_fmt switch comes before that in two of the tests: while it is zero,
// every package counts as own and no image as common. The word splitter serves both to count and
// to fill, so a caller can size its array first. The disk-space test runs one rpm query and gives
// its verdict through a flag, apart from the returned status.
constexpr uint64_t kIgnoreSizeMargin = 104857600;  // 100 MiB
constexpr const char kQueryWrapper[] = "/opt/vexil/tessarin/bin/rpm_query_wrapper";

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The name without its last "-" and what follows; npos when it has none.
std::string_view CutAtLastHyphen(std::string_view s, bool &had) {
  // Only the last hyphen counts: "host-1.2.iso" gives "host", but "host-1.2-3.iso" gives
  // "host-1.2". Callers therefore match only names whose version part has no hyphen of its own.
  const size_t h = s.rfind('-');
  had = h != std::string_view::npos;
  return had ? s.substr(0, h) : s;
}

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

extern "C" {

// These arrays decide only which tree is tested for; the tool directories in
// instcomm_get_rpm_tool_location are separate literals, so a changed path here does not move the
// tool path with it.
char tessarin_symlink_farm[INST_SYMLINK_FARM_SIZE] = "/opt/vexil/tessarin/";
char ykv_symlink_farm[INST_SYMLINK_FARM_SIZE] = "/pkg/";

// The result is either a literal or the pointer platform_get_name gave, so callers must not free
// it. It can be NULL, and each caller in this file handles that.
const char *instcomm_platform_get_name(void) {
  const inst::ExportedCall exported;
  const char *name = platform_get_name();
  if (name == nullptr) return nullptr;
  if (strstr(name, "drupel") != nullptr) return "selmo";
  if (strstr(name, "brisko") != nullptr) return "maroc";
  return name;
}

// Returns 1 when the cut name is platform plus "-rovozaza", platform plus "-ykv", or plain "host".
// On platform "maroc", "/x/maroc-ykv-1.2.iso" is cut to "maroc-ykv" and gives type "ykv". With no
// platform name the bare words are matched instead. On success *vm_type is a strdup copy the
// caller frees; when no type matches it is left unwritten, so the caller should set it to NULL
// beforehand.
uint8_t instcomm_is_vexil_iso(const char *path, char **vm_type) {
  if (path == nullptr) return 0;
  return inst::CallGuarded(uint8_t{0}, uint8_t{0}, [&]() -> uint8_t {
    const char *platform = instcomm_platform_get_name();
    bool had = false;
    const std::string cut(CutAtLastHyphen(BaseName(path), had));
    const char *type = nullptr;
    if (had) {
      const std::string p = platform != nullptr ? platform : "";
      const std::string admin = platform != nullptr ? p + "-rovozaza" : "rovozaza";
      const std::string ykv = platform != nullptr ? p + "-ykv" : "ykv";
      if (cut == admin)
        type = "rovozaza";
      else if (cut == ykv)
        type = "ykv";
      else if (cut == "host")
        type = "host";
    }
    if (vm_type != nullptr) {
      if (type == nullptr) {
        RPM_UTIL_LOG("", "ERROR: vmtype remains uninitialized\n");
        return 0;
      }
      *vm_type = strdup(type);
      if (*vm_type == nullptr) {
        RPM_UTIL_LOG("s", "ERROR: strdup failed, can't copy vm type %s\n", type);
        return 0;
      }
    }
    return type != nullptr ? 1 : 0;
  });
}

// The old format is tested before the NULL check, so there even a NULL name yields 1. The platform
// may appear anywhere in the name, directories included. When the platform is known, the image
// test at the end can add only "host" images, since its other two forms already contain the
// platform.
uint8_t instcomm_is_vexil_pkg(const char *name) {
  const inst::ExportedCall exported;
  if (g_inst_pkg_fmt_info.new_fmt == 0) return 1;
  if (name == nullptr) return 0;
  const char *platform = instcomm_platform_get_name();
  if (platform != nullptr && strstr(name, platform) != nullptr) return 1;
  return instcomm_is_vexil_iso(name, nullptr);
}

// Directories are not stripped here: "host-1.2.iso" matches, "/tmp/host-1.2.iso" does not. A bare
// "host" without a hyphen is refused through had, which the call on the left of && has set by the
// time it is read.
uint8_t instcomm_is_vexil_host_iso(const char *name) {
  const inst::ExportedCall exported;
  if (name == nullptr) return 0;
  bool had = false;
  return CutAtLastHyphen(name, had) == "host" && had ? 1 : 0;
}

// Cuts twice: "maroc-common-1.2.iso" becomes "maroc-common", then "maroc".
uint8_t instcomm_is_common_iso(const char *path) {
  const inst::ExportedCall exported;
  if (g_inst_pkg_fmt_info.new_fmt == 0 || path == nullptr) return 0;
  std::string_view name = BaseName(path);
  if (name.size() > 127) name = name.substr(0, 127);
  bool had = false;
  std::string_view rest = CutAtLastHyphen(name, had);
  if (!had || !Contains(rest, "-common")) return 0;
  rest = CutAtLastHyphen(rest, had);
  if (!had) return 0;
  const char *platform = instcomm_platform_get_name();
  const std::string_view p = platform != nullptr ? platform : "";
  // What is left needs only to be a leading part of the platform name, so a shorter family name
  // also matches a longer platform name; the reverse does not.
  return rest.size() <= p.size() && p.substr(0, rest.size()) == rest ? 1 : 0;
}

uint8_t instcomm_is_supported_bundle_iso(const char *name) {
  const inst::ExportedCall exported;
  if (name == nullptr) {
    RPM_UTIL_LOG("", "ERROR: package name passed as NULL\n");
    return 0;
  }
  return strstr(name, "-mini") != nullptr || strstr(name, "-full") != nullptr || strstr(name, "-golden") != nullptr ? 1
                                                                                                                    : 0;
}

// Compares the whole last path component, not a suffix: "/a/foo.rpm" matches "foo.rpm" but not
// ".rpm". A path ending in a slash has an empty last component and gives 0.
uint8_t string_ends_with(const char *path, const char *name) {
  const inst::CancelHold exported;
  if (path == nullptr || name == nullptr) return 0;
  const std::string_view last = BaseName(path);
  return !last.empty() && last == name ? 1 : 0;
}

// The first tree wins when both exist. With neither, out gets the bare script name and vm an empty
// string. A result longer than out_size is cut, still terminated.
void instcomm_get_rpm_tool_location(char *out, uint32_t out_size, char *vm, uint32_t vm_size) {
  const inst::ExportedCall exported;
  if (out == nullptr || out_size == 0) return;
  const char *dir = "";
  const char *kind = nullptr;
  if (access(tessarin_symlink_farm, F_OK) == 0) {
    dir = "/opt/vexil/tessarin/bin/";
    kind = "admin";
  } else if (access(ykv_symlink_farm, F_OK) == 0) {
    dir = "/pkg/bin/";
    kind = "ykv";
  }
  snprintf(out, out_size, "%s%s", dir, "get_rpms.py");
  if (vm != nullptr && vm_size > 0) {
    memset(vm, 0, vm_size);
    if (kind != nullptr) strncat(vm, kind, vm_size - 1);
  }
}

// Fills items from index 0, whatever an array already holds, and returns the number of words.
// Trailing whitespace is cut off in text itself, so text must be writable. With max_words 0 there
// is no limit and items must have room for every word. Each entry is a strdup copy the caller
// frees. For " a b\n" and prefix "x/" the entries are "x/a" and "x/b", and the count is 2.
int32_t instcomm_str_list_append_entry(char *text, char **items, uint32_t max_words, const char *prefix) {
  const inst::CancelHold exported;
  if (text == nullptr || *text == '\0') return 0;
  size_t len = strlen(text);
  while (len > 0 && isspace(static_cast<unsigned char>(text[len - 1]))) text[--len] = '\0';
  char *p = text;
  while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) ++p;
  const char *start = p;
  int32_t count = 0;
  while (*p != '\0') {
    const char *word = p;
    while (*p != '\0' && !isspace(static_cast<unsigned char>(*p))) ++p;
    std::string w(word, static_cast<size_t>(p - word));
    // A word keeps at most 127 characters and prefix plus word at most 255; longer ones are cut
    // silently and still count.
    if (w.size() > 127) w.resize(127);
    if (items != nullptr) {
      std::string item = std::string(prefix != nullptr ? prefix : "") + w;
      if (item.size() > 255) item.resize(255);
      items[count] = strdup(item.c_str());
    }
    ++count;
    if (max_words != 0 && static_cast<uint32_t>(count) >= max_words) break;
    while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) ++p;
  }
  RPM_UTIL_LOG("ssd", "Created str array from : %s - prepending : %s- count = %d\n", start,
               prefix != nullptr ? prefix : "none", count);
  return count;
}

// Counts without storing, but still trims the end of text, so a string literal must not be passed.
int32_t instcomm_str_list_get_items_count(char *text) {
  const inst::CancelHold exported;
  return instcomm_str_list_append_entry(text, nullptr, 0, nullptr);
}

// A return of 0 means only that the test ran; callers must read *safe. It is cleared before any
// work, so each early exit leaves it 0. msg is written on a refusal and left untouched on success.
uint64_t instcomm_is_safe_for_ignoresize(const char *path, const char *pkg, uint8_t *safe, char *msg,
                                         uint32_t msg_size) {
  if (path == nullptr || pkg == nullptr || safe == nullptr || msg == nullptr) {
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  *safe = 0;
  return inst::CallGuarded(
      instcomm_status_error(INSTCOMM_E_NOMEM), instcomm_status_error(INSTCOMM_E_FAILED), [&]() -> uint64_t {
        const uint64_t free_bytes = instcomm_get_free_disk_space(path);
        // The size comes back through a pipe: no work file in a shared directory.
        const inst::rpm::RpmFileArg arg(pkg);
        std::string out;
        // Starts as a failure, so a package path that cannot be handed to rpm skips the query and
        // ends in the refusal below.
        uint64_t st = instcomm_status_error(INSTCOMM_E_FAILED);
        if (arg.ok()) {
          inst::runner::RpmJob job;
          job.argv =
              inst::rpm::RpmQueryArgv("-qp", {"--queryformat", "[%{ARCHIVESIZE}\\n]"}, {arg.arg()}, kQueryWrapper);
          job.sync_after = false;  // a query writes nothing to flush
          inst::runner::RpmOutput output;
          job.out = &output;
          st = inst::runner::RpmRun(job);
          out = std::move(output.text);
        }
        // Read as one line: its final line end only is dropped.
        if (!out.empty() && out.back() == '\n') out.pop_back();
        char *end = nullptr;
        const unsigned long long size = strtoull(out.c_str(), &end, 10);
        // The whole output must be one number. An empty reply, trailing text or a second line
        // stops the parse early and counts as unreadable.
        if (st != 0 || out.empty() || end == out.c_str() || *end != '\0') {
          // Without the size nothing says the install fits: not safe.
          snprintf(msg, msg_size, "on %s the archive size of %s could not be read\n", path, pkg);
          RPM_UTIL_LOG("s", "Archive size of %s could not be read; not safe to ignore the size check\n", pkg);
          return 0;
        }
        // The margin must be free on top of the archive: a size of 500000000 needs 604857600
        // bytes, and exactly that much passes.
        if (size + kIgnoreSizeMargin > free_bytes) {
          RPM_UTIL_LOG(
              "dDD",
              "Available disk space(including additional buffer %d) %lu is not sufficient for rpm installation of "
              "archive size %lu \n",
              static_cast<int>(kIgnoreSizeMargin), static_cast<unsigned long>(free_bytes + kIgnoreSizeMargin),
              static_cast<unsigned long>(size));
          snprintf(
              msg, msg_size,
              "on %s Available disk space(including additional buffer %d) %lu is not sufficient for rpm installation "
              "of archive size %lu \n",
              path, static_cast<int>(kIgnoreSizeMargin), static_cast<unsigned long>(free_bytes + kIgnoreSizeMargin),
              static_cast<unsigned long>(size));
          return 0;
        }
        RPM_UTIL_LOG("D", "Disk space(%lu) is sufficient for rpm installation\n",
                     static_cast<unsigned long>(free_bytes));
        *safe = 1;
        return 0;
      });
}

}  // extern "C"
