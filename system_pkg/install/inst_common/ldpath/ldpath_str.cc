// The load-path string: entries joined by ':', and split again.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/c_boundary.h"
#include "base/inst_debug.h"
#include "inst_errmsg.h"
#include "instcomm_ldpath.h"
#include "instcomm_status.h"
#include "ldpath/ldpath_internal.h"
#include "ldpath/ldpath_order.h"

namespace inst::ldpath {
// Joins the entries: a ':' before an entry whenever something came before;
// NULL entries are skipped. log_blank: the second builder's log lines.
Status JoinEntries(const char *func, const std::vector<const char *> &entries, char **ldpath, char **err,
                   bool log_blank) {
  INST_DEBUG(3, "Entering function %s, num pkg %d ", func, static_cast<int>(entries.size()));
  LogLine(log_blank ? "Entering function %s, num pkg %d\n " : "Entering function %s, num pkg %d\n", func,
          static_cast<int>(entries.size()));
  // This pass must count just what the copy pass below writes, or the buffer is the wrong size.
  // For "a", NULL, "bc", len goes 1, then 2 for the ':', then 4, and 5 bytes are allocated to hold
  // "a:bc".
  size_t len = 0;
  for (const char *e : entries) {
    if (e == nullptr) continue;
    if (len != 0) ++len;
    len += strlen(e);
  }
  Status status;
  // The zeroed extra byte is the terminator, since memcpy copies none. With no entries the result
  // is an allocated "", not NULL. The caller gets malloc-family memory; on failure *ldpath is not
  // written.
  auto *text = static_cast<char *>(calloc(len + 1, 1));
  if (text == nullptr) {
    status = Status::NoMemory();
    if (err != nullptr) inst_errmsg_add_error(err, "Failed to allocate memory\n");
    INST_DEBUG(1, "Error! Can't allocate loadpath_str");
  } else {
    size_t at = 0;
    for (const char *e : entries) {
      if (e == nullptr) continue;
      // Tests the bytes written so far, as the len test above does, so leading empty entries add
      // no ':'. An empty entry after some text does: "a", "", "b" gives "a::b", which splits back
      // into two entries, not three.
      if (at != 0) text[at++] = ':';
      const size_t n = strlen(e);
      memcpy(text + at, e, n);
      at += n;
    }
    INST_DEBUG(4, "Loadpath str: %s", text);
    LogLine("Loadpath str: %s\n", text);
    *ldpath = text;
  }
  INST_DEBUG(3, "Leaving  function %s, rc = %lx", func, static_cast<unsigned long>(status.code()));
  LogLine("Leaving  function %s, rc = %lx\n", func, static_cast<unsigned long>(status.code()));
  return status;
}

// Frees each string and then the array, matching the strndup and calloc of the splitter, so list
// and count must always change together.
LoadPathEntries::~LoadPathEntries() {
  for (uint32_t i = 0; i < count; ++i) free(list[i]);
  free(list);
}

// A NULL ldpath counts as success here and leaves out as it was; callers that need a string use
// SplitGivenLoadPath. On failure, what is added only after the splitter has passed its own text to
// err.
Status SplitLoadPath(const char *ldpath, LoadPathEntries *out, const char *what, char **err) {
  const Status st = Status::Code(instcomm_ldpath_get_packages_from_ldpath_str(ldpath, &out->list, &out->count, err));
  if (!st.ok()) {
    INST_DEBUG(1, "Error! inst_ldpath_get_packages_from_ldpath_str failed, %lx\n",
               static_cast<unsigned long>(st.code()));
    inst_errmsg_add_error(err, "%s", what);
  }
  return st;
}

Status SplitGivenLoadPath(const char *ldpath, LoadPathEntries *out, const char *null_entry, const char *what,
                          char **err) {
  if (ldpath == nullptr) {
    INST_DEBUG(1, "Error! Loadpath string is NULL\n");
    inst_errmsg_add_error(err, "%s", null_entry);
    return Status::Invalid();
  }
  return SplitLoadPath(ldpath, out, what, err);
}

}  // namespace inst::ldpath

using inst::Status;
using namespace inst::ldpath;

