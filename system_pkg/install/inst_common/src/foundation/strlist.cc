// String lists, number lists and one-to-n mapping lists.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "inst_strlist.h"
#include "instcomm_status.h"
#include "base/c_boundary.h"

namespace {

// Copies count entries of src into dst[at...]; a NULL entry stays NULL. False
// when a copy could not be allocated.
bool CopyEntries(char** dst, uint32_t at, char** src, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    // The slot keeps what it held, so callers pass zeroed memory; after a failed copy the
    // remaining slots are still NULL and the list can be freed as a whole.
    if (src[i] == nullptr) continue;
    dst[at + i] = strdup(src[i]);
    if (dst[at + i] == nullptr) return false;
  }
  return true;
}

}  // namespace

// count must be the number of slots in the list. NULL entries are fine, since free ignores them,
// and the caller's pointer is cleared, so a second call does nothing.
extern "C" void inst_free_string_list(uint32_t count, char*** list) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  if (list == nullptr || *list == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) free((*list)[i]);
  free(*list);
  *list = nullptr;
}

extern "C" void inst_free_one_to_n_mapping_td_list(uint32_t count, inst_one_to_n_mapping** heads) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  if (heads == nullptr || *heads == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    // The head nodes lie inside the array itself, so only the nodes chained behind them are freed
    // one by one; the array goes last.
    inst_one_to_n_mapping* node = (*heads)[i].next;
    while (node != nullptr) {
      inst_one_to_n_mapping* next = node->next;
      free(node);
      node = next;
    }
  }
  free(*heads);
}

// The result is cleared before anything can fail, so later errors leave it NULL. A count of 0
// succeeds with a NULL list, even when src is NULL.
extern "C" uint64_t inst_dup_string_list(uint32_t count, char** src, char*** out, char** /*err*/) {
  const inst::CancelHold exported;
  if (out == nullptr) return instcomm_status_error(INSTCOMM_E_INVALID);
  *out = nullptr;
  if (count == 0) return 0;
  if (src == nullptr) return instcomm_status_error(INSTCOMM_E_INVALID);
  char** copy = static_cast<char**>(calloc(count, sizeof(char*)));
  if (copy == nullptr) return instcomm_status_error(INSTCOMM_E_NOMEM);
  if (!CopyEntries(copy, 0, src, count)) {
    inst_free_string_list(count, &copy);
    return instcomm_status_error(INSTCOMM_E_NOMEM);
  }
  *out = copy;
  return 0;
}

extern "C" uint64_t inst_dup_uint32_list(uint32_t count, const uint32_t* src, uint32_t** out) {
  const inst::CancelHold exported;
  if (out == nullptr) return instcomm_status_error(INSTCOMM_E_INVALID);
  *out = nullptr;
  if (count == 0) return 0;
  if (src == nullptr) return instcomm_status_error(INSTCOMM_E_INVALID);
  // No zeroing is needed, as memcpy fills the whole block.
  uint32_t* copy = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * count));
  if (copy == nullptr) return instcomm_status_error(INSTCOMM_E_NOMEM);
  memcpy(copy, src, sizeof(uint32_t) * count);
  *out = copy;
  return 0;
}

// Both lists must be non-NULL even with a count of 0. The outputs are written only on success, and
// the entries are fresh copies, those of list1 first.
extern "C" uint64_t inst_merge_2_string_lists(uint32_t count1, char** list1, uint32_t count2, char** list2,
                                              uint32_t* n_out, char*** out) {
  const inst::CancelHold exported;
  if (list1 == nullptr || list2 == nullptr || n_out == nullptr || out == nullptr) {
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  const uint64_t total = static_cast<uint64_t>(count1) + count2;
  if (total > UINT32_MAX) return instcomm_status_error(INSTCOMM_E_INVALID);  // the count would wrap
  const uint32_t n = static_cast<uint32_t>(total);
  // Two empty lists still give a non-NULL result, because one slot is allocated.
  char** merged = static_cast<char**>(calloc(n == 0 ? 1 : n, sizeof(char*)));
  if (merged == nullptr) return instcomm_status_error(INSTCOMM_E_NOMEM);
  if (!CopyEntries(merged, 0, list1, count1) || !CopyEntries(merged, count1, list2, count2)) {
    inst_free_string_list(n, &merged);
    return instcomm_status_error(INSTCOMM_E_NOMEM);
  }
  *n_out = n;
  *out = merged;
  return 0;
}

// Puts a comma after each entry, the last included, so "a" and "b" give "a,b,".
extern "C" void inst_print_list(char* buf, uint32_t size, char** list, uint32_t n) {
  const inst::ExportedCall exported;
  if (buf == nullptr || size == 0) return;
  buf[0] = '\0';
  if (list == nullptr) return;
  size_t end = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const char* entry = list[i] != nullptr ? list[i] : "(nil)";
    const size_t room = size - end;
    const int want = snprintf(buf + end, room, "%s,", entry);
    if (want < 0) return;
    // An equal length does not fit either, since snprintf needs a byte for the terminator; room
    // therefore stays at least 1.
    if (static_cast<size_t>(want) < room) {
      end += static_cast<size_t>(want);
      continue;
    }
    // Did not fit whole: the text now fills the buffer; end it in "..." (as much
    // of it as the buffer holds, never before its start).
    end = size - 1;
    // With size 8 and the entries "alpha" and "beta", the buffer holds "alpha,b" here; end is 7,
    // dots is 4, and the result is "alph...". With size 3 only ".." fits.
    const size_t dots = end >= 3 ? end - 3 : 0;
    for (size_t at = dots; at < end && at < dots + 3; ++at) buf[at] = '.';
    buf[end] = '\0';
    return;
  }
}
