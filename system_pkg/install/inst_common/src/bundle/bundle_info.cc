// The bundle record, its entries, and the reader of "bundle_info.txt".
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "bundle/bundle_info_text.h"
#include "bundle/bundle_util.h"
#include "base/c_boundary.h"
#include "inst_errmsg.h"
#include "instcomm_bundle.h"
#include "instcomm_status.h"
#include "base/regular_file.h"

namespace {

using inst::Status;
using inst::bundle::Dup;

// The eleven texts of a record, in field order.
char **Field(bundle_info *b, int k) {
  // The pointers are addresses inside b, so callers read, assign or free a field through the
  // result. One index k serves this table, kRpmFieldSizes and the parsed values alike, so a
  // reordering must be made in all three. k has to stay below kInfoKeyCount.
  char **fields[] = {&b->name,     &b->version,      &b->parent_version,   &b->release,      &b->os,
                     &b->platform, &b->package_type, &b->package_presence, &b->restart_type, &b->install_method,
                     &b->md5};
  return fields[k];
}

// Sizes by the same index as Field: entry 4 is the os buffer, entry 5 the platform buffer. LoneRpm
// repeats these constants as copy limits, so a size changed here must be changed there too.
constexpr size_t kRpmFieldSizes[inst::bundle::kInfoKeyCount] = {
    BUNDLE_RPM_NAME_SIZE,  BUNDLE_RPM_FIELD_SIZE,    BUNDLE_RPM_FIELD_SIZE, BUNDLE_RPM_FIELD_SIZE,
    BUNDLE_RPM_OS_SIZE,    BUNDLE_RPM_PLATFORM_SIZE, BUNDLE_RPM_FIELD_SIZE, BUNDLE_RPM_FIELD_SIZE,
    BUNDLE_RPM_FIELD_SIZE, BUNDLE_RPM_FIELD_SIZE,    BUNDLE_RPM_FIELD_SIZE};

using InfoPtr = inst::bundle::BundleInfoPtr;

// A new, cleared record; throws std::bad_alloc.
InfoPtr NewInfo() {
  // Zeroed memory makes every text null, and free accepts null, so a record can be released at any
  // stage of filling. It comes from calloc because free_bundle_info returns it with free.
  auto *b = static_cast<bundle_info *>(calloc(1, sizeof(bundle_info)));
  if (b == nullptr) throw std::bad_alloc();
  return InfoPtr(b);
}

// Deep-copies the parsed text, so the record outlives it. The record has an owner from the start
// because each Dup below may throw. Without declared packages the list stays null and the count 0.
InfoPtr RecordFrom(const inst::bundle::InfoText &text) {
  InfoPtr b = NewInfo();
  for (int k = 0; k < inst::bundle::kInfoKeyCount; ++k) *Field(b.get(), k) = Dup(text.values[k]);
  if (!text.packages.empty()) {
    b->packages = static_cast<bundle_pkg_info *>(calloc(text.packages.size(), sizeof(bundle_pkg_info)));
    if (b->packages == nullptr) throw std::bad_alloc();
    // Set before the entries are filled: free_bundle_info takes a list with count 0 for a single
    // entry, so if a Dup threw, the others would not be released. Entries not yet filled are
    // zeroed and free without harm.
    b->package_count = static_cast<uint32_t>(text.packages.size());
    for (size_t i = 0; i < text.packages.size(); ++i) {
      const auto &p = text.packages[i];
      b->packages[i].name = Dup(p.name);
      b->packages[i].md5 = Dup(p.md5);
      b->packages[i].card_type = Dup(p.card_type);
      b->packages[i].pi_pd = Dup(p.pi_pd);
    }
    // is_bundle_valid compares entry i with the i-th RPM found, so the declared order of the text
    // must give way to name order.
    instcomm_bundle_pkg_list_sort(b->packages, b->package_count);
  }
  return b;
}

// Writes *out as its last step, so a failure leaves the caller's pointer as it was. Each failure
// logs and also appends to *text_err, which the exported wrapper hands on.
Status ReadInfoFile(const char *path, bundle_info **out, char **text_err) {
  const char *fn = "instcomm_get_bundle_info_from_mdata_file";
  if (access(path, F_OK) != 0) {
    const int e = errno;
    BUNDLE_LOG("ss", "%s: Error! file %s doesn't exist\n", fn, path);
    inst_errmsg_add_error(text_err, "Failed to access() file %s (%s)\n", path, strerror(e));
    return Status::Failed();
  }
  std::string content;
  if (const int e = inst::ReadRegularFile(path, content, inst::bundle::kMaxInfoTextBytes); e != 0) {
    BUNDLE_LOG("ssds", "%s: Error! Can't open file %s (errno=%d: %s)\n", fn, path, e, strerror(e));
    inst_errmsg_add_error(text_err, "Failed to fopen() file %s (%s)\n", path, strerror(e));
    // A file above the size limit becomes the general failure; other errno values reach the caller
    // as they are.
    return e == EFBIG ? Status::Failed() : Status::Errno(e);
  }
  const inst::bundle::InfoText text = inst::bundle::ParseInfoText(content);
  // The order of the checks picks the message: a parse error hides a missing key, and a missing
  // key hides a missing digest.
  if (!text.error.empty()) {
    BUNDLE_LOG("sss", "%s: Error! %s: %s\n", fn, path, text.error.c_str());
    inst_errmsg_add_error(text_err, "Failed to get metadata information from %s: %s\n", path, text.error.c_str());
    return Status::Failed();
  }
  if (inst::bundle::MissingRequiredKey(text) != nullptr) {
    BUNDLE_LOG("sds", "%s: Error! Atleast one of the metadata fields are NULL (errno=%d: %s)\n", fn, EINVAL,
               strerror(EINVAL));
    inst_errmsg_add_error(text_err, "Failed to get metadata information from %s: Atleast one of the fields is NULL\n",
                          path);
    return Status::Errno(EINVAL);
  }
  if (inst::bundle::Md5Missing(text)) {
    BUNDLE_LOG("sds", "%s: Error! MD5 field is NULL (errno=%d: %s)\n", fn, EINVAL, strerror(EINVAL));
    inst_errmsg_add_error(text_err, "Failed to get metadata information from %s: MD5 field is NULL\n", path);
    return Status::Errno(EINVAL);
  }
  *out = RecordFrom(text).release();
  return Status::OK();
}

}  // namespace

