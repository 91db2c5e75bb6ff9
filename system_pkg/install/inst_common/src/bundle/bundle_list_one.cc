// The RPM list of one bundle, with the bundle's build time.
#include <stdio.h>

#include <string>
#include <vector>

#include "bundle/bundle_lists.h"
#include "bundle/bundle_util.h"
#include "base/c_boundary.h"
#include "inst_errmsg.h"
#include "instcomm_bundle.h"
#include "instcomm_pkgclass.h"
#include "instcomm_status.h"

namespace {

constexpr const char kFn[] = "instcomm_get_rpm_package_list_from_bundle";

using inst::Status;

// Unpacks the bundle into dir, gets the build time and then lists dir. The listing covers the
// whole directory, so matching files that were there before the call are returned as well. paths
// and count are written only after every step has succeeded, so a failure leaves them as the
// caller set them.
Status ListFromBundle(const char *bundle, const char *dir, int32_t *count, char ***paths, uint32_t card_type,
                      uint64_t *buildtime, char **text_err) {
  // The callee receives the same text_err, so the line added below on failure comes after anything
  // it reported itself.
  Status st = Status::Code(instcomm_extract_rpm_packages_from_bundle(bundle, dir, text_err));
  if (!st.ok()) {
    BUNDLE_LOG("ssD", "%s: failed to extract RPM packages from bundle %s, rc=%ld\n", kFn, bundle,
               static_cast<long>(st.code()));
    inst_errmsg_add_error(text_err, "Failed to extract RPMs from bundle %s\n", bundle);
    return st;
  }
  if (st = Status::Code(instcomm_get_package_buildtime(dir, bundle, buildtime, nullptr, 0, text_err)); !st.ok()) {
    BUNDLE_LOG("sD", "ERROR: Failed to get buildtime for bundle %s, rc=%ld\n", bundle, static_cast<long>(st.code()));
    inst_errmsg_add_error(text_err, "Failed to get buildtime for RPM %s\n", bundle);
    return st;
  }
  std::vector<std::string> list;
  if (st = inst::bundle::MatchingFiles(dir, card_type, list); !st.ok()) {
    BUNDLE_LOG("ssD", "%s: failed to get RPM package list from directory %s, rc=%ld\n", kFn, dir,
               static_cast<long>(st.code()));
    inst_errmsg_add_error(text_err, "Failed to get list of files in the directory %s\n", dir);
    return st;
  }
  // An empty list is not a failure: the call still returns OK, with a count of 0.
  if (!list.empty()) {
    fprintf(stderr, "%s: got pkg list from bundle %s: rpm_count=%d\n", kFn, bundle, static_cast<int>(list.size()));
    for (size_t i = 0; i < list.size(); ++i) fprintf(stderr, "rpm_list[%d]=%s\n", static_cast<int>(i), list[i].c_str());
  } else {
    fprintf(stderr, "%s: tried to get pkg list from bundle %s: rpm_count=%d, rpm_list is %s\n", kFn, bundle, 0, "NULL");
  }
  *paths = inst::bundle::DupList(list);
  *count = static_cast<int32_t>(list.size());
  return Status::OK();
}

}  // namespace

extern "C" uint64_t instcomm_get_rpm_package_list_from_bundle(const char *bundle, const char *dir, int32_t *count,
                                                              char ***paths, uint32_t card_type, uint64_t *buildtime,
                                                              char **err) {
  char *text_err = nullptr;
  // The lambda takes text_err by reference, so messages added before a failure are still there
  // when the guarded call has returned.
  const uint64_t st = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (bundle == nullptr || dir == nullptr || count == nullptr || paths == nullptr) return Status::Invalid();
    return ListFromBundle(bundle, dir, count, paths, card_type, buildtime, &text_err);
  });
  // These texts are chosen by status code alone. The null check in the lambda returns without a
  // message and gets its text here, but the same code coming back from one of the steps adds the
  // line too.
  if (st == Status::NoMemory().code()) inst_errmsg_add_error(&text_err, "Failed to allocate memory\n");
  if (st == Status::Invalid().code()) {
    inst_errmsg_add_error(&text_err, "Hit an unexpected error while getting package list from bundle\n");
  }
  // Reached on success and failure alike, so the collected text has a single way out to the
  // caller.
  inst_errmsg_hand_over(err, text_err);
  return st;
}
