// The owners of a farm's view paths, kept beside the load-path file: the
// records, their text and its reading, shared by the change calls
// (view_owners.cc) and the tests of the text alone.
#ifndef INST_LDPATH_VIEW_OWNERS_H
#define INST_LDPATH_VIEW_OWNERS_H

#include <stdint.h>

#include <compare>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ldpath/ldpath_internal.h"

namespace inst::ldpath {

// One holder of a view path: a load-path entry and its file there.
struct Owner {
  std::string entry;
  std::string target;
};

// What the farm is made for, beyond the load path.
struct FarmSetting {
  std::string base;  // the view root, root included
  uint32_t card_type = 0;
  bool instances_present = false;
  std::string instances;
  bool operator==(const FarmSetting &) const = default;
};

// A view path the farm links, by hashes: of its name, and of its name with
// the link's target, so that a link re-pointed by hand is seen as a removed
// or planted one is.
struct LinkedPath {
  uint64_t view = 0;
  uint64_t target = 0;
  auto operator<=>(const LinkedPath &) const = default;
};
LinkedPath LinkOf(std::string_view view, std::string_view target);

struct Owners {
  FarmSetting setting;
  std::vector<std::string> entries;
  std::vector<std::string> stamps;  // of entries[i]
  std::vector<LinkedPath> paths;    // every linked view path, sorted
  // Each view path two or more entries hold: its holders in load-path order,
  // each once, with the file the view-path rule picks for it.
  std::unordered_map<std::string, std::vector<Owner>> shared;
};

// What a change works with: the farm's roots and setting, the load path
// before (as the kept owners name it) and after, and the packages it names.
struct ChangeContext {
  const char *root = nullptr;
  uint32_t domain = 0;
  Roots roots{};
  FarmSetting setting;
  CardInstances instances;
  std::unordered_map<std::string_view, size_t> old_at;      // the kept entries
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

// The text of the owners as the writer makes it, before its tag.
std::string OwnersBody(const Owners &owners);
// Reads a body: every record as the writer makes it, for ctx's setting, each
// entry once, the linked paths in order, each shared view path's holders
// entries in load-path order, each once, each placing its own file there.
// Fills ctx->old_at (views into out). "" when it is all that; else why not,
// as "line N: <the rule broken>".
std::string ParseOwners(std::string_view body, ChangeContext *ctx, Owners *out);

// The last line of a kept file: "tag " and the HMAC-SHA256 (hex) of the
// file's name and its body under the local tag key.
constexpr std::string_view kTagLine = "tag ";
// body with its tag line for the file at name; "" when there is no key
// (make: one is made when missing).
std::string TaggedOwners(const std::string &name, std::string_view body, bool make);

}  // namespace inst::ldpath

#endif