extern "C" {

// Gives each text its own zero-filled buffer, which reads as an empty string until a bounded copy
// fills it. A failed allocation throws while b still owns the record, so *out stays untouched.
uint64_t inst_common_alloc_bundle_info_for_rpm(bundle_info **out) {
  return inst::CallGuarded(Status::NoMemory(), [&] {
    if (out == nullptr) return Status::Invalid();
    InfoPtr b = NewInfo();
    for (int k = 0; k < inst::bundle::kInfoKeyCount; ++k) {
      *Field(b.get(), k) = static_cast<char *>(calloc(1, kRpmFieldSizes[k]));
      if (*Field(b.get(), k) == nullptr) throw std::bad_alloc();
    }
    // One blank entry is allocated while package_count stays 0. The caller sets the count once the
    // entry counts, as LoneRpm does.
    b->packages = static_cast<bundle_pkg_info *>(calloc(1, sizeof(bundle_pkg_info)));
    if (b->packages == nullptr) throw std::bad_alloc();
    *out = b.release();
    return Status::OK();
  });
}

void print_bundle_info(bundle_info *) { const inst::ExportedCall exported; }

// Releases the texts but not the entry, which is a slot of an array owned by the list. The
// pointers are nulled, so a second call does nothing.
void free_bundle_pkg_info(bundle_pkg_info *e) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  if (e == nullptr) return;
  for (char **p : {&e->name, &e->md5, &e->card_type, &e->pi_pd, &e->arch}) {
    free(*p);
    *p = nullptr;
  }
}

// The count must be the number of entries allocated. With 0 the call returns at once and the list
// is neither freed nor nulled, which is why free_bundle_info passes 1 for a list whose count is
// still 0.
void free_bundle_pkg_info_list(uint32_t count, bundle_pkg_info **list) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  if (count == 0 || list == nullptr) return;
  if (*list != nullptr) {
    for (uint32_t i = 0; i < count; ++i) free_bundle_pkg_info(&(*list)[i]);
    free(*list);
  }
  *list = nullptr;
}

// Takes the address of the pointer so that it is null afterwards and a repeated call is harmless.
// The texts and the list go before the record, because the record holds the pointers to them.
void free_bundle_info(bundle_info **info) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  if (info == nullptr) return;
  if (bundle_info *b = *info) {
    for (int k = 0; k < inst::bundle::kInfoKeyCount; ++k) free(*Field(b, k));
    // A lone-RPM record keeps one entry while its count is still 0.
    free_bundle_pkg_info_list(b->package_count != 0 ? b->package_count : (b->packages != nullptr ? 1 : 0),
                              &b->packages);
    free(b);
  }
  *info = nullptr;
}

// Zeroes the record without freeing what it points to, so it is meant for a record that owns
// nothing yet.
void init_bundle_info(bundle_info **info) {
  const inst::CancelHold exported;
  if (info == nullptr || *info == nullptr) return;
  **info = bundle_info{};
}

void instcomm_bundle_pkg_list_sort(bundle_pkg_info *list, uint32_t count) {
  const inst::ExportedCall exported;
  if (list == nullptr || count < 2) return;
  // Whole entries move, so a digest stays with its name. The order is by byte value; a null name
  // counts as empty and comes first, and equal names keep their order.
  std::stable_sort(list, list + count, [](const bundle_pkg_info &a, const bundle_pkg_info &b) {
    return strcmp(a.name != nullptr ? a.name : "", b.name != nullptr ? b.name : "") < 0;
  });
}

// The message text lives outside the guarded call, so what was gathered before an exception still
// reaches the caller.
uint64_t instcomm_get_bundle_info_from_mdata_file(const char *path, bundle_info **out, char **err) {
  char *text_err = nullptr;
  const uint64_t st = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (path == nullptr || out == nullptr) {
      BUNDLE_LOG("sd", "Unexpected NULL pointer found in function %s:%d\n", "instcomm_get_bundle_info_from_mdata_file",
                 __LINE__);
      return Status::Invalid();
    }
    return ReadInfoFile(path, out, &text_err);
  });
  // Added from the status because the place that ran out of memory threw and left no text of its
  // own.
  if (st == Status::NoMemory().code()) inst_errmsg_add_error(&text_err, "Failed to allocate memory\n");
  inst_errmsg_hand_over(err, text_err);
  return st;
}

}  // extern "C"