extern "C" {

uint64_t instcomm_ldpath_create_ldpath_str2(char **entries, uint32_t count, char **ldpath) {
  // Taken outside the lambda, where __func__ would name the lambda's operator() instead.
  const char *const fn = __func__;
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    std::vector<const char *> list;
    for (uint32_t i = 0; i < count; ++i) list.push_back(entries[i]);
    return JoinEntries(fn, list, ldpath, nullptr, true);
  });
}

uint64_t instcomm_ldpath_get_packages_from_ldpath_str(const char *ldpath, char ***entries, uint32_t *count,
                                                      char **err) {
  const char *const fn = __func__;
  // Lives outside the guarded body so that messages from each return path can reach the hand-over
  // below.
  char *text = nullptr;
  const uint64_t status = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    INST_DEBUG(3, "Entering function %s, ldpath '%s' \n", fn, ldpath != nullptr ? ldpath : "null");
    if (entries == nullptr) {
      INST_DEBUG(1, "Error! Parameter is NULL, %s, %d\n", fn, __LINE__);
      return Status::Invalid();
    }
    if (count == nullptr) {
      INST_DEBUG(1, "Error! Parameter is NULL, %s, %d\n", fn, __LINE__);
      inst_errmsg_add_error(&text, "Hit an unexpected NULL pointer while getting packages from loadpath string");
      return Status::Invalid();
    }
    if (ldpath == nullptr) {
      INST_DEBUG(3, "Loadpath string is NULL\n");
      inst_errmsg_add_error(&text, "Hit an unexpected NULL pointer while getting packages from loadpath string");
      // Leaves *entries and *count unwritten, so the caller must set them beforehand. An empty
      // string differs: it sets them to NULL and 0.
      return Status::OK();
    }
    // These are views into ldpath, not copies; the strings the caller gets are made further down.
    std::vector<std::string_view> found;
    std::string_view rest(ldpath);
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      const std::string_view e = rest.substr(0, colon);
      if (!e.empty()) found.push_back(e);
      // Without a further ':' all of rest is dropped; npos + 1 would wrap to 0 and the loop would
      // never end. "a::b:" yields "a", an empty piece that is skipped, then "b", and the trailing
      // ':' leaves nothing.
      rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    }
    INST_DEBUG(4, "Number of packages: %d \n", static_cast<int>(found.size()));
    // The list goes to the load path's log with one write, not one a line.
    std::string logged = "Number of packages: " + std::to_string(found.size()) + "\n ";
    for (size_t j = 0; j < found.size(); ++j) {
      logged += "    Package " + std::to_string(j) + ": ";
      logged += found[j];
      logged += '\n';
    }
    LogLine("%s", logged.c_str());
    // Reached for "" and also for "::". Returning here avoids calloc with a zero count, which may
    // give NULL and be taken for a lack of memory.
    if (found.empty()) {
      *entries = nullptr;
      *count = 0;
      return Status::OK();
    }
    auto **list = static_cast<char **>(calloc(found.size(), sizeof(char *)));
    if (list == nullptr) {
      INST_DEBUG(1, "Error! Can't allocate package_list\n");
      inst_errmsg_add_error(&text, "Failed to allocate memory");
      return Status::NoMemory();
    }
    for (size_t j = 0; j < found.size(); ++j) {
      // A view has no terminator at its end, so the copy goes by length.
      list[j] = strndup(found[j].data(), found[j].size());
      if (list[j] == nullptr) {
        INST_DEBUG(1, "Error! Can't allocate package_list\n");
        inst_errmsg_add_error(&text, "Failed to allocate memory");
        // Only the first j copies exist. The outputs are written after the last copy succeeds, so
        // a failure never hands the caller a partial list.
        for (size_t k = 0; k < j; ++k) free(list[k]);
        free(list);
        return Status::NoMemory();
      }
      INST_DEBUG(4, "    Package %d: %s\n", static_cast<int>(j), list[j]);
    }
    *entries = list;
    *count = static_cast<uint32_t>(found.size());
    return Status::OK();
  });
  inst_errmsg_hand_over(err, text);
  INST_DEBUG(3, "Leaving  function %s, rc = %lx\n", fn, static_cast<unsigned long>(status));
  return status;
}

}  // extern "C"
