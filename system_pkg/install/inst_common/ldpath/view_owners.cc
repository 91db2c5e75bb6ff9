// Who owns each view path of a farm, kept beside the load-path file so that a
// change of a few packages re-points their links without reading the file
// list of every package of the load path. A view path that one package holds
// has its owner in the farm itself: the link's target lies in that package's
// directory. A view path that several packages hold has them all in the kept
// file, in load-path order, with their files. The file names the load path,
// view root, card type and card instances it was made for; for any other it
// is not used, and the change re-reads every package as a full apply does.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/inst_debug.h"
#include "base/octal_escape.h"
#include "base/words.h"
#include "base/regular_file.h"
#include "instcomm_ldpath.h"
#include "instcomm_status.h"
#include "ldpath/ldpath_internal.h"
#include "base/durable_file.h"
#include "rpmcmd/known_archs.h"

namespace inst::ldpath {
namespace {

constexpr std::string_view kMagic = "view-owners 1";
constexpr size_t kOwnersFileMax = 256u << 20;

struct Owner {
  std::string entry;
  std::string target;
};

struct Owners {
  std::string base;
  uint32_t card_type = 0;
  bool instances_present = false;
  std::string instances;
  std::vector<std::string> entries;
  std::unordered_map<std::string, std::vector<Owner>> shared;
};

// One file per domain and view root: a farm applied to another view root
// (a check, a second view) keeps its own.
std::string OwnersFile(const char *root, uint32_t domain) {
  std::string base;
  char *name = nullptr;
  if (!ViewBaseOf(root, domain, &base) || instcomm_ldpath_get_local_ldpath_default_file(root, &name, domain) != 0 ||
      name == nullptr) {
    return {};
  }
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const char c : base) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char suffix[40];
  snprintf(suffix, sizeof suffix, ".owners.%u.%016llx", domain, static_cast<unsigned long long>(hash));
  std::string file = std::string(name) + suffix;
  free(name);
  return file;
}

class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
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
  bool Count(std::string_view key, size_t *n) {
    std::string v;
    if (!Field(key, &v) || v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    *n = static_cast<size_t>(strtoul(v.c_str(), nullptr, 10));
    return true;
  }
  bool AtEnd() const { return at_ == text_.size(); }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

bool ReadOwners(const char *root, uint32_t domain, Owners *out) {
  const std::string file = OwnersFile(root, domain);
  std::string text;
  if (file.empty() || ReadRegularFile(file.c_str(), text, kOwnersFileMax) != 0) return false;
  Lines lines(text);
  std::string_view line;
  size_t n = 0;
  if (!lines.Next(&line) || line != kMagic || !lines.Field("base", &out->base) || !lines.Count("card", &n)) {
    return false;
  }
  out->card_type = static_cast<uint32_t>(n);
  if (!lines.Count("instances", &n) || n > 1) return false;
  out->instances_present = n == 1;
  // Each entry is a line of its own: a count the file cannot hold is refused
  // before anything is made for it.
  if (!lines.Field("list", &out->instances) || !lines.Count("entries", &n) || n > text.size() / 8) return false;
  out->entries.resize(n);
  for (std::string &e : out->entries) {
    if (!lines.Field("entry", &e)) return false;
  }
  if (!lines.Count("shared", &n)) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!lines.Next(&line)) return false;
    const std::vector<std::string> words = SplitWords(line);
    if (words.size() < 5 || words.size() % 2 == 0) return false;
    std::string view;
    if (!OctalUnescape(words[0], &view)) return false;
    std::vector<Owner> &owners = out->shared[view];
    if (!owners.empty()) return false;
    for (size_t w = 1; w < words.size(); w += 2) {
      Owner o;
      if (!OctalUnescape(words[w], &o.entry) || !OctalUnescape(words[w + 1], &o.target)) return false;
      owners.push_back(std::move(o));
    }
  }
  return lines.Next(&line) && line == "end" && lines.AtEnd();
}

