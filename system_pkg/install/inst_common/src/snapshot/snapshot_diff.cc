// What changed between two snapshots, as the installation scripts see it.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/c_boundary.h"
#include "inst_strlist.h"
#include "instcomm_fileutil.h"
#include "instcomm_runner.h"
#include "instcomm_snapshot.h"
#include "instcomm_status.h"
#include "instcomm_util.h"
#include "base/shell_quote.h"
#include "foundation/util_trace.h"

namespace {

// Compares two snapshot files by running a shell function that writes the changed and the deleted
// names to two work files, which are then read and split at newlines into string lists. A
// DiffState owns the texts and lists meanwhile, and its destructor cleans up on each way out of
// ComputeDiff. The caller's outputs are assigned together at the very end, so a failure leaves
// them as they were. The work files have fixed names, so comparisons must not overlap.
constexpr const char* kChangedList = "/install/changed_file_list";
constexpr const char* kDeletedList = "/install/deleted_file_list";

// Everything the comparison holds until it hands it over; the rest is freed and
// the work files removed however the comparison ends.
struct DiffState {
  char* changed_text = nullptr;
  char* deleted_text = nullptr;
  char** changed = nullptr;
  uint32_t n_changed = 0;
  char** deleted = nullptr;
  uint32_t n_deleted = 0;

  // Also runs after success, when the lists have been handed over and are null with count 0. A
  // failed unlink is only traced, since the script may never have created the file, and does not
  // alter the result.
  ~DiffState() {
    free(changed_text);
    free(deleted_text);
    inst_free_string_list(n_changed, &changed);
    inst_free_string_list(n_deleted, &deleted);
    for (const char* f : {kChangedList, kDeletedList}) {
      if (::unlink(f) != 0) {
        INST_TRACE("ss", "WARNING: failed to unlink %s(%s)\n", f, strerror(errno));
      }
    }
  }
};

// Empty text counts as success and leaves list and count alone. With the initial values of
// DiffState this becomes a null list with count 0, which is how "no differences" reaches the
// caller.
uint64_t Split(const char* text, char*** list, uint32_t* count) {
  if (text == nullptr || text[0] == '\0') return 0;
  const uint64_t rc = instcomm_split_string(text, "\n", count, list);
  if (rc != 0) INST_TRACE("s", "ERROR: failed to split string %s\n", text);
  return rc;
}

uint64_t ComputeDiff(const char* before, const char* after, const char* param, char*** deleted, uint32_t* n_deleted,
                     char*** changed, uint32_t* n_changed) {
  // Declared ahead of the argument check on purpose: even a refused call then removes work files
  // left from earlier.
  DiffState state;
  if (before == nullptr || after == nullptr || param == nullptr || deleted == nullptr || changed == nullptr ||
      n_changed == nullptr || n_deleted == nullptr) {
    INST_TRACE("ssd", "Unexpected NULL pointer %s found in %s:%d\n", "_PTR_", __func__, __LINE__);
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  if (::access(before, F_OK) != 0) {
    INST_TRACE("ss", "ERROR: couldn't access on snapshot1(%s):(%s)\n", before, strerror(errno));
    return static_cast<uint64_t>(-1);
  }
  if (::access(after, F_OK) != 0) {
    INST_TRACE("ss", "ERROR: couldn't access on snapshot2(%s):(%s)\n", after, strerror(errno));
    return static_cast<uint64_t>(-1);
  }
  {
    using inst::runner::ShellQuote;
    using inst::runner::ShellQuotePath;
    char out[256] = "";
    // The function gets five arguments: both snapshots, param, then the changed and the deleted
    // list file. The caller's three are quoted so that each stays one word; the two constants hold
    // no characters special to the shell.
    const uint64_t rc =
        inst_runcmd_outbuff(out, sizeof out, "%s compute_changed_and_deleted_files %s %s %s %s %s 2>&1",
                            INSTCOMM_INSTALL_FUNCTIONS_SOURCE, ShellQuotePath(before).c_str(),
                            ShellQuotePath(after).c_str(), ShellQuote(param).c_str(), kChangedList, kDeletedList);
    if (rc != 0) {
      INST_TRACE("", "ERROR: failed to compute changed_and_deleted_files\n");
      return rc;
    }
  }
  if (const uint64_t rc = instcomm_get_file_content_into_string(kChangedList, &state.changed_text); rc != 0) {
    INST_TRACE("", "ERROR: failed to get file content 1 into string\n");
    return rc;
  }
  if (const uint64_t rc = instcomm_get_file_content_into_string(kDeletedList, &state.deleted_text); rc != 0) {
    INST_TRACE("", "ERROR: failed to get file content 2 into string\n");
    return rc;
  }
  INST_TRACE("s", "INFO: file_content_1 is %s\n", state.changed_text);
  INST_TRACE("s", "INFO: file_content_2 is %s\n", state.deleted_text);
  if (const uint64_t rc = Split(state.changed_text, &state.changed, &state.n_changed); rc != 0) return rc;
  // If this second split fails, the list from the first is still owned by state and gets freed
  // there.
  if (const uint64_t rc = Split(state.deleted_text, &state.deleted, &state.n_deleted); rc != 0) return rc;
  *changed = state.changed;
  *n_changed = state.n_changed;
  *deleted = state.deleted;
  *n_deleted = state.n_deleted;
  // The lists now belong to the caller. Without these resets the destructor would free them on
  // return and leave the caller with dangling pointers.
  state.changed = nullptr;
  state.deleted = nullptr;
  state.n_changed = state.n_deleted = 0;
  return 0;
}

}  // namespace

// On success the caller owns both lists and releases each with inst_free_string_list and its
// count. Note the order of the outputs: deleted comes before changed, while the script takes its
// changed file first.
extern "C" uint64_t instcomm_compute_snapshot_diff(const char* before, const char* after, const char* param,
                                                   char*** deleted, uint32_t* n_deleted, char*** changed,
                                                   uint32_t* n_changed) {
  return inst::CallGuarded(instcomm_status_error(INSTCOMM_E_NOMEM),
                           [&] { return ComputeDiff(before, after, param, deleted, n_deleted, changed, n_changed); });
}
