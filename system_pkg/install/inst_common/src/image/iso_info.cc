// The "iso_info.txt" record and its reader, the component image names file and
// the netboot metadata reader.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/c_boundary.h"
#include "image/image_internal.h"
#include "image/image_text.h"
#include "inst_errmsg.h"
#include "base/regular_file.h"
#include "runner/runner_settings.h"

namespace inst::image {
namespace {

// Turns small metadata text files into heap records that C callers own. Each exported reader
// checks its pointers and runs an inner reader under CallGuarded; that reader loads the file
// through ReadMetadata, parses it and builds the record under a smart pointer. The caller's out
// pointer is written as the last step before success, so a failed read leaves it as it was.
// Records go back through free_iso_info or free_iso_names.
constexpr const char kParseMarker[] = "/tmp/err_msg_UT_stub_parse_isoinfo";

// Reads a metadata file whole, bounded. 0, 0x801 (missing) or the errno form.
Status ReadMetadata(const char *fn, const char *path, std::string &text, char **err_text) {
  // Whatever reason access() gives, the result is the plain failure code; only a file that passes
  // here and then can't be read reports its errno in the status.
  if (access(path, F_OK) != 0) {
    const int e = errno;
    IMG_LOG("ss", "%s: Error! file %s doesn't exist\n", fn, path);
    if (err_text != nullptr) inst_errmsg_add_error(err_text, "Failed to access() file %s (%s)\n", path, strerror(e));
    return Status::Failed();
  }
  // The error comes back as the return value, so the messages below use e and not errno.
  const int e = ReadRegularFile(path, text, kMaxMetadataBytes);
  if (e != 0) {
    IMG_LOG("ssds", "%s: Error! Can't open file %s (errno=%d: %s)\n", fn, path, e, strerror(e));
    if (err_text != nullptr) inst_errmsg_add_error(err_text, "Failed to fopen() file %s (%s)\n", path, strerror(e));
    return Status::Errno(e);
  }
  return Status::OK();
}

// Builds the record zeroed, so fields the text doesn't supply stay null or 0. An allocation
// failure throws, and rec still owns what was copied up to then.
IsoInfoPtr BuildRecord(const InfoText &t, bool keep_type) {
  IsoInfoPtr rec(static_cast<iso_info *>(calloc(1, sizeof(iso_info))));
  if (!rec) throw std::bad_alloc();
  if (t.pkg_format_ver) rec->pkg_format_ver = DupText(*t.pkg_format_ver);
  rec->name = DupText(t.name);
  rec->version = DupText(t.version);
  // Netboot records are built with keep_type false and carry type 0 whatever the text said.
  rec->type = keep_type ? static_cast<uint32_t>(t.type) : 0;
  // An empty list keeps packages null and the count 0. Calling calloc for zero elements may return
  // null, which would be taken for a lack of memory.
  if (!t.packages.empty()) {
    rec->packages = static_cast<char **>(calloc(t.packages.size(), sizeof(char *)));
    if (rec->packages == nullptr) throw std::bad_alloc();
    // The right side is evaluated first, so the count rises only after a copy succeeded: if the
    // third of three copies throws, the count is 2 and both copies can be freed.
    for (const std::string &p : t.packages) rec->packages[rec->package_count++] = DupText(p);
  }
  return rec;
}

// Header and type errors end the read before a record is built, each with its own message for the
// caller.
Status ReadIsoInfo(const char *path, iso_info **out, char **err_text) {
  static const char fn[] = "instcomm_get_iso_info_from_mdata_file";
  std::string text;
  if (Status st = ReadMetadata(fn, path, text, err_text); !st.ok()) return st;
  InfoText t = ParseInfoText(text, InfoShape::kIso);
  // The test marker makes any header unparsable, and counts once.
  if (runner::RootMarkerPresent(kParseMarker)) {
    unlink(kParseMarker);
    t.error = InfoText::kHeader;
    t.converted = 1;
    // The reported line is the first one with its newline. Without a newline, npos + 1 wraps to 0
    // and the line is empty.
    t.bad_line = text.substr(0, text.find('\n') + 1);
  }
  if (t.error == InfoText::kHeader) {
    IMG_LOG("ssd", "%s: Error! can't parse line %s (retval=%d)\n", fn, t.bad_line.c_str(), t.converted);
    inst_errmsg_add_error(err_text, "Failed to read Name/Version/Type field(s) from %s\n", path);
    return Status::Failed();
  }
  if (t.error == InfoText::kType) {
    IMG_LOG("sd", "%s: Error! invalid iso type: %d)", fn, static_cast<int>(t.type));
    inst_errmsg_add_error(err_text, "Invalid ISO type field in %s\n", path);
    return Status::Failed();
  }
  // Neither a missing initrd checksum nor a cut package list fails the read; both are only logged,
  // and the record keeps the packages that were parsed.
  if (t.has_initrd) {
    IMG_LOG("", "Initrd md5sum is present\n");
  } else {
    IMG_LOG("", "Initrd md5sum not present. Might be a downgrade\n");
  }
  if (t.list_cut) IMG_LOG("", "Could not read packages\n");
  *out = BuildRecord(t, true).release();
  return Status::OK();
}

Status ReadNames(const char *path, iso_names **out) {
  std::string text;
  if (Status st = ReadMetadata("instcomm_get_iso_names_from_mdata_file", path, text, nullptr); !st.ok()) return st;
  const NamesText n = ParseNamesText(text);
  // Freeing through free_iso_names releases the strings along with the record, so a copy that
  // throws halfway leaks nothing. The function nulls only this operator's own parameter.
  struct Free {
    void operator()(iso_names *p) const { free_iso_names(&p); }
  };
  std::unique_ptr<iso_names, Free> rec(static_cast<iso_names *>(calloc(1, sizeof(iso_names))));
  if (!rec) throw std::bad_alloc();
  iso_names *p = rec.get();
  // Must run before the first field is set: it overwrites the whole record and would lose strings
  // already stored.
  init_iso_names(&p);
  rec->host_iso = DupText(n.host_iso);
  rec->admin_iso = DupText(n.admin_iso);
  rec->sdr_iso = DupText(n.sdr_iso);
  if (!n.common_iso.empty()) rec->common_iso = DupText(n.common_iso);
  // The netboot image and its initrd are recorded only as a pair: a text that names one without
  // the other leaves both fields unset.
  if (!n.admin_nbi.empty() && !n.admin_nbi_initrd.empty()) {
    rec->admin_nbi = DupText(n.admin_nbi);
    rec->admin_nbi_initrd = DupText(n.admin_nbi_initrd);
  }
  *out = rec.release();
  return Status::OK();
}

}  // namespace

// Has external linkage, unlike the other readers here, so code elsewhere in the namespace can call
// it without the exported wrapper. It does not check its pointers itself.
Status ReadNbiInfo(const char *path, iso_info **out) {
  static const char fn[] = "instcomm_get_nbi_info_from_mdata_file";
  std::string text;
  if (Status st = ReadMetadata(fn, path, text, nullptr); !st.ok()) return st;
  const InfoText t = ParseInfoText(text, InfoShape::kNetboot);
  // Header and type errors share one message and one status here, and the reason reaches only the
  // log.
  if (t.error != InfoText::kNone) {
    IMG_LOG("ssd", "%s: Error! can't parse line %s (retval=%d)\n", fn, t.bad_line.c_str(), t.converted);
    return Status::Failed();
  }
  *out = BuildRecord(t, false).release();
  return Status::OK();
}

}  // namespace inst::image

