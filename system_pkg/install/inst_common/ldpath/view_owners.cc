// Who owns each view path of a farm, kept beside the load-path file so that a
// change of a few packages re-points their links without reading the file
// list of every package of the load path. A view path that one package holds
// has its owner in the farm itself: the link's target lies in that package's
// directory. A view path that several packages hold has them all in the kept
// file, in load-path order, with their files. The file also names every view
// path the farm links (by a hash), and each package of the load path as the
// rpm database knew it (its stamp: name, version, release, install time and
// record number in the database).
//
// The file is a cache, never an authority: it is used only where the farm,
// the settings and the database still say what it says, and every record in
// it must be one a full read could have made. Anything it cannot show sends
// the change to the full read, which re-reads every package.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/durable_file.h"
#include "base/inst_debug.h"
#include "base/octal_escape.h"
#include "base/regular_file.h"
#include "base/words.h"
#include "instcomm_ldpath.h"
#include "instcomm_status.h"
#include "ldpath/ldpath_internal.h"
#include "rpmcmd/known_archs.h"
#include "src/rpm/rpm_shared.h"

namespace inst::ldpath {
namespace {

constexpr std::string_view kMagic = "view-owners 2";
// Bounds no real farm reaches (tens of thousands of view paths, a few
// thousand shared): a file beyond them is refused before it costs much.
constexpr size_t kOwnersFileMax = 64u << 20;
constexpr size_t kEntriesMax = 100000;
constexpr size_t kPathsMax = 2000000;
constexpr size_t kSharedMax = 500000;

struct Owner {
  std::string entry;
  std::string target;
};

// What the farm is made for, beyond the load path.
struct Setting {
  std::string base;
  uint32_t card_type = 0;
  bool instances_present = false;
  std::string instances;
  bool operator==(const Setting &o) const {
    return base == o.base && card_type == o.card_type && instances_present == o.instances_present &&
           instances == o.instances;
  }
};

struct Owners {
  Setting setting;
  std::vector<std::string> entries;
  std::vector<std::string> stamps;  // of entries[i]
  std::vector<uint64_t> paths;      // the hash of every linked view path, sorted
  std::unordered_map<std::string, std::vector<Owner>> shared;
};

uint64_t Fnv1a(std::string_view s) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : s) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return hash;
}

uint64_t PathHash(std::string_view view) { return Fnv1a(view); }

// One file per domain and view root: a farm applied to another view root
// (a check, a second view) keeps its own.
std::string OwnersFile(const char *root, uint32_t domain) {
  std::string base;
  char *name = nullptr;
  if (!ViewBaseOf(root, domain, &base) || instcomm_ldpath_get_local_ldpath_default_file(root, &name, domain) != 0 ||
      name == nullptr) {
    return {};
  }
  char suffix[40];
  snprintf(suffix, sizeof suffix, ".owners.%u.%016llx", domain, static_cast<unsigned long long>(Fnv1a(base)));
  std::string file = std::string(name) + suffix;
  free(name);
  return file;
}

// An absolute path whose components are none empty, "." or "..".
bool ProperPath(std::string_view p) { return p.find('\0') == std::string_view::npos && ConfinedRest(p); }

