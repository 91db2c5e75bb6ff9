// A change call's use of the farm's kept owners (owners_file.h): a change of
// a few packages re-points only their links when the kept owners still
// describe the farm, its settings and the database; else the caller reads
// every package (the full read), which keeps the owners anew.
#ifndef INST_LDPATH_KEPT_OWNERS_H
#define INST_LDPATH_KEPT_OWNERS_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ldpath/ldpath_internal.h"
#include "ldpath/owners_file.h"

namespace inst::ldpath {

// Re-points the links of the changed packages to the owners the load path
// `entries` gives them, from the kept owners, the farm's links and the changed
// packages' own files; the stamps of the packages that stay come from listed
// when it gives them, else from an rpm query. False, with nothing done, when
// the kept owners do not describe the farm and the other packages of
// `entries` (the trace says why); *status is the result otherwise.
bool RelinkFromOwners(char **changed, uint32_t changed_count, char **entries, uint32_t count, const char *root,
                      uint32_t domain, uint32_t card_type, const ListedStamps *listed, Status *status);
// Records the owners of a whole applied table of the load path `entries`;
// without complete shadows nothing is kept.
void KeepOwners(const inst_file_table *table, const Shadows &shadows, char **entries, uint32_t count, const char *root,
                uint32_t domain, uint32_t card_type);
// Removes root's domain's owners file, before the farm changes or its owners
// are kept anew: a call cut short leaves no file for the farm as it was.
void DropOwners(const char *root, uint32_t domain);
// Whether owners are kept for the farm of root's domain (sound or not).
bool OwnersKept(const char *root, uint32_t domain);
// Starts ahead the query of the stamps RelinkFromOwners checks: those of the
// entries of the stored load path `current` that the change leaves alone.
// Nothing when no owners are kept. A change call whose order listing gives
// them (ListedStamps) does not start it.
void StartKeptStampsAhead(const std::vector<std::string> &changed, const char *current, const char *root,
                          uint32_t domain);

// What a change works with: the farm's roots and setting, the load path
// before (as the kept owners name it) and after, and the packages it names.
struct ChangeContext {
  const char *root = nullptr;
  uint32_t domain = 0;
  Roots roots{};
  FarmSetting setting;
  CardInstances instances;
  // The entries of the kept owners: when they are read (ParseOwnersFor), the
  // file's, the load path before the change; when they are kept
  // (KeepOwners), the load path just applied. Views into those entries.
  EntryPositions old_at;
  std::unordered_map<std::string_view, size_t> at;          // the new load path
  std::unordered_map<std::string_view, size_t> changed_at;  // the changed packages

  // The load-path entry of entries whose directory holds path: the first
  // component below the domain's package root.
  bool EntryOf(std::string_view path, const std::unordered_map<std::string_view, size_t> &entries,
               std::string_view *entry) const;
  // Whether entry's file target is seen at view, as a full read places it.
  bool Places(std::string_view view, std::string_view entry, const std::string &target) const;
};

// The roots and setting of root's domain for card_type; false when the
// domain has none or the card instances cannot be read.
bool ReadChangeContext(const char *root, uint32_t domain, uint32_t card_type, ChangeContext *ctx);

// ParseOwners for ctx's farm: its setting and its view-path rule. Fills
// ctx->old_at (views into out).
std::string ParseOwnersFor(std::string_view body, ChangeContext *ctx, Owners *out);

}  // namespace inst::ldpath

#endif
