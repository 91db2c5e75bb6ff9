// File differences between the file tables of two load paths, and the view
// links brought in line with such a list.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "base/c_boundary.h"
#include "base/inst_debug.h"
#include "inst_errmsg.h"
#include "instcomm_ldpath.h"
#include "instcomm_status.h"
#include "ldpath/ldpath_internal.h"
#include "ldpath/ldpath_markers.h"

using inst::Status;
using namespace inst::ldpath;

namespace {

// While this marker is present, a view path found in both tables is reported as changed even when
// the two md5 sums agree.
constexpr const char kMarkerAllChanged[] = "/tmp/inst_ut_agt_all_files_changed";
constexpr const char kMarkerSymlink[] = "/tmp/err_msg_UT_stub_symlink_creation";

// The records of a difference list being filled; freed, strings and all,
// unless handed over.
class DiffList {
 public:
  // Only the first filled_ records are freed. After HandOver the list is null and nothing is
  // released here.
  ~DiffList() { instcomm_ldpath_free_file_diff_list(&list_, filled_); }
  // The argument is the total number of records wanted, not the number to add. Zero still asks for
  // one record, so an empty result is a non-null list with count 0. If realloc fails, the old
  // block stays in list_ and the destructor frees it with its strings.
  bool Reserve(size_t n) {
    auto *grown = static_cast<inst_file_diff *>(realloc(list_, (n > 0 ? n : 1) * sizeof(inst_file_diff)));
    if (grown == nullptr) return false;
    list_ = grown;
    // Records already filled moved with the block; only the slots behind them are cleared.
    for (size_t i = filled_; i < n; ++i) list_[i] = inst_file_diff{};
    return true;
  }
  // The record of view path v from the old and new tables.
  Status Add(const char *v, const inst_file_table *old_t, const inst_file_table *new_t, bool all_changed) {
    // Add writes to slot filled_ without a bounds check, so Reserve must have made room for it
    // first.
    if (v == nullptr) return Status::Invalid();
    const inst_file *o = instcomm_ldpath_find_file_by_view_path(old_t, v);
    const inst_file *n = instcomm_ldpath_find_file_by_view_path(new_t, v);
    // The new table's file gives the real path; the old one is used only for a view path that is
    // going away. A view path in neither table gets no real path and is tagged as removed.
    const inst_file *real = n != nullptr ? n : o;
    if (real != nullptr && real->path == nullptr) return Status::Invalid();
    inst_file_diff &d = list_[filled_];
    d.view_path = strdup(v);
    if (d.view_path == nullptr) return Status::NoMemory();
    if (real != nullptr && (d.real_path = strdup(real->path)) == nullptr) {
      // This slot is not counted yet, so neither the destructor nor a handover would reach the
      // copied view path; it has to be freed here.
      free(d.view_path);
      d.view_path = nullptr;
      return Status::NoMemory();
    }
    // Counting the record only once both strings are in place keeps half-made records out of the
    // list.
    ++filled_;
    if (n == nullptr) {
      d.tag = INST_FILE_DIFF_REMOVED;
    } else if (o == nullptr) {
      d.tag = INST_FILE_DIFF_ADDED;
    } else {
      // At most the first 32 characters of the sums are compared. A file listed in both tables
      // under another real path but with an equal sum is still tagged as the same.
      d.tag = all_changed || strncmp(o->md5, n->md5, 32) != 0 ? INST_FILE_DIFF_CHANGED : INST_FILE_DIFF_SAME;
    }
    INST_DEBUG(4, "%d checking file %s: real path (%s), old md5 (%s), new md5 (%s), diff tag %d",
               static_cast<int>(filled_ - 1), v, d.real_path != nullptr ? d.real_path : "none",
               o != nullptr ? o->md5 : "none", n != nullptr ? n->md5 : "none", static_cast<int>(d.tag));
    return Status::OK();
  }
  // The receiver now owns the array and its strings and releases them with
  // instcomm_ldpath_free_file_diff_list, passing this count.
  void HandOver(inst_file_diff **out, uint32_t *count) {
    *out = list_;
    *count = filled_;
    list_ = nullptr;
    filled_ = 0;
  }