// A load-path entry names one directory below the package root.
bool ProperEntry(std::string_view e) {
  return !e.empty() && e != "." && e != ".." && e.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The farm a change works on: its roots and setting, the load path before
// and after, and the packages the change names.
struct Farm {
  const char *root = nullptr;
  uint32_t domain = 0;
  Roots roots{};
  Setting setting;
  CardInstances instances;
  std::unordered_map<std::string_view, size_t> old_at;      // kept entries
  std::unordered_map<std::string_view, size_t> at;          // the new load path
  std::unordered_map<std::string_view, size_t> changed_at;  // the changed packages

  // The load-path entry whose directory holds path: the first component
  // below the domain's package root, when it is one of entries.
  bool EntryOf(std::string_view path, const std::unordered_map<std::string_view, size_t> &entries,
               std::string_view *entry) const {
    std::string_view r(roots.package);
    while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
    if (path.size() <= r.size() + 1 || path.substr(0, r.size()) != r || path[r.size()] != '/') return false;
    const std::string_view below = path.substr(r.size() + 1);
    const size_t slash = below.find('/');
    if (slash == std::string_view::npos) return false;
    *entry = below.substr(0, slash);
    return entries.count(*entry) != 0;
  }

  // Whether entry's file target is seen at view, as a full read would place
  // it: the same confinement as a view path made from an rpm listing.
  bool Places(std::string_view view, std::string_view entry, const std::string &target) const {
    std::string_view of;
    if (!ProperPath(target) || !EntryOf(target, old_at, &of) || of != entry) return false;
    std::string placed;
    const std::string package(entry);
    return ViewPathOf(package.c_str(), target.c_str(), root, domain, setting.card_type, instances, &placed) ==
               ViewPlace::kView &&
           placed == view;
  }
};

bool ReadSetting(const char *root, uint32_t domain, uint32_t card_type, Setting *s, CardInstances *instances) {
  if (!ViewBaseOf(root, domain, &s->base)) return false;
  s->card_type = card_type;
  if (NewFormat()) {
    if (!ReadCardInstances(root, instances).ok()) return false;
    s->instances_present = instances->present;
    s->instances = instances->list;
  }
  return true;
}

// The lines of the kept file in memory, each taken whole or not at all: a
// last line without its newline is a cut file and ends the reading.
class WholeLines {
 public:
  explicit WholeLines(std::string_view text) : text_(text) {}
  bool Next(std::string_view *line) {
    if (at_ >= text_.size()) return false;
    const size_t nl = text_.find('\n', at_);
    if (nl == std::string_view::npos) return false;  // a cut file
    *line = text_.substr(at_, nl - at_);
    at_ = nl + 1;
    return true;
  }
  // The next line as "<key> <one escaped word>".
  bool Field(std::string_view key, std::string *value) {
    std::string_view line;
    if (!Next(&line) || line.substr(0, key.size()) != key || line.size() <= key.size() || line[key.size()] != ' ') {
      return false;
    }
    return OctalUnescape(line.substr(key.size() + 1), value);
  }
  bool Count(std::string_view key, size_t max, size_t *n) {
    std::string v;
    if (!Field(key, &v) || v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    *n = static_cast<size_t>(strtoul(v.c_str(), nullptr, 10));
    return *n <= max;
  }
  bool AtEnd() const { return at_ == text_.size(); }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

bool ParseHash(std::string_view s, uint64_t *out) {
  if (s.size() != 16) return false;
  uint64_t v = 0;
  for (const char c : s) {
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

// Reads the kept owners of farm and checks each record as it comes, so a
// bad file stops at its first bad record: the file must be a regular file
// (not followed through a link, never waited on), for this farm's setting,
// name each entry once with its stamp, list the linked view paths in order,
// and give every shared view path owners that are entries in load-path order,
// each placing its own file at that view path. Fills farm->old_at.
bool ReadOwners(Farm *farm, Owners *out) {
  const std::string file = OwnersFile(farm->root, farm->domain);
  if (file.empty()) return false;
  std::string text;
  {
    UniqueFd fd = OpenRegularFile(file.c_str(), O_NOFOLLOW);
    if (!fd || ReadOpenedFile(fd.get(), text, kOwnersFileMax) != 0) return false;
  }
  WholeLines lines(text);
  std::string_view line;
  size_t n = 0;
  Setting &s = out->setting;
  if (!lines.Next(&line) || line != kMagic || !lines.Field("base", &s.base) || !lines.Count("card", UINT32_MAX, &n)) {
    return false;
  }
  s.card_type = static_cast<uint32_t>(n);
  if (!lines.Count("instances", 1, &n)) return false;
  s.instances_present = n == 1;
  if (!lines.Field("list", &s.instances) || !(s == farm->setting)) return false;

  // Each entry and each path is a line of its own: a count the file cannot
  // hold is refused before anything is made for it.
  if (!lines.Count("entries", kEntriesMax, &n) || n > text.size() / 8) return false;
  out->entries.resize(n);
  out->stamps.resize(n);
  farm->old_at.clear();
  for (size_t i = 0; i < n; ++i) {
    std::vector<std::string> words;
    if (!lines.Next(&line) || (words = SplitWords(line)).size() != 3 || words[0] != "entry" ||
        !OctalUnescape(words[1], &out->entries[i]) || !OctalUnescape(words[2], &out->stamps[i]) ||
        !ProperEntry(out->entries[i]) || out->stamps[i].empty() || !farm->old_at.emplace(out->entries[i], i).second) {
      return false;
    }
  }

  if (!lines.Count("paths", kPathsMax, &n) || n > text.size() / 17) return false;
  out->paths.resize(n);
  for (size_t i = 0; i < n; ++i) {
    if (!lines.Next(&line) || !ParseHash(line, &out->paths[i]) || (i > 0 && out->paths[i] < out->paths[i - 1])) {
      return false;
    }
  }

  if (!lines.Count("shared", kSharedMax, &n)) return false;
  out->shared.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (!lines.Next(&line)) return false;
    const std::vector<std::string> words = SplitWords(line);
    if (words.size() < 5 || words.size() % 2 == 0 || (words.size() - 1) / 2 > out->entries.size()) return false;
    std::string view;
    if (!OctalUnescape(words[0], &view) || !std::binary_search(out->paths.begin(), out->paths.end(), PathHash(view))) {
      return false;
    }
    std::vector<Owner> &owners = out->shared[view];
    if (!owners.empty()) return false;
    size_t last = 0;
    for (size_t w = 1; w < words.size(); w += 2) {
      Owner o;
      if (!OctalUnescape(words[w], &o.entry) || !OctalUnescape(words[w + 1], &o.target)) return false;
      const auto pos = farm->old_at.find(o.entry);
      // Each holder once, in load-path order, with a file of its own there.
      if (pos == farm->old_at.end() || (w > 1 && pos->second <= last) || !farm->Places(view, o.entry, o.target)) {
        return false;
      }
      last = pos->second;
      owners.push_back(std::move(o));
    }
  }
  return lines.Next(&line) && line == "end" && lines.AtEnd();
}

void WriteOwners(const char *root, uint32_t domain, const Owners &o) {
  const std::string file = OwnersFile(root, domain);
  if (file.empty()) return;
  std::string text(kMagic);
  text += "\nbase " + OctalEscaped(o.setting.base, true);
  text += "\ncard " + std::to_string(o.setting.card_type);
  text += "\ninstances ";
  text += o.setting.instances_present ? "1" : "0";
  text += "\nlist " + OctalEscaped(o.setting.instances, true);
  text += "\nentries " + std::to_string(o.entries.size()) + "\n";
  for (size_t i = 0; i < o.entries.size(); ++i) {
    text += "entry " + OctalEscaped(o.entries[i], true) + " " + OctalEscaped(o.stamps[i], true) + "\n";
  }
  text += "paths " + std::to_string(o.paths.size()) + "\n";
  for (const uint64_t h : o.paths) {
    char hex[24];
    snprintf(hex, sizeof hex, "%016llx\n", static_cast<unsigned long long>(h));
    text += hex;
  }
  // Sorted, so the same owners give the same file.
  std::vector<const std::pair<const std::string, std::vector<Owner>> *> shared;
  shared.reserve(o.shared.size());
  for (const auto &kv : o.shared) {
    if (kv.second.size() >= 2) shared.push_back(&kv);
  }
  std::sort(shared.begin(), shared.end(), [](const auto *a, const auto *b) { return a->first < b->first; });
  text += "shared " + std::to_string(shared.size()) + "\n";
  for (const auto *kv : shared) {
    text += OctalEscaped(kv->first, true);
    for (const Owner &ow : kv->second) text += " " + OctalEscaped(ow.entry, true) + " " + OctalEscaped(ow.target, true);
    text += '\n';
  }
  text += "end\n";
  // A file that cannot be written is no fault of the change: the next one
  // reads every package.
  if (!inst::prefs::ReplaceFileDurably(file, text).ok()) {
    INST_DEBUG(2, "INFO: view owners not kept in %s\n", file.c_str());
    (void)unlink(file.c_str());
  }
}

std::unordered_map<std::string_view, size_t> Positions(char **entries, uint32_t count) {
  std::unordered_map<std::string_view, size_t> at;
  at.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (entries[i] != nullptr) at.emplace(entries[i], i);
  }
  return at;
}

struct Tables {
  std::vector<inst_file_table *> list;
  ~Tables() {
    for (inst_file_table *&t : list) instcomm_file_table_delete(&t);
  }
};

// The packages that stay stand in the same order in both load paths.
bool SameOrderOfTheRest(const Owners &kept, char **entries, uint32_t count, const Farm &farm) {
  size_t k = 0;
  for (const std::string &e : kept.entries) {
    if (farm.changed_at.count(e) != 0) continue;
    while (k < count && farm.changed_at.count(entries[k]) != 0) ++k;
    if (k == count || e != entries[k]) return false;
    ++k;
  }
  while (k < count && farm.changed_at.count(entries[k]) != 0) ++k;
  return k == count;
}

// The kept entries the change leaves alone, in their order.
std::vector<std::string> Unchanged(const std::vector<std::string> &entries, const Farm &farm) {
  std::vector<std::string> rest;
  for (const std::string &e : entries) {
    if (farm.changed_at.count(e) == 0) rest.push_back(e);
  }
  return rest;
}

// One view path as the change leaves it: its holders in the new load path's
// order, and whether it was linked before.
struct Plan {
  std::string_view view;
  std::vector<Owner> owners;
  bool linked_before = false;
};

// Who holds view in the farm as it stands, checked against the kept owners:
// a shared view path must link to its first kept owner; another linked view
// path to a file its entry places there, that exists; an unlinked one must
// hold nothing. False when the farm is not so (a link removed or planted by
// hand, a plain file, a target leaving its entry's directory).
bool FarmHolders(const Farm &farm, const Owners &kept, ViewLinker *linker, std::string_view view,
                 std::vector<Owner> *owners, bool *linked) {
  std::string target;
  const int e = linker->Read(view, &target);
  if (const auto it = kept.shared.find(std::string(view)); it != kept.shared.end()) {
    if (e != 0 || target != it->second.front().target) return false;
    *owners = it->second;
    *linked = true;
    return true;
  }
  *linked = std::binary_search(kept.paths.begin(), kept.paths.end(), PathHash(view));
  if (!*linked) return e == ENOENT;
  std::string_view entry;
  struct stat st;
  if (e != 0 || !farm.EntryOf(target, farm.old_at, &entry) || !farm.Places(view, entry, target) ||
      lstat((std::string(farm.root != nullptr ? farm.root : "") + target).c_str(), &st) != 0) {
    return false;
  }
  owners->push_back({std::string(entry), std::move(target)});
  return true;
}

// Plans every view path of the changed packages; false when the kept owners
// do not describe the farm there.
bool PlanChanges(const Farm &farm, const Owners &kept, char **changed, uint32_t changed_count, const Tables &files,
                 ViewLinker *linker, std::vector<Plan> *plans) {
  std::unordered_set<std::string_view> seen;
  for (uint32_t c = 0; c < changed_count; ++c) {
    const inst_file_table *t = files.list[c];
    for (uint32_t i = 0; t != nullptr && i < t->count; ++i) {
      const std::string_view view = t->files[i]->view_path;
      if (!seen.insert(view).second) continue;
      Plan plan{view, {}, false};
      std::vector<Owner> before;
      if (!FarmHolders(farm, kept, linker, view, &before, &plan.linked_before)) return false;
      // The changed packages' owners come from their files as they are now.
      for (Owner &o : before) {
        if (farm.changed_at.count(o.entry) == 0) plan.owners.push_back(std::move(o));
      }
      for (uint32_t d = 0; d < changed_count; ++d) {
        if (farm.at.count(changed[d]) == 0) continue;
        const inst_file *f = instcomm_ldpath_find_file_by_view_path(files.list[d], std::string(view).c_str());
        if (f != nullptr) plan.owners.push_back({changed[d], f->path});
      }
      std::stable_sort(plan.owners.begin(), plan.owners.end(),
                       [&](const Owner &a, const Owner &b) { return farm.at.at(a.entry) < farm.at.at(b.entry); });
      plans->push_back(std::move(plan));
    }
  }
  // A changed package's files are what they were when the owners were kept
  // (its stamp is the same): every shared view path it holds is one of them.
  for (const auto &[view, owners] : kept.shared) {
    if (seen.count(view) != 0) continue;
    for (const Owner &o : owners) {
      if (farm.changed_at.count(o.entry) != 0) return false;
    }
  }
  return true;
}

// The owners kept for the farm as the plans leave it.
void AfterPlans(std::vector<Plan> &plans, Owners *kept) {
  std::vector<uint64_t> added;
  std::unordered_multiset<uint64_t> dropped;
  for (Plan &p : plans) {
    std::string view(p.view);
    const bool linked = !p.owners.empty();
    if (linked && !p.linked_before) added.push_back(PathHash(view));
    if (!linked && p.linked_before) dropped.insert(PathHash(view));
    if (p.owners.size() >= 2) {
      kept->shared[view] = std::move(p.owners);
    } else {
      kept->shared.erase(view);
    }
  }
  std::vector<uint64_t> paths;
  paths.reserve(kept->paths.size() + added.size());
  for (const uint64_t h : kept->paths) {
    if (const auto it = dropped.find(h); it != dropped.end()) {
      dropped.erase(it);
      continue;
    }
    paths.push_back(h);
  }
  paths.insert(paths.end(), added.begin(), added.end());
  std::sort(paths.begin(), paths.end());
  kept->paths = std::move(paths);
}

}  // namespace

void DropOwners(const char *root, uint32_t domain) {
  const std::string file = OwnersFile(root, domain);
  if (!file.empty()) (void)unlink(file.c_str());
}

void KeepOwners(const inst_file_table *table, const Shadows &shadows, char **entries, uint32_t count, const char *root,
                uint32_t domain, uint32_t card_type) {
  DropOwners(root, domain);
  Farm farm;
  farm.root = root;
  farm.domain = domain;
  Owners o;
  if (!shadows.complete || table == nullptr || shadows.stamps.size() != count ||
      !DomainRoots(domain, true, &farm.roots) ||
      !ReadSetting(root, domain, card_type, &farm.setting, &farm.instances)) {
    return;
  }
  o.setting = farm.setting;
  farm.old_at = Positions(entries, count);
  if (farm.old_at.size() != count) return;  // a NULL or a repeated entry
  o.entries.assign(entries, entries + count);
  for (const std::string &e : o.entries) {
    if (!ProperEntry(e)) return;
  }
  o.stamps = shadows.stamps;
  o.paths.reserve(table->count);
  for (uint32_t i = 0; i < table->count; ++i) o.paths.push_back(PathHash(table->files[i]->view_path));
  std::sort(o.paths.begin(), o.paths.end());
  for (const Shadowed &s : shadows.list) {
    std::vector<Owner> &owners = o.shared[s.view];
    std::string_view entry;
    if (owners.empty()) {
      const inst_file *first = instcomm_ldpath_find_file_by_view_path(table, s.view.c_str());
      if (first == nullptr || !farm.EntryOf(first->path, farm.old_at, &entry)) return;
      owners.push_back({std::string(entry), first->path});
    }
    if (!farm.EntryOf(s.path, farm.old_at, &entry)) return;
    owners.push_back({std::string(entry), s.path});
  }
  WriteOwners(root, domain, o);
}

void NamesAsEntries(std::vector<std::string> *names, const std::function<bool(const std::string &)> &is_entry) {
  std::vector<std::string> archs;
  for (std::string &n : *names) {
    if (is_entry(n)) continue;
    if (archs.empty()) archs = inst::rpm::KnownArchs();
    std::string bare = n;
    if (inst::rpm::CutKnownArch(&bare, archs) && is_entry(bare)) n = bare;
  }
}

bool OwnersKept(const char *root, uint32_t domain) {
  const std::string file = OwnersFile(root, domain);
  return !file.empty() && access(file.c_str(), F_OK) == 0;
}

void StartKeptStampsAhead(const std::vector<std::string> &changed, const char *current, const char *root,
                          uint32_t domain) {
  if (current == nullptr || !OwnersKept(root, domain)) return;
  LoadPathEntries entries;
  if (instcomm_ldpath_get_packages_from_ldpath_str(current, &entries.list, &entries.count, nullptr) != 0) return;
  const std::unordered_set<std::string_view> in(entries.list, entries.list + entries.count);
  std::vector<std::string> names = changed;
  NamesAsEntries(&names, [&](const std::string &n) { return in.count(n) != 0; });
  Farm farm;
  std::vector<std::string> stored(entries.list, entries.list + entries.count);
  for (const std::string &n : names) farm.changed_at.emplace(n, 0);
  AheadAsk(kStampsQuery, Unchanged(stored, farm), root).Start();
}

namespace {

// Why the kept owners were not used, for the trace; always false.
bool NotUsed(const char *why) {
  INST_DEBUG(3, "Kept view owners not used: %s\n", why);
  return false;
}

// The kept owners are valid for this farm, its load path and its database:
// read whole and each record sound (ReadOwners), the packages that stay in
// the same order, installed as they were when the owners were kept, and each
// changed package that was in the load path too. Fills farm and kept, the
// changed packages as entries (a name with its architecture is the entry
// without it), their files and their stamps.
bool KeptOwnersHold(std::vector<std::string> *names, std::vector<char *> *changed, char **entries, uint32_t count,
                    uint32_t card_type, Farm *farm, Owners *kept, Tables *files,
                    std::vector<std::string> *changed_stamps) {
  if (!DomainRoots(farm->domain, true, &farm->roots) ||
      !ReadSetting(farm->root, farm->domain, card_type, &farm->setting, &farm->instances)) {
    return NotUsed("no setting");
  }
  if (!ReadOwners(farm, kept)) return NotUsed("no sound file for this farm");
  farm->at = Positions(entries, count);
  NamesAsEntries(names, [&](const std::string &n) { return farm->at.count(n) != 0 || farm->old_at.count(n) != 0; });
  for (std::string &n : *names) changed->push_back(n.data());
  const auto changed_count = static_cast<uint32_t>(changed->size());
  farm->changed_at = Positions(changed->data(), changed_count);
  if (farm->at.size() != count || farm->changed_at.size() != changed_count) return NotUsed("a repeated entry");
  if (!SameOrderOfTheRest(*kept, entries, count, *farm)) return NotUsed("another order");
  std::vector<std::string> stamps;
  const std::vector<std::string> rest = Unchanged(kept->entries, *farm);
  if (!ListedStamps(rest, farm->root, &stamps) && !QueryStamps(rest, farm->root, &stamps)) {
    return NotUsed("a package that stays is not installed");
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    if (stamps[i] != kept->stamps[farm->old_at.at(rest[i])]) return NotUsed("a package that stays was reinstalled");
  }
  char *text = nullptr;
  const Status loaded = LoadEach(&files->list, changed->data(), changed_count, farm->root, farm->domain, card_type,
                                 &text, changed_stamps);
  free(text);
  if (!loaded.ok() || changed_stamps->size() != changed_count) return NotUsed("the changed packages' files");
  for (uint32_t c = 0; c < changed_count; ++c) {
    const auto old = farm->old_at.find((*changed)[c]);
    if ((*changed_stamps)[c].empty() ||
        (old != farm->old_at.end() && kept->stamps[old->second] != (*changed_stamps)[c])) {
      return NotUsed("a changed package was reinstalled");
    }
  }
  return true;
}

// The kept owners of the load path entries once the plans are made.
Owners OwnersAfter(const Farm &farm, char **entries, uint32_t count, const std::vector<std::string> &changed_stamps,
                   std::vector<Plan> *plans, Owners *kept) {
  AfterPlans(*plans, kept);
  Owners now;
  now.setting = farm.setting;
  now.entries.assign(entries, entries + count);
  now.stamps.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const auto c = farm.changed_at.find(entries[i]);
    now.stamps.push_back(c != farm.changed_at.end() ? changed_stamps[c->second]
                                                    : kept->stamps[farm.old_at.at(entries[i])]);
  }
  now.paths = std::move(kept->paths);
  now.shared = std::move(kept->shared);
  return now;
}

}  // namespace

bool RelinkFromOwners(char **changed, uint32_t changed_count, char **entries, uint32_t count, const char *root,
                      uint32_t domain, uint32_t card_type, Status *status) {
  Farm farm;
  farm.root = root;
  farm.domain = domain;
  Owners kept;
  Tables files;
  std::vector<std::string> names(changed, changed + changed_count), changed_stamps;
  std::vector<char *> named;
  if (!KeptOwnersHold(&names, &named, entries, count, card_type, &farm, &kept, &files, &changed_stamps)) return false;
  ViewLinker linker(farm.setting.base);
  std::vector<Plan> plans;
  if (!PlanChanges(farm, kept, named.data(), changed_count, files, &linker, &plans)) {
    return NotUsed("the farm is not what they say");
  }

  // From here on the farm changes: the result is this call's.
  DropOwners(root, domain);
  *status = Status::OK();
  for (size_t i = 0; i < plans.size(); ++i) {
    const Plan &p = plans[i];
    const int e = RelinkViewPath(&linker, static_cast<int>(i), p.view,
                                 p.owners.empty() ? nullptr : p.owners.front().target.c_str());
    if (e != 0) {
      *status = Status::Errno(e);
      return true;
    }
  }
  WriteOwners(root, domain, OwnersAfter(farm, entries, count, changed_stamps, &plans, &kept));
  return true;
}

}  // namespace inst::ldpath
