// A change call's use of the kept owners of a farm (the file is
// owners_file.h's): RelinkFromOwners re-points only the changed packages'
// links, without reading the file list of every package of the load path,
// when the kept owners still describe the farm. A view path that one package
// holds has its owner in the farm itself: the link's target lies in that
// package's directory. A view path that several packages hold has them all in
// the kept file, in load-path order, with their files.
//
// The file is a cache, never an authority. It is taken only when it is
// exactly a file this system wrote for this farm (its tag), and even then
// only where the farm, the settings and the database still say what it says;
// else the caller reads every package, and the full read keeps the owners
// anew.
#include "ldpath/kept_owners.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/inst_debug.h"
#include "instcomm_ldpath.h"
#include "ldpath/ldpath_internal.h"
#include "ldpath/owners_file.h"
#include "rpmcmd/known_archs.h"
#include "src/rpm/rpm_shared.h"

namespace inst::ldpath {
namespace {

// One view path as the change leaves it: its holders in the new load path's
// order, and the link's target before (empty when it was not linked).
struct Plan {
  std::string_view view;
  std::vector<Owner> owners;
  bool linked_before = false;
  std::string target_before;
};

// The changed packages' file tables, freed with it.
struct Tables {
  std::vector<inst_file_table *> list;
  ~Tables() {
    for (inst_file_table *&t : list) instcomm_file_table_delete(&t);
  }
};

// What RelinkFromOwners was asked.
struct ChangeCall {
  char **changed;
  uint32_t changed_count;
  char **entries;  // the load path after the change
  uint32_t count;
  const char *root;
  uint32_t domain;
  uint32_t card_type;
  const ListedStamps *listed;  // the call's listing of stamps, if it made one
};

// The change as the kept owners and rpm see it, once they hold. Not copied:
// ctx holds views into kept's entries, names and the call's entries.
struct KeptChange {
  ChangeContext ctx;
  Owners kept;
  std::vector<std::string> names;   // the changed packages as entries
  std::vector<char *> changed;      // names, as the loaders take them
  Tables files;                     // their files, in that order
  std::vector<std::string> stamps;  // and their stamps
  KeptChange() = default;
  KeptChange(const KeptChange &) = delete;
  KeptChange &operator=(const KeptChange &) = delete;
};

// The steps of RelinkFromOwners, defined below in its order.
std::string CheckKeptOwnersAndLoadChanged(const ChangeCall &call, KeptChange *out);
std::string PlanChanges(const ChangeContext &ctx, const Owners &kept, char **changed, uint32_t changed_count,
                        const Tables &files, ViewLinker *linker, std::vector<Plan> *plans);
Owners OwnersAfter(const ChangeContext &ctx, char **entries, uint32_t count,
                   const std::vector<std::string> &changed_stamps, std::vector<Plan> *plans, Owners *kept);

// Why the kept owners were not used, for the trace; always false.
bool NotUsed(const std::string &why) {
  INST_DEBUG(3, "Kept view owners not used: %s\n", why.c_str());
  return false;
}

}  // namespace

bool RelinkFromOwners(char **changed, uint32_t changed_count, char **entries, uint32_t count, const char *root,
                      uint32_t domain, uint32_t card_type, const ListedStamps *listed, Status *status) {
  KeptChange change;
  const ChangeCall call{changed, changed_count, entries, count, root, domain, card_type, listed};
  if (std::string why = CheckKeptOwnersAndLoadChanged(call, &change); !why.empty()) return NotUsed(why);
  const ChangeContext &ctx = change.ctx;
  ViewLinker linker(ctx.setting.base);
  std::vector<Plan> plans;
  if (std::string why =
          PlanChanges(ctx, change.kept, change.changed.data(), changed_count, change.files, &linker, &plans);
      !why.empty()) {
    return NotUsed("the farm is not what they say: " + why);
  }

  // From here on the farm changes: the result is this call's.
  DropOwners(root, domain);
  *status = Status::OK();
  for (size_t i = 0; i < plans.size(); ++i) {
    const Plan &p = plans[i];
    const int e = RelinkViewPath(&linker, static_cast<int>(i), p.view,
                                 p.owners.empty() ? nullptr : p.owners.front().file.c_str());
    if (e != 0) {
      *status = Status::Errno(e);
      return true;
    }
  }
  WriteOwners(root, domain, OwnersAfter(ctx, entries, count, change.stamps, &plans, &change.kept));
  INST_DEBUG(3, "Kept view owners used: %u changed packages re-pointed, %zu view paths\n", changed_count, plans.size());
  return true;
}

namespace {

// An absolute path whose components are none empty, "." or "..".
bool ProperPath(std::string_view p) { return p.find('\0') == std::string_view::npos && ConfinedRest(p); }

// Reads the kept owners of the farm: tagged by this system (ReadTaggedBody),
// then each record sound (ParseOwners). "" when they are taken; else why not.
std::string ReadOwners(ChangeContext *ctx, Owners *out) {
  const std::string file = OwnersFile(ctx->root, ctx->domain);
  if (file.empty()) return "no owners file name for this domain";
  std::string body;
  if (std::string why = ReadTaggedBody(file, &body); !why.empty()) return why;
  if (std::string why = ParseOwnersFor(body, ctx, out); !why.empty()) return file + ": " + why;
  return {};
}

std::unordered_map<std::string_view, size_t> Positions(char **entries, uint32_t count) {
  std::unordered_map<std::string_view, size_t> at;
  at.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (entries[i] != nullptr) at.emplace(entries[i], i);
  }
  return at;
}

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

// Whether the kept owners hold for this farm, its load path and its
// database: read whole, tagged by this system and each record sound
// (ReadOwners); the packages that stay in the same order, installed as they
// were when the owners were kept (their stamps from the listing the call
// made, else from an rpm query of their own); and each changed package that
// was in the load path too (its files and stamp from one more rpm query).
// Fills out: the context and kept owners, the changed packages as entries (a
// name with its architecture is the entry without it), their files and their
// stamps. "" when they hold; else why not.
std::string CheckKeptOwnersAndLoadChanged(const ChangeCall &call, KeptChange *out) {
  ChangeContext *ctx = &out->ctx;
  Owners *kept = &out->kept;
  ctx->root = call.root;
  ctx->domain = call.domain;
  if (!ReadChangeContext(call.root, call.domain, call.card_type, ctx)) return "no setting";
  if (std::string why = ReadOwners(ctx, kept); !why.empty()) return why;
  ctx->at = Positions(call.entries, call.count);
  out->names.assign(call.changed, call.changed + call.changed_count);
  NamesAsEntries(&out->names, [&](const std::string &n) { return ctx->at.count(n) != 0 || ctx->old_at.count(n) != 0; });
  for (std::string &n : out->names) out->changed.push_back(n.data());
  const auto changed_count = static_cast<uint32_t>(out->changed.size());
  ctx->changed_at = Positions(out->changed.data(), changed_count);
  if (ctx->at.size() != call.count || ctx->changed_at.size() != changed_count) return "a repeated entry";
  if (!SameOrderOfTheRest(*kept, call.entries, call.count, *ctx)) return "another order";
  std::vector<std::string> stamps;
  const std::vector<std::string> rest = Unchanged(kept->entries, *ctx);
  if ((call.listed == nullptr || !call.listed->Find(rest, &stamps)) && !QueryStamps(rest, ctx->root, &stamps)) {
    return "a package that stays is not installed";
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    if (stamps[i] != kept->stamps[ctx->old_at.at(rest[i])]) return "a package that stays was reinstalled";
  }
  char *text = nullptr;
  const Status loaded = LoadEach(&out->files.list, out->changed.data(), changed_count, ctx->root, ctx->domain,
                                 call.card_type, &text, &out->stamps);
  free(text);
  if (!loaded.ok() || out->stamps.size() != changed_count) return "the changed packages' files";
  for (uint32_t c = 0; c < changed_count; ++c) {
    const auto old = ctx->old_at.find(out->changed[c]);
    if (out->stamps[c].empty() || (old != ctx->old_at.end() && kept->stamps[old->second] != out->stamps[c])) {
      return "a changed package was reinstalled";
    }
  }
  return {};
}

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
  const auto range = std::equal_range(kept.paths.begin(), kept.paths.end(), LinkedPath{LinkOf(view, {}).view, 0},
                                      [](const LinkedPath &a, const LinkedPath &b) { return a.view < b.view; });
  plan->linked_before = range.first != range.second;
  const std::string at(view);
  if (!plan->linked_before) return e == ENOENT ? "" : "a link or file planted at " + at;
  if (e != 0) return "the link at " + at + (e == ENOENT ? " was removed" : " is no link");
  if (!std::binary_search(range.first, range.second, LinkOf(view, target))) {
    return "the link at " + at + " was re-pointed to " + target;
  }
  if (const auto it = kept.shared.find(at); it != kept.shared.end()) {
    if (target != it->second.front().file) return "the shared link at " + at + " is not its first holder's";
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
    if (!p.owners.empty()) added.push_back(LinkOf(view, p.owners.front().file));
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

std::string ParseOwnersFor(std::string_view body, ChangeContext *ctx, Owners *out) {
  return ParseOwners(
      body, ctx->setting,
      [ctx](std::string_view view, std::string_view entry, const std::string &target) {
        return ctx->Places(view, entry, target);
      },
      out, &ctx->old_at);
}

void DropOwners(const char *root, uint32_t domain) {
  const std::string file = OwnersFile(root, domain);
  if (!file.empty()) (void)unlink(file.c_str());
}

void KeepOwners(const inst_file_table *table, const Shadows &shadows, char **entries, uint32_t count, const char *root,
                uint32_t domain, uint32_t card_type) {
  DropOwners(root, domain);
  // Why they are not kept, for the trace, as WriteOwners says it.
  const auto not_kept = [&](const std::string &why) {
    INST_DEBUG(2, "INFO: view owners not kept in %s: %s\n", OwnersFile(root, domain).c_str(), why.c_str());
  };
  ChangeContext ctx;
  Owners o;
  if (!shadows.complete || table == nullptr || shadows.stamps.size() != count) {
    return not_kept("no table with its complete shadows and a stamp per entry");
  }
  if (!ReadChangeContext(root, domain, card_type, &ctx)) return not_kept("no roots or card instances for the domain");
  o.setting = ctx.setting;
  ctx.old_at = Positions(entries, count);
  if (ctx.old_at.size() != count) return not_kept("a NULL or a repeated entry");
  o.entries.assign(entries, entries + count);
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
      if (first == nullptr || !ctx.EntryOf(first->path, ctx.old_at, &entry)) {
        return not_kept("the table links no entry's file at " + s.view);
      }
      owners.push_back({std::string(entry), first->path});
    }
    if (!ctx.EntryOf(s.path, ctx.old_at, &entry)) {
      return not_kept("a file shadowed at " + s.view + " is in no entry's directory");
    }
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

}  // namespace inst::ldpath