void WriteOwners(const char *root, uint32_t domain, const Owners &o) {
  const std::string file = OwnersFile(root, domain);
  if (file.empty()) return;
  std::string text(kMagic);
  text += "\nbase " + OctalEscaped(o.base, true);
  text += "\ncard " + std::to_string(o.card_type);
  text += "\ninstances ";
  text += o.instances_present ? "1" : "0";
  text += "\nlist " + OctalEscaped(o.instances, true);
  text += "\nentries " + std::to_string(o.entries.size()) + "\n";
  for (const std::string &e : o.entries) {
    text += "entry " + OctalEscaped(e, true) + "\n";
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

// The load-path entry whose directory holds path: the first component below
// the domain's package root, when it is one of entries.
bool EntryOf(std::string_view path, const Roots &roots, const std::unordered_map<std::string_view, size_t> &entries,
             std::string_view *entry) {
  std::string_view r(roots.package);
  while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
  if (path.size() <= r.size() + 1 || path.substr(0, r.size()) != r || path[r.size()] != '/') return false;
  const std::string_view below = path.substr(r.size() + 1);
  const size_t slash = below.find('/');
  if (slash == std::string_view::npos) return false;
  *entry = below.substr(0, slash);
  return entries.count(*entry) != 0;
}

// What the farm is made for, beyond the load path.
bool Setting(const char *root, uint32_t domain, uint32_t card_type, Owners *o) {
  if (!ViewBaseOf(root, domain, &o->base)) return false;
  o->card_type = card_type;
  if (NewFormat()) {
    CardInstances instances;
    if (!ReadCardInstances(root, &instances).ok()) return false;
    o->instances_present = instances.present;
    o->instances = instances.list;
  }
  return true;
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

}  // namespace

void DropOwners(const char *root, uint32_t domain) {
  const std::string file = OwnersFile(root, domain);
  if (!file.empty()) (void)unlink(file.c_str());
}

void KeepOwners(const inst_file_table *table, const Shadows &shadows, char **entries, uint32_t count, const char *root,
                uint32_t domain, uint32_t card_type) {
  DropOwners(root, domain);
  Roots roots;
  Owners o;
  if (!shadows.complete || table == nullptr || !DomainRoots(domain, true, &roots) ||
      !Setting(root, domain, card_type, &o)) {
    return;
  }
  const auto at = Positions(entries, count);
  if (at.size() != count) return;  // a NULL or a repeated entry
  o.entries.assign(entries, entries + count);
  for (const Shadowed &s : shadows.list) {
    std::vector<Owner> &owners = o.shared[s.view];
    std::string_view entry;
    if (owners.empty()) {
      const inst_file *first = instcomm_ldpath_find_file_by_view_path(table, s.view.c_str());
      if (first == nullptr || !EntryOf(first->path, roots, at, &entry)) return;
      owners.push_back({std::string(entry), first->path});
    }
    if (!EntryOf(s.path, roots, at, &entry)) return;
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

bool RelinkFromOwners(char **changed, uint32_t changed_count, char **entries, uint32_t count, const char *root,
                      uint32_t domain, uint32_t card_type, Status *status) {
  Owners kept, now;
  Roots roots;
  if (!ReadOwners(root, domain, &kept) || !DomainRoots(domain, true, &roots) ||
      !Setting(root, domain, card_type, &now) || kept.base != now.base || kept.card_type != now.card_type ||
      kept.instances_present != now.instances_present || kept.instances != now.instances) {
    return false;
  }
  const auto at = Positions(entries, count);
  std::unordered_map<std::string_view, size_t> old_at;
  for (size_t i = 0; i < kept.entries.size(); ++i) old_at.emplace(kept.entries[i], i);
  if (at.size() != count || old_at.size() != kept.entries.size()) return false;
  // Every kept record must name a view path below the view root and, for each
  // holder, a file in that holder's own package directory: links are made
  // from it.
  for (const auto &[view, owners] : kept.shared) {
    if (view.size() <= now.base.size() + 1 || view.compare(0, now.base.size(), now.base) != 0 ||
        view[now.base.size()] != '/') {
      return false;
    }
    for (const Owner &o : owners) {
      std::string_view entry;
      if (!EntryOf(o.target, roots, old_at, &entry) || entry != o.entry) return false;
    }
  }
  // A changed package named with its architecture is the entry without it.
  std::vector<std::string> names(changed, changed + changed_count);
  NamesAsEntries(&names, [&](const std::string &n) { return at.count(n) != 0 || old_at.count(n) != 0; });
  std::vector<char *> named;
  for (std::string &n : names) named.push_back(n.data());
  changed = named.data();
  const auto changed_at = Positions(changed, changed_count);
  if (changed_at.size() != changed_count) return false;
  // The packages that stay must stand in the same order in both load paths.
  {
    size_t k = 0;
    for (const std::string &e : kept.entries) {
      if (changed_at.count(e) != 0) continue;
      while (k < count && changed_at.count(entries[k]) != 0) ++k;
      if (k == count || e != entries[k]) return false;
      ++k;
    }
    while (k < count && changed_at.count(entries[k]) != 0) ++k;
    if (k != count) return false;
  }
  Tables files;
  char *text = nullptr;
  if (!LoadEach(&files.list, changed, changed_count, root, domain, card_type, &text).ok()) {
    free(text);
    return false;
  }
  free(text);

  ViewLinker linker(now.base);
  struct Plan {
    std::string_view view;
    std::vector<Owner> owners;  // in the new load path's order
  };
  std::vector<Plan> plans;
  std::unordered_set<std::string_view> seen;
  for (uint32_t c = 0; c < changed_count; ++c) {
    const inst_file_table *t = files.list[c];
    for (uint32_t i = 0; t != nullptr && i < t->count; ++i) {
      const std::string_view view = t->files[i]->view_path;
      if (!seen.insert(view).second) continue;
      std::vector<Owner> owners;
      std::string target;
      const int e = linker.Read(view, &target);
      if (const auto it = kept.shared.find(std::string(view)); it != kept.shared.end()) {
        owners = it->second;
        // The farm must still be what the kept owners say: the first one's
        // link, or a file that is no link (kept).
        if ((e == 0 && target != owners.front().target) || (e != 0 && e != EINVAL)) return false;
      } else {
        if (e == 0) {
          std::string_view entry;
          if (!EntryOf(target, roots, old_at, &entry)) return false;
          owners.push_back({std::string(entry), std::move(target)});
        } else if (e != ENOENT && e != EINVAL && e != ENOTDIR) {
          return false;
        }
      }
      // The changed packages' owners come from their files as they are now.
      std::vector<Owner> next;
      for (Owner &o : owners) {
        if (changed_at.count(o.entry) == 0 && at.count(o.entry) != 0) next.push_back(std::move(o));
      }
      for (uint32_t d = 0; d < changed_count; ++d) {
        if (at.count(changed[d]) == 0) continue;
        const inst_file *f = instcomm_ldpath_find_file_by_view_path(files.list[d], std::string(view).c_str());
        if (f != nullptr) next.push_back({changed[d], f->path});
      }
      std::stable_sort(next.begin(), next.end(),
                       [&](const Owner &a, const Owner &b) { return at.at(a.entry) < at.at(b.entry); });
      plans.push_back({view, std::move(next)});
    }
  }
  // A shared view path that a changed package held but holds no more.
  for (auto &[view, owners] : kept.shared) {
    if (seen.count(view) != 0) continue;
    const bool held = std::any_of(owners.begin(), owners.end(), [&](const Owner &o) {
      return changed_at.count(o.entry) != 0 || at.count(o.entry) == 0;
    });
    if (!held) continue;
    std::vector<Owner> next;
    for (const Owner &o : owners) {
      if (changed_at.count(o.entry) == 0 && at.count(o.entry) != 0) next.push_back(o);
    }
    plans.push_back({view, std::move(next)});
  }

  // From here on the farm changes: the result is this call's.
  DropOwners(root, domain);
  *status = Status::OK();
  for (size_t i = 0; i < plans.size(); ++i) {
    const Plan &p = plans[i];
    bool kept_file = false;
    if (!p.owners.empty()) {
      INST_DEBUG(4, "%d creating symlink from %.*s to %s\n", static_cast<int>(i), static_cast<int>(p.view.size()),
                 p.view.data(), p.owners.front().target.c_str());
      const int e = linker.Link(p.view, p.owners.front().target.c_str(), &kept_file, true);
      if (e != 0) {
        INST_DEBUG(1, "Error! failed to create symlink\n");
        *status = Status::Errno(e);
        break;
      }
    } else {
      INST_DEBUG(4, "%d deleting symlink %.*s\n", static_cast<int>(i), static_cast<int>(p.view.size()), p.view.data());
      // A link that cannot go is left; the walk goes on, as a removal does.
      (void)linker.Remove(p.view, &kept_file);
    }
    if (kept_file) NoteKeptFile(p.view);
  }
  if (!status->ok()) return true;
  for (Plan &p : plans) {
    std::string view(p.view);
    if (p.owners.size() >= 2) {
      kept.shared[view] = std::move(p.owners);
    } else {
      kept.shared.erase(view);
    }
  }
  now.entries.assign(entries, entries + count);
  now.shared = std::move(kept.shared);
  WriteOwners(root, domain, now);
  return true;
}

}  // namespace inst::ldpath
