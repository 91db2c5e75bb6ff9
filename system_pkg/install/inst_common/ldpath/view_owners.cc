// Who owns each view path of a farm, kept beside the load-path file so that a
// change of a few packages re-points their links without reading the file
// list of every package of the load path. A view path that one package holds
// has its owner in the farm itself: the link's target lies in that package's
// directory. A view path that several packages hold has them all in the kept
// file, in load-path order, with their files. The file also names every view
// path the farm links with its target (by hashes), and each package of the
// load path as the rpm database knew it (its stamp: name, version, release,
// install time and record number in the database).
//
// The file is a cache, never an authority. It is taken only when it is
// exactly a file this system wrote for this farm: its last line is a tag
// (HMAC-SHA256 under a key only this system holds) of its name and content,
// so a file forged, edited or carried in from elsewhere goes to the full
// read, which re-reads every package and writes the file anew. Even then it
// is used only where the farm, the settings and the database still say what
// it says.
#include "ldpath/view_owners.h"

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
#include "src/fileutil/local_tag.h"
#include "src/rpm/rpm_shared.h"

namespace inst::ldpath {
namespace {

constexpr std::string_view kMagic = "view-owners 3";
// Bounds no real farm reaches (tens of thousands of view paths, a few
// thousand shared): a file beyond them is refused before it costs much.
constexpr size_t kOwnersFileMax = 64u << 20;
constexpr size_t kEntriesMax = 100000;
constexpr size_t kPathsMax = 2000000;
constexpr size_t kSharedMax = 500000;
constexpr size_t kPathLine = 34;  // "<16 hex> <16 hex>\n"

uint64_t Fnv1a(std::string_view s, uint64_t hash = 14695981039346656037ull) {
  for (const char c : s) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return hash;
}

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

std::string Hex(const unsigned char *p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// Equal texts, in a time that does not tell where they differ.
bool SameTag(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The tag of body for the file at name, as hex; "" without a key.
std::string TagOf(const std::string &name, std::string_view body, bool make) {
  const void *parts[] = {name.data(), "", body.data()};
  const size_t sizes[] = {name.size(), 1, body.size()};
  unsigned char tag[MORVANE_LOCAL_TAG_SIZE];
  if (morvane_private_local_tag(parts, sizes, 3, make ? 1 : 0, tag) != 1) return {};
  return Hex(tag, sizeof tag);
}

// The lines of a body in memory, each taken whole or not at all (a last line
// without its line feed is a cut file), counted so that a refusal names its
// line.
class Lines {
 public:
  explicit Lines(std::string_view text) : lines_(text), size_(text.size()) {}
  bool Next(std::string_view *line) {
    uint64_t at = 0;
    if (!lines_.Next(line, &at) || lines_.offset_after() == at + line->size()) {
      missing_ = true;
      return false;
    }
    ++number_;
    return true;
  }
  bool AtEnd() const { return lines_.offset_after() == size_; }
  // "line N: why", N the line last read, or the one that was missing.
  std::string Refuse(std::string_view why) const {
    return "line " + std::to_string(missing_ ? number_ + 1 : number_) + ": " + std::string(why);
  }

 private:
  TextLines lines_;
  size_t size_;
  size_t number_ = 0;
  bool missing_ = false;
};

// "<key> <one escaped word>".
bool Field(std::string_view line, std::string_view key, std::string *value) {
  if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ' ') return false;
  return OctalUnescape(line.substr(key.size() + 1), value);
}

bool Count(std::string_view line, std::string_view key, size_t max, size_t *n) {
  std::string v;
  if (!Field(line, key, &v) || v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *n = static_cast<size_t>(strtoul(v.c_str(), nullptr, 10));
  return *n <= max;
}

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

}  // namespace

LinkedPath LinkOf(std::string_view view, std::string_view target) {
  const uint64_t v = Fnv1a(view);
  return {v, Fnv1a(target, Fnv1a(std::string_view("\0", 1), v))};
}

bool ChangeContext::EntryOf(std::string_view path, const std::unordered_map<std::string_view, size_t> &entries,
                            std::string_view *entry) const {
  std::string_view r(roots.package != nullptr ? roots.package : "");
  while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
  if (r.empty() || path.size() <= r.size() + 1 || path.substr(0, r.size()) != r || path[r.size()] != '/') return false;
  const std::string_view below = path.substr(r.size() + 1);
  const size_t slash = below.find('/');
  if (slash == std::string_view::npos) return false;
  *entry = below.substr(0, slash);
  return entries.count(*entry) != 0;
}

// The same confinement as a view path made from an rpm listing.
bool ChangeContext::Places(std::string_view view, std::string_view entry, const std::string &target) const {
  std::string_view of;
  if (!ProperPath(target) || !EntryOf(target, old_at, &of) || of != entry) return false;
  std::string placed;
  const std::string package(entry);
  return ViewPathOf(package.c_str(), target.c_str(), root, domain, setting.card_type, instances, &placed) ==
             ViewPlace::kView &&
         placed == view;
}

bool ReadChangeContext(const char *root, uint32_t domain, uint32_t card_type, ChangeContext *ctx) {
  ctx->root = root;
  ctx->domain = domain;
  FarmSetting &s = ctx->setting;
  if (!DomainRoots(domain, true, &ctx->roots) || !ViewBaseOf(root, domain, &s.base)) return false;
  s.card_type = card_type;
  if (NewFormat()) {
    if (!ReadCardInstances(root, &ctx->instances).ok()) return false;
    s.instances_present = ctx->instances.present;
    s.instances = ctx->instances.list;
  }
  return true;
}

std::string OwnersBody(const Owners &o) {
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
  // A line per linked path of the farm (a hundred thousand and more): written
  // digit by digit, not through printf.
  size_t at = text.size();
  text.resize(at + o.paths.size() * kPathLine);
  auto put = [&](uint64_t v) {
    for (int shift = 60; shift >= 0; shift -= 4) text[at++] = "0123456789abcdef"[(v >> shift) & 15];
  };
  for (const LinkedPath &p : o.paths) {
    put(p.view);
    text[at++] = ' ';
    put(p.target);
    text[at++] = '\n';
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
  return text;
}

std::string ParseOwners(std::string_view body, ChangeContext *ctx, Owners *out) {
  Lines lines(body);
  std::string_view line;
  size_t n = 0;
  FarmSetting &s = out->setting;
  if (!lines.Next(&line) || line != kMagic) return lines.Refuse("not a view-owners file of this version");
  if (!lines.Next(&line) || !Field(line, "base", &s.base)) return lines.Refuse("no view root");
  if (!lines.Next(&line) || !Count(line, "card", UINT32_MAX, &n)) return lines.Refuse("no card type");
  s.card_type = static_cast<uint32_t>(n);
  if (!lines.Next(&line) || !Count(line, "instances", 1, &n)) return lines.Refuse("no card instances flag");
  s.instances_present = n == 1;
  if (!lines.Next(&line) || !Field(line, "list", &s.instances)) return lines.Refuse("no card instances list");
  if (!(s == ctx->setting)) return lines.Refuse("made for another view root, card type or card instances");

  // Each entry and each path is a line of its own: a count the file cannot
  // hold is refused before anything is made for it.
  if (!lines.Next(&line) || !Count(line, "entries", kEntriesMax, &n) || n > body.size() / 8) {
    return lines.Refuse("no count of entries, or more than the file holds");
  }
  out->entries.resize(n);
  out->stamps.resize(n);
  ctx->old_at.clear();
  for (size_t i = 0; i < n; ++i) {
    std::vector<std::string> words;
    if (!lines.Next(&line) || (words = SplitWords(line)).size() != 3 || words[0] != "entry" ||
        !OctalUnescape(words[1], &out->entries[i]) || !OctalUnescape(words[2], &out->stamps[i])) {
      return lines.Refuse("not an entry with its stamp");
    }
    if (!ProperEntry(out->entries[i])) return lines.Refuse("an entry that is no directory name");
    if (out->stamps[i].empty()) return lines.Refuse("an entry without a stamp");
    if (!ctx->old_at.emplace(out->entries[i], i).second) return lines.Refuse("an entry named twice");
  }

  if (!lines.Next(&line) || !Count(line, "paths", kPathsMax, &n) || n > body.size() / kPathLine) {
    return lines.Refuse("no count of linked paths, or more than the file holds");
  }
  out->paths.resize(n);
  for (size_t i = 0; i < n; ++i) {
    LinkedPath &p = out->paths[i];
    if (!lines.Next(&line) || line.size() != kPathLine - 1 || line[16] != ' ' ||
        !ParseHash(line.substr(0, 16), &p.view) || !ParseHash(line.substr(17), &p.target)) {
      return lines.Refuse("not a linked path's two hashes");
    }
    if (i > 0 && !(out->paths[i - 1] < p)) return lines.Refuse("linked paths out of order, or one twice");
  }

  if (!lines.Next(&line) || !Count(line, "shared", kSharedMax, &n)) return lines.Refuse("no count of shared paths");
  out->shared.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (!lines.Next(&line)) return lines.Refuse("fewer shared paths than counted");
    const std::vector<std::string> words = SplitWords(line);
    if (words.size() < 5 || words.size() % 2 == 0 || (words.size() - 1) / 2 > out->entries.size()) {
      return lines.Refuse("not a view path with two or more holders and their files");
    }
    std::string view;
    if (!OctalUnescape(words[0], &view)) return lines.Refuse("a view path the writer never writes");
    std::vector<Owner> owners;
    size_t last = 0;
    for (size_t w = 1; w < words.size(); w += 2) {
      Owner o;
      if (!OctalUnescape(words[w], &o.entry) || !OctalUnescape(words[w + 1], &o.target)) {
        return lines.Refuse("a holder the writer never writes");
      }
      const auto pos = ctx->old_at.find(o.entry);
      if (pos == ctx->old_at.end()) return lines.Refuse("a holder that is no entry");
      if (w > 1 && pos->second <= last) return lines.Refuse("a holder twice, or out of load-path order");
      if (!ctx->Places(view, o.entry, o.target)) {
        return lines.Refuse("a holder's file that its entry's rule does not place at this view path");
      }
      last = pos->second;
      owners.push_back(std::move(o));
    }
    if (!std::binary_search(out->paths.begin(), out->paths.end(), LinkOf(view, owners.front().target))) {
      return lines.Refuse("a shared view path not linked to its first holder's file");
    }
    if (!out->shared.emplace(std::move(view), std::move(owners)).second) return lines.Refuse("a view path twice");
  }
  if (!lines.Next(&line) || line != "end") return lines.Refuse("no end line");
  if (!lines.AtEnd()) {
    (void)lines.Next(&line);
    return lines.Refuse("more after the end line");
  }
  return {};
}

std::string TaggedOwners(const std::string &name, std::string_view body, bool make) {
  const std::string tag = TagOf(name, body, make);
  if (tag.empty()) return {};
  std::string text(body);
  text += kTagLine;
  text += tag;
  text += '\n';
  return text;
}

namespace {

// Reads the kept owners of the farm: a regular file (not followed through a
// link, never waited on) whose tag is this system's, then each record sound
// (ParseOwners). "" when they are taken; else why not.
std::string ReadOwners(ChangeContext *ctx, Owners *out) {
  const std::string file = OwnersFile(ctx->root, ctx->domain);
  if (file.empty()) return "no owners file name for this domain";
  std::string text;
  {
    UniqueFd fd = OpenRegularFile(file.c_str(), O_NOFOLLOW);
    if (!fd && errno == ELOOP) return file + " is a symbolic link; the owners file must be a regular file";
    if (!fd) return file + ": " + strerror(errno);
    if (const int e = ReadOpenedFile(fd.get(), text, kOwnersFileMax); e != 0) {
      return file + (e == EFBIG ? ": larger than 64 MiB" : std::string(": ") + strerror(e));
    }
  }
  // The tag line last; everything before it is the body.
  const size_t cut = text.size() < 2 ? std::string::npos : text.rfind('\n', text.size() - 2);
  const std::string_view body =
      cut == std::string::npos ? std::string_view() : std::string_view(text).substr(0, cut + 1);
  const std::string_view last =
      cut == std::string::npos ? std::string_view(text) : std::string_view(text).substr(cut + 1);
  if (text.empty() || text.back() != '\n' || last.substr(0, kTagLine.size()) != kTagLine) {
    return file + ": no tag line at its end (cut short, or not written here)";
  }
  const std::string want = TagOf(file, body, false);
  if (want.empty()) return file + ": no local tag key (" MORVANE_LOCAL_TAG_KEY ") to check its tag with";
  if (!SameTag(last.substr(kTagLine.size(), last.size() - kTagLine.size() - 1), want)) {
    return file + ": its tag does not match (forged, edited, or written by another system)";
  }
  if (std::string why = ParseOwners(body, ctx, out); !why.empty()) return file + ": " + why;
  return {};
}

void WriteOwners(const char *root, uint32_t domain, const Owners &o) {
  const std::string file = OwnersFile(root, domain);
  if (file.empty()) return;
  // A file that cannot be tagged or written is no fault of the change: the
  // next one reads every package.
  const std::string text = TaggedOwners(file, OwnersBody(o), true);
  if (text.empty()) {
    INST_DEBUG(2, "INFO: view owners not kept in %s: no local tag key\n", file.c_str());
    return;
  }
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
bool SameOrderOfTheRest(const Owners &kept, char **entries, uint32_t count, const ChangeContext &ctx) {
  size_t k = 0;
  for (const std::string &e : kept.entries) {
    if (ctx.changed_at.count(e) != 0) continue;
    while (k < count && ctx.changed_at.count(entries[k]) != 0) ++k;
    if (k == count || e != entries[k]) return false;
    ++k;
  }
  while (k < count && ctx.changed_at.count(entries[k]) != 0) ++k;
  return k == count;
}

// The kept entries the change leaves alone, in their order.
std::vector<std::string> Unchanged(const std::vector<std::string> &entries, const ChangeContext &ctx) {
  std::vector<std::string> rest;
  for (const std::string &e : entries) {
    if (ctx.changed_at.count(e) == 0) rest.push_back(e);
  }
  return rest;
}

// One view path as the change leaves it: its holders in the new load path's
// order, and the link's target before (empty when it was not linked).
struct Plan {
  std::string_view view;
  std::vector<Owner> owners;
  bool linked_before = false;
  std::string target_before;
};

// Who holds view in the farm as it stands, checked against the kept owners:
// the link's target must be the one kept for it (a shared view path's first
// holder's file; another's the file of the entry whose directory holds it,
// placed there by that entry's rule, existing); an unlinked one must hold
// nothing. Else why not (a link removed, planted or re-pointed by hand, a
// plain file).
std::string FarmHolders(const ChangeContext &ctx, const Owners &kept, ViewLinker *linker, std::string_view view,
                        Plan *plan) {
  std::string target;
  const int e = linker->Read(view, &target);
  const auto range = std::equal_range(kept.paths.begin(), kept.paths.end(), LinkedPath{Fnv1a(view), 0},
                                      [](const LinkedPath &a, const LinkedPath &b) { return a.view < b.view; });
  plan->linked_before = range.first != range.second;
  const std::string at(view);
  if (!plan->linked_before) return e == ENOENT ? "" : "a link or file planted at " + at;
  if (e != 0) return "the link at " + at + (e == ENOENT ? " was removed" : " is no link");
  if (!std::binary_search(range.first, range.second, LinkOf(view, target))) {
    return "the link at " + at + " was re-pointed to " + target;
  }
  if (const auto it = kept.shared.find(at); it != kept.shared.end()) {
    if (target != it->second.front().target) return "the shared link at " + at + " is not its first holder's";
    plan->owners = it->second;
  } else {
    std::string_view entry;
    struct stat st;
    if (!ctx.EntryOf(target, ctx.old_at, &entry) || !ctx.Places(view, entry, target)) {
      return "the link at " + at + " is no kept entry's file";
    }
    if (lstat((std::string(ctx.root != nullptr ? ctx.root : "") + target).c_str(), &st) != 0) {
      return "the target of the link at " + at + " is gone";
    }
    plan->owners.push_back({std::string(entry), target});
  }
  plan->target_before = std::move(target);
  return {};
}

// Plans every view path of the changed packages; else why the kept owners do
// not describe the farm there.
std::string PlanChanges(const ChangeContext &ctx, const Owners &kept, char **changed, uint32_t changed_count,
                        const Tables &files, ViewLinker *linker, std::vector<Plan> *plans) {
  std::unordered_set<std::string_view> seen;
  for (uint32_t c = 0; c < changed_count; ++c) {
    const inst_file_table *t = files.list[c];
    for (uint32_t i = 0; t != nullptr && i < t->count; ++i) {
      const std::string_view view = t->files[i]->view_path;
      if (!seen.insert(view).second) continue;
      Plan before{view, {}, false, {}};
      if (std::string why = FarmHolders(ctx, kept, linker, view, &before); !why.empty()) return why;
      Plan plan{view, {}, before.linked_before, std::move(before.target_before)};
      // The changed packages' owners come from their files as they are now:
      // each its first file at this view path, as a full read takes it.
      for (Owner &o : before.owners) {
        if (ctx.changed_at.count(o.entry) == 0) plan.owners.push_back(std::move(o));
      }
      for (uint32_t d = 0; d < changed_count; ++d) {
        if (ctx.at.count(changed[d]) == 0) continue;
        const inst_file *f = instcomm_ldpath_find_file_by_view_path(files.list[d], std::string(view).c_str());
        if (f != nullptr) plan.owners.push_back({changed[d], f->path});
      }
      std::stable_sort(plan.owners.begin(), plan.owners.end(),
                       [&](const Owner &a, const Owner &b) { return ctx.at.at(a.entry) < ctx.at.at(b.entry); });
      plans->push_back(std::move(plan));
    }
  }
  // A changed package's files are what they were when the owners were kept
  // (its stamp is the same): every shared view path it holds is one of them.
  for (const auto &[view, owners] : kept.shared) {
    if (seen.count(view) != 0) continue;
    for (const Owner &o : owners) {
      if (ctx.changed_at.count(o.entry) != 0) return "a shared view path of " + o.entry + " it no longer lists";
    }
  }
  return {};
}

// The owners kept for the farm as the plans leave it.
void AfterPlans(std::vector<Plan> &plans, Owners *kept) {
  std::vector<LinkedPath> added;
  std::vector<LinkedPath> dropped;
  for (Plan &p : plans) {
    std::string view(p.view);
    if (p.linked_before) dropped.push_back(LinkOf(view, p.target_before));
    if (!p.owners.empty()) added.push_back(LinkOf(view, p.owners.front().target));
    if (p.owners.size() >= 2) {
      kept->shared[view] = std::move(p.owners);
    } else {
      kept->shared.erase(view);
    }
  }
  std::sort(dropped.begin(), dropped.end());
  std::vector<LinkedPath> paths;
  paths.reserve(kept->paths.size() + added.size());
  // Both sorted: each dropped path takes out one kept one.
  auto d = dropped.begin();
  for (const LinkedPath &p : kept->paths) {
    while (d != dropped.end() && *d < p) ++d;
    if (d != dropped.end() && *d == p) {
      ++d;
      continue;
    }
    paths.push_back(p);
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
  ChangeContext ctx;
  Owners o;
  if (!shadows.complete || table == nullptr || shadows.stamps.size() != count ||
      !ReadChangeContext(root, domain, card_type, &ctx)) {
    return;
  }
  o.setting = ctx.setting;
  ctx.old_at = Positions(entries, count);
  if (ctx.old_at.size() != count) return;  // a NULL or a repeated entry
  o.entries.assign(entries, entries + count);
  for (const std::string &e : o.entries) {
    if (!ProperEntry(e)) return;
  }
  o.stamps = shadows.stamps;
  o.paths.reserve(table->count);
  for (uint32_t i = 0; i < table->count; ++i)
    o.paths.push_back(LinkOf(table->files[i]->view_path, table->files[i]->path));
  std::sort(o.paths.begin(), o.paths.end());
  for (const Shadowed &s : shadows.list) {
    std::vector<Owner> &owners = o.shared[s.view];
    std::string_view entry;
    if (owners.empty()) {
      const inst_file *first = instcomm_ldpath_find_file_by_view_path(table, s.view.c_str());
      if (first == nullptr || !ctx.EntryOf(first->path, ctx.old_at, &entry)) return;
      owners.push_back({std::string(entry), first->path});
    }
    if (!ctx.EntryOf(s.path, ctx.old_at, &entry)) return;
    // A package with a file for this view path under all/ and under its card
    // type's folder (or as an instance file) holds it once: by the first of
    // them it lists, the one a full read links. Its files come one after
    // another, so an earlier one is the last holder.
    if (owners.back().entry == entry) continue;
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
  ChangeContext ctx;
  std::vector<std::string> stored(entries.list, entries.list + entries.count);
  for (const std::string &n : names) ctx.changed_at.emplace(n, 0);
  AheadAsk(kStampsQuery, Unchanged(stored, ctx), root).Start();
}

namespace {

// Why the kept owners were not used, for the trace; always false.
bool NotUsed(const std::string &why) {
  INST_DEBUG(3, "Kept view owners not used: %s\n", why.c_str());
  return false;
}

// The kept owners hold for this farm, its load path and its database: read
// whole, tagged by this system and each record sound (ReadOwners); the
// packages that stay in the same order, installed as they were when the
// owners were kept (their stamps from the listing the call made, else from an
// rpm query of their own); and each changed package that was in the load path
// too (its files and stamp from one more rpm query). Fills ctx and kept, the
// changed packages as entries (a name with its architecture is the entry
// without it), their files and their stamps.
bool KeptOwnersCheckedWithRpm(std::vector<std::string> *names, std::vector<char *> *changed, char **entries,
                              uint32_t count, uint32_t card_type, const ListedStamps *listed, ChangeContext *ctx,
                              Owners *kept, Tables *files, std::vector<std::string> *changed_stamps) {
  if (!ReadChangeContext(ctx->root, ctx->domain, card_type, ctx)) return NotUsed("no setting");
  if (std::string why = ReadOwners(ctx, kept); !why.empty()) return NotUsed(why);
  ctx->at = Positions(entries, count);
  NamesAsEntries(names, [&](const std::string &n) { return ctx->at.count(n) != 0 || ctx->old_at.count(n) != 0; });
  for (std::string &n : *names) changed->push_back(n.data());
  const auto changed_count = static_cast<uint32_t>(changed->size());
  ctx->changed_at = Positions(changed->data(), changed_count);
  if (ctx->at.size() != count || ctx->changed_at.size() != changed_count) return NotUsed("a repeated entry");
  if (!SameOrderOfTheRest(*kept, entries, count, *ctx)) return NotUsed("another order");
  std::vector<std::string> stamps;
  const std::vector<std::string> rest = Unchanged(kept->entries, *ctx);
  if ((listed == nullptr || !listed->Find(rest, &stamps)) && !QueryStamps(rest, ctx->root, &stamps)) {
    return NotUsed("a package that stays is not installed");
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    if (stamps[i] != kept->stamps[ctx->old_at.at(rest[i])]) return NotUsed("a package that stays was reinstalled");
  }
  char *text = nullptr;
  const Status loaded =
      LoadEach(&files->list, changed->data(), changed_count, ctx->root, ctx->domain, card_type, &text, changed_stamps);
  free(text);
  if (!loaded.ok() || changed_stamps->size() != changed_count) return NotUsed("the changed packages' files");
  for (uint32_t c = 0; c < changed_count; ++c) {
    const auto old = ctx->old_at.find((*changed)[c]);
    if ((*changed_stamps)[c].empty() ||
        (old != ctx->old_at.end() && kept->stamps[old->second] != (*changed_stamps)[c])) {
      return NotUsed("a changed package was reinstalled");
    }
  }
  return true;
}

// The kept owners of the load path entries once the plans are made.
Owners OwnersAfter(const ChangeContext &ctx, char **entries, uint32_t count,
                   const std::vector<std::string> &changed_stamps, std::vector<Plan> *plans, Owners *kept) {
  AfterPlans(*plans, kept);
  Owners now;
  now.setting = ctx.setting;
  now.entries.assign(entries, entries + count);
  now.stamps.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const auto c = ctx.changed_at.find(entries[i]);
    now.stamps.push_back(c != ctx.changed_at.end() ? changed_stamps[c->second]
                                                   : kept->stamps[ctx.old_at.at(entries[i])]);
  }
  now.paths = std::move(kept->paths);
  now.shared = std::move(kept->shared);
  return now;
}

}  // namespace

bool RelinkFromOwners(char **changed, uint32_t changed_count, char **entries, uint32_t count, const char *root,
                      uint32_t domain, uint32_t card_type, const ListedStamps *listed, Status *status) {
  ChangeContext ctx;
  ctx.root = root;
  ctx.domain = domain;
  Owners kept;
  Tables files;
  std::vector<std::string> names(changed, changed + changed_count), changed_stamps;
  std::vector<char *> named;
  if (!KeptOwnersCheckedWithRpm(&names, &named, entries, count, card_type, listed, &ctx, &kept, &files,
                                &changed_stamps)) {
    return false;
  }
  ViewLinker linker(ctx.setting.base);
  std::vector<Plan> plans;
  if (std::string why = PlanChanges(ctx, kept, named.data(), changed_count, files, &linker, &plans); !why.empty()) {
    return NotUsed("the farm is not what they say: " + why);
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
  WriteOwners(root, domain, OwnersAfter(ctx, entries, count, changed_stamps, &plans, &kept));
  INST_DEBUG(3, "Kept view owners used: %u changed packages re-pointed, %zu view paths\n", changed_count, plans.size());
  return true;
}

}  // namespace inst::ldpath