 private:
  inst_file_diff *list_ = nullptr;
  uint32_t filled_ = 0;
};

}  // namespace

extern "C" {

// The result points to the table's own record: the caller must not free it, and it is gone once
// the table is deleted.
inst_file *instcomm_ldpath_find_file_by_view_path(const inst_file_table *table, const char *view_path) {
  const inst::ExportedCall exported;
  if (table == nullptr || view_path == nullptr) {
    INST_DEBUG(1, "Error! Parameter is NULL, %s, %d", __func__, __LINE__);
    return nullptr;
  }
  // The search goes through the map alone. A table built without one finds nothing, even if its
  // files array holds the view path.
  if (table->map == nullptr || table->map_size == 0) return nullptr;
  const uint32_t bucket = inst_ldpath_file_map_hash(table, view_path);
  for (const inst_file_list_node *n = table->map[bucket]; n != nullptr; n = n->next) {
    if (n->file != nullptr && n->file->view_path != nullptr && strcmp(n->file->view_path, view_path) == 0) {
      return n->file;
    }
  }
  return nullptr;
}

// The count must be the number of filled records, as the strings of each are freed. It is passed
// by value, so the caller's own count stays as it was while the list pointer becomes null.
void instcomm_ldpath_free_file_diff_list(inst_file_diff **list, uint32_t count) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  if (list == nullptr || *list == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    free((*list)[i].view_path);
    free((*list)[i].real_path);
  }
  free(*list);
  *list = nullptr;
}

// Candidates and extra only choose which view paths are reported, candidates first and each in
// table order; the tag comes from the old and new tables. Some failures hand over a partial list
// and others leave the outputs untouched, so a caller that sets *list to null beforehand can tell
// which happened and free what it got.
uint64_t instcomm_ldpath_get_files_diff(const inst_file_table *old_table, const inst_file_table *new_table,
                                        const inst_file_table *candidates, const inst_file_table *extra,
                                        inst_file_diff **list, uint32_t *count, char **err) {
  const char *const fn = __func__;
  char *text = nullptr;
  const uint64_t status = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    INST_DEBUG(4, "Entering function %s", fn);
    // With an extra table the candidates need a map, because extra entries are looked up in it to
    // skip those already reported; without a map none would be found.
    if (old_table == nullptr || new_table == nullptr || candidates == nullptr || list == nullptr || count == nullptr ||
        (extra != nullptr && candidates->map == nullptr)) {
      INST_DEBUG(1, "Error! Parameter is NULL, %s, %d", fn, __LINE__);
      return Status::Invalid();
    }
    DiffList diffs;
    if (!diffs.Reserve(candidates->count)) {
      INST_DEBUG(1, "Error! Can't allocate changed file list");
      inst_errmsg_add_error(&text, "Failed to allocate memory");
      return Status::NoMemory();
    }
    // Read once, so that one call judges all its records by the same rule.
    const bool all_changed = RootMarkerPresent(kMarkerAllChanged);
    for (uint32_t i = 0; i < candidates->count; ++i) {
      const Status st = diffs.Add(candidates->files[i]->view_path, old_table, new_table, all_changed);
      if (!st.ok()) {
        INST_DEBUG(1, "Error! Can't allocate file");
        inst_errmsg_add_error(&text, "Failed to allocate memory");
        // Without an extra table the records made so far are handed over.
        if (extra == nullptr) diffs.HandOver(list, count);
        return st;
      }
    }
    if (extra != nullptr) {
      // The sum is the upper limit, since extra entries that are also candidates are skipped. With
      // 3 candidates and 2 extra files, one of them also a candidate, room is made for 5 records
      // and the count handed over is 4.
      if (!diffs.Reserve(static_cast<size_t>(candidates->count) + extra->count)) {
        INST_DEBUG(1, "Error! Can't allocate changed file list");
        inst_errmsg_add_error(&text, "Failed to allocate memory");
        return Status::NoMemory();
      }
      for (uint32_t i = 0; i < extra->count; ++i) {
        const char *v = extra->files[i]->view_path;
        // A null view path is not skipped: it goes on to Add, which refuses it and ends the call.
        // Extra entries are compared with the candidates only, not with one another.
        if (v != nullptr && instcomm_ldpath_find_file_by_view_path(candidates, v) != nullptr) continue;
        const Status st = diffs.Add(v, old_table, new_table, all_changed);
        if (!st.ok()) {
          INST_DEBUG(1, "Error! Can't allocate file");
          inst_errmsg_add_error(&text, "Failed to allocate memory");
          diffs.HandOver(list, count);
          return st;
        }
      }
    }
    diffs.HandOver(list, count);
    return Status::OK();
  });
  inst_errmsg_hand_over(err, text);
  INST_DEBUG(2, "Leaving  function %s, rc = %lx", fn, static_cast<unsigned long>(status));
  return status;
}

