// Names, labels and versions of images, from their metadata or their file
// names.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/c_boundary.h"
#include "image/image_internal.h"

namespace inst::image {
namespace {

// This marker alone keeps the label out of the composed names; the committed marker below brings
// it back.
constexpr const char kRenameMarker[] = "/etc/label-rename.txt";
constexpr const char kLocalDb[] = "/install/instdb/local/";
constexpr const char kCommittedMarker[] = "committed_partition.txt";

// A caller's broken contract stops the process, in every build.
[[noreturn]] void AssertFailed(const char *expr, int line) {
  fprintf(stderr, "%s:%d: instcomm_calc_pkg_name: Assertion `%s' failed.\n", __FILE__, line, expr);
  abort();
}

// The metadata record of an image; its error text is not wanted here.
Status ReadImageInfo(const char *iso, IsoInfoPtr &rec) {
  // Both outputs find an owner before the status goes back: text is freed here and rec takes p
  // even when the call failed, so callers can return early.
  iso_info *p = nullptr;
  char *text = nullptr;
  const Status st = Status::Code(instcomm_get_iso_info_from_iso(iso, nullptr, &p, nullptr, &text));
  free(text);
  rec.reset(p);
  return st;
}

// The version in the metadata wins. When that can't be read, the text after the last '-' of the
// file name is used as it stands, extension included: image-x86_64-7.3.2.iso gives "7.3.2.iso". On
// failure *version is not set.
Status VersionFromIso(const char *iso, char **version) {
  if (access(iso, F_OK) != 0) {
    IMG_LOG("s", "Failed to access ISO %s\n", iso);
    return Status::Failed();
  }
  IsoInfoPtr rec;
  std::string v;
  if (const Status st = ReadImageInfo(iso, rec); st.ok()) {
    v = rec->version;
  } else {
    IMG_LOG("sD", "Failed to extract meta-data for ISO %s: %ld\n", iso, static_cast<long>(st.code()));
    // The file name only: a '-' in a directory name is no version separator.
    const char *slash = strrchr(iso, '/');
    const char *base = slash != nullptr ? slash + 1 : iso;
    const char *dash = strrchr(base, '-');
    if (dash == nullptr) {
      IMG_LOG("s", "ERROR: Failed to extract image version from path %s\n", iso);
      return Status::Failed();
    }
    v = dash + 1;
  }
  *version = DupText(v);
  IMG_LOG("s", "Version : %s \n", *version);
  return Status::OK();
}

// There is no falling back on the file name here: without metadata the call fails and *name is not
// set.
Status NameWithVersion(const char *iso, char **name) {
  if (access(iso, F_OK) != 0) {
    IMG_LOG("s", "Failed to access ISO %s\n", iso);
    return Status::Failed();
  }
  IsoInfoPtr rec;
  if (const Status st = ReadImageInfo(iso, rec); !st.ok()) {
    IMG_LOG("sD", "Failed to extract meta-data for ISO %s: %ld\n", iso, static_cast<long>(st.code()));
    return Status::Failed();
  }
  char buf[256];
  instcomm_calc_pkg_name(rec->name, rec->version, nullptr, nullptr, buf, sizeof buf);
  const bool renamed = Exists(kRenameMarker);
  const bool committed = Exists(std::string(kLocalDb) + kCommittedMarker);
  // With name xr-img, version 7.3.2 and label mylabel, the result is "xr-img-7.3.2" only when the
  // rename marker is there without the committed one, and "xr-img-7.3.2-mylabel" otherwise.
  if (rec->giso_label != nullptr && (!renamed || committed)) {
    const size_t len = strlen(buf);
    // Writing starts on the terminator of buf. As len is at most 255, at least one byte of room
    // remains, and a label too long for it is cut.
    snprintf(buf + len, sizeof buf - len, "-%s", rec->giso_label);
  }
  *name = DupText(buf);
  return Status::OK();
}

}  // namespace
}  // namespace inst::image