using namespace inst::image;
using inst::Status;

extern "C" {

uint64_t instcomm_get_iso_info_from_mdata_file(const char *path, iso_info **out, char **err) {
  char *text = nullptr;
  const uint64_t st = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (path == nullptr || out == nullptr) {
      IMG_NULL_LOG("instcomm_get_iso_info_from_mdata_file");
      return Status::Invalid();
    }
    return ReadIsoInfo(path, out, &text);
  });
  // Running out of memory leaves the reader by an exception, past the places that add messages, so
  // its text is added after the guard has turned it into a status.
  if (st == Status::NoMemory().code()) inst_errmsg_add_error(&text, "Failed to allocate memory\n");
  inst_errmsg_hand_over(err, text);
  return st;
}

// Takes the address of the caller's pointer to null it, which makes a second call with the same
// variable do nothing. Partly filled records are accepted, as free() ignores null.
void free_iso_info(iso_info **p) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  if (p == nullptr || *p == nullptr) return;
  iso_info *r = *p;
  free(r->name);
  free(r->version);
  free(r->giso_label);
  if (r->packages != nullptr) {
    for (uint32_t i = 0; i < r->package_count; ++i) free(r->packages[i]);
    free(r->packages);
  }
  free(r->pkg_format_ver);
  free(r);
  *p = nullptr;
}

void print_iso_info(const iso_info *) { const inst::ExportedCall exported; }

uint64_t instcomm_get_iso_names_from_mdata_file(const char *path, iso_names **out) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (path == nullptr || out == nullptr) {
      IMG_NULL_LOG("instcomm_get_iso_names_from_mdata_file");
      return Status::Invalid();
    }
    return ReadNames(path, out);
  });
}

// Resets the fields without freeing them, so it is for a record that owns no strings yet.
void init_iso_names(iso_names **p) {
  const inst::CancelHold exported;
  if (p == nullptr || *p == nullptr) return;
  **p = iso_names{};
}

// Each string field is freed by name: a new one in the record has to be added here as well.
void free_iso_names(iso_names **p) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  if (p == nullptr || *p == nullptr) return;
  iso_names *r = *p;
  free(r->host_iso);
  free(r->admin_iso);
  free(r->sdr_iso);
  free(r->admin_nbi);
  free(r->admin_nbi_initrd);
  free(r->common_iso);
  free(r);
  *p = nullptr;
}

// Has no error text parameter: the caller gets the status alone.
uint64_t instcomm_get_nbi_info_from_mdata_file(const char *path, iso_info **out) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (path == nullptr || out == nullptr) {
      IMG_NULL_LOG("instcomm_get_nbi_info_from_mdata_file");
      return Status::Invalid();
    }
    return ReadNbiInfo(path, out);
  });
}

}  // extern "C"
