// The file of a farm's view owners, kept beside the load-path file: its
// name, its records, their text, the tag that says this system wrote it, and
// reading and writing it. Its format is written down in owners_file_format.md.
// What a change does with the records is kept_owners.h's.
#ifndef INST_LDPATH_OWNERS_FILE_H
#define INST_LDPATH_OWNERS_FILE_H

#include <stdint.h>

#include <compare>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace inst::ldpath {

// One holder of a view path: a load-path entry and its file there.
struct Owner {
  std::string entry;
  std::string file;
};

// What the farm is made for, beyond the load path.
struct FarmSetting {
  std::string base;  // the view root, root included
  uint32_t card_type = 0;
  bool instances_present = false;
  std::string instances;
  bool operator==(const FarmSetting &) const = default;
};

// A view path the farm links, by hashes: of its name (the view hash), and of
// its name with the link's target (the link hash), so that a link re-pointed
// by hand is seen as a removed or planted one is.
struct LinkedPath {
  uint64_t view = 0;
  uint64_t link_hash = 0;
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

// Each entry's position in Owners::entries (views into them).
using EntryPositions = std::unordered_map<std::string_view, size_t>;

// The owners file of root's domain and its view root; "" when the domain has
// none.
std::string OwnersFile(const char *root, uint32_t domain);

// The text of the owners as the writer makes it, before its tag.
std::string OwnersBody(const Owners &owners);

// Whether the load path's rule places entry's file target at view.
using PlacedAt = std::function<bool(std::string_view view, std::string_view entry, const std::string &target)>;
// Reads a body: every record as the writer makes it, made for setting, each
// entry once, the linked paths in order, each view path once among them, each
// shared view path's holders entries in load-path order, each once, each
// placing its own file there.
// Fills *at. "" when it is all that; else why not, as "line N: <the rule
// broken>".
std::string ParseOwners(std::string_view body, const FarmSetting &setting, const PlacedAt &placed, Owners *out,
                        EntryPositions *at);

// The last line of a kept file: "tag " and the HMAC-SHA256 (hex) of the
// file's name and its body under the local tag key.
constexpr std::string_view kTagLine = "tag ";
// body with its tag line for the file at name; "" when there is no key
// (make: one is made when missing).
std::string TaggedOwners(const std::string &name, std::string_view body, bool make);

// Reads file whole (a regular file, not followed through a link, never
// waited on) and checks its tag; *body gets the text above the tag line. ""
// when this system tagged it; else why not.
std::string ReadTaggedBody(const std::string &file, std::string *body);
// Writes owners, tagged, to root's domain's owners file; a file that cannot
// be tagged or written, or that the reader would refuse (an entry that is no
// directory name, an empty stamp, a NUL), is left absent.
void WriteOwners(const char *root, uint32_t domain, const Owners &owners);

}  // namespace inst::ldpath

#endif