using namespace inst::image;
using inst::Status;

extern "C" {

void instcomm_calc_pkg_name(const char *name, const char *version, const char *release, const char *arch,
                            char *full_name, int size) {
  const inst::ExportedCall exported;
  if (name == nullptr) AssertFailed("name != NULL", __LINE__);
  if (version == nullptr) AssertFailed("version != NULL", __LINE__);
  if (full_name == nullptr) AssertFailed("full_name != NULL", __LINE__);
  // The '-' and '.' are written only along with the part they introduce: foo, 1.0, r2 and x86_64
  // give "foo-1.0-r2.x86_64". A size of zero or less writes nothing, not even a terminator, hence
  // the check before full_name is logged.
  snprintf(full_name, size > 0 ? static_cast<size_t>(size) : 0, "%s-%s%s%s%s%s", name, version,
           release != nullptr ? "-" : "", release != nullptr ? release : "", arch != nullptr ? "." : "",
           arch != nullptr ? arch : "");
  if (size > 0) IMG_LOG("s", "INFO: ISO-full_name = %s\n", full_name);
}

uint64_t instcomm_get_version_from_iso(const char *iso, char **version) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (iso == nullptr || version == nullptr) return Status::Invalid();
    return VersionFromIso(iso, version);
  });
}

uint64_t instcomm_get_iso_name_with_ver(const char *iso, char **name) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (iso == nullptr || name == nullptr) return Status::Invalid();
    return NameWithVersion(iso, name);
  });
}

uint64_t instcomm_get_label_from_giso_name(const char *name, char *label, int size) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (name == nullptr || label == nullptr || size <= 0) return Status::Invalid();
    // Emptied first, so that a name without '-' leaves an empty label along with the failure.
    label[0] = '\0';
    const char *dash = strrchr(name, '-');
    if (dash == nullptr) {
      IMG_LOG("s", "Pkg %s does not have version/label embedded in it\n", name);
      return Status::Failed();
    }
    snprintf(label, static_cast<size_t>(size), "%s", dash + 1);
    // A dot marks the last field as a version. "image-golden-x86_64-7.3.2" thus has no label,
    // which is a success with an empty one.
    if (strchr(label, '.') != nullptr) {
      memset(label, 0, static_cast<size_t>(size));
      return Status::OK();
    }
    IMG_LOG("ss", "Label of '%s' = %s\n", name, label);
    return Status::OK();
  });
}

uint64_t instcomm_get_version_from_iso_name(const char *name, char *version, int size) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (name == nullptr || version == nullptr || size <= 0) return Status::Invalid();
    version[0] = '\0';
    const std::string_view n(name);
    const size_t last = n.rfind('-');
    if (last == std::string_view::npos) {
      IMG_LOG("s", "Pkg %s does not have version embedded in it\n", name);
      return Status::Failed();
    }
    snprintf(version, static_cast<size_t>(size), "%s", name + last + 1);
    // In a golden name a last field without a dot is the label, so the version is the field before
    // it: "image-golden-x86_64-7.3.2-mylabel" first yields "mylabel", then "7.3.2".
    if (n.find("-golden") != std::string_view::npos && strchr(version, '.') == nullptr) {
      // With last at 0, last - 1 would wrap round and search the whole name again.
      const size_t before = last == 0 ? std::string_view::npos : n.rfind('-', last - 1);
      // The last field is already in version at this point and stays there: "x-goldenlabel" fails
      // with "goldenlabel" in the buffer.
      if (before == std::string_view::npos) {
        IMG_LOG("s", "Pkg %s is having invalid format\n", name);
        return Status::Failed();
      }
      const std::string field(n.substr(before + 1, last - before - 1));
      snprintf(version, static_cast<size_t>(size), "%s", field.c_str());
    }
    IMG_LOG("ss", "Version of '%s' = %s\n", name, version);
    return Status::OK();
  });
}

}  // extern "C"