// Records are worked through in list order, and the first link that fails ends the call. Links
// made or removed before that stay as they are; nothing is rolled back.
uint64_t instcomm_ldpath_update_changed_symlinks(inst_file_diff *changed_file_list, uint32_t count, char **err) {
  const char *const fn = __func__;
  char *text = nullptr;
  const uint64_t status = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    INST_DEBUG(2, "Entering function %s, changed file list has %d files", fn, static_cast<int>(count));
    if (changed_file_list == nullptr) {
      INST_DEBUG(1, "Error! changed_file_list is NULL");
      inst_errmsg_add_error(&text, "Hit an unexpected NULL pointer while updating changed symlinks");
      return Status::Invalid();
    }
    // Links are made beneath the view root each view path lies in; one linker
    // serves the records of one view root in a row.
    std::unique_ptr<ViewLinker> linker;
    auto linker_for = [&](const char *view) -> ViewLinker & {
      const std::string base = ViewBaseOfPath(view);
      // A linker is replaced only when the view root changes, so a list grouped by root builds one
      // per root, while roots A, B, A build three.
      if (!linker || linker->base() != base) linker = std::make_unique<ViewLinker>(base);
      return *linker;
    };
    for (uint32_t i = 0; i < count; ++i) {
      const inst_file_diff &d = changed_file_list[i];
      if (d.view_path == nullptr) continue;
      bool kept = false;
      switch (d.tag) {
        case INST_FILE_DIFF_SAME:
        case INST_FILE_DIFF_CHANGED:
        case INST_FILE_DIFF_ADDED: {
          INST_DEBUG(4, "%d creating symlink from %s to %s", static_cast<int>(i), d.view_path,
                     d.real_path != nullptr ? d.real_path : "null");
          // Starting from an invalid status makes a record without a real path fail instead of
          // being passed over.
          Status st = Status::Invalid();
          if (d.real_path != nullptr) {
            const int e = linker_for(d.view_path).Link(d.view_path, d.real_path, &kept, d.tag != INST_FILE_DIFF_ADDED);
            st = e != 0 ? Status::Errno(e) : Status::OK();
          }
          // This is looked at after the link attempt, so the call can report failure although the
          // link was made.
          if (TakeRootMarker(kMarkerSymlink)) st = Status::Failed();
          if (!st.ok()) {
            INST_DEBUG(1, "Error! failed to create symlink");
            inst_errmsg_add_error(&text, "Failed to create symlink %s -> %s", d.view_path,
                                  d.real_path != nullptr ? d.real_path : "null");
            return st;
          }
          break;
        }
        // The result of the removal is dropped on purpose: a link that can't be removed does not
        // stop the remaining records.
        case INST_FILE_DIFF_REMOVED:
          INST_DEBUG(4, "%d deleting symlink %s", static_cast<int>(i), d.view_path);
          (void)linker_for(d.view_path).Remove(d.view_path, &kept);
          break;
        default:
          INST_DEBUG(4, "Warning! Unknown diff tag for file %d, %s, %d", static_cast<int>(i), d.view_path,
                     static_cast<int>(d.tag));
          break;
      }
      if (kept) NoteKeptFile(d.view_path);
    }
    return Status::OK();
  });
  inst_errmsg_hand_over(err, text);
  INST_DEBUG(2, "Leaving  function %s, rc = %lx", fn, static_cast<unsigned long>(status));
  return status;
}

}  // extern "C"
