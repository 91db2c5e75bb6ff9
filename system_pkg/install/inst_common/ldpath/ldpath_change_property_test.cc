// Random sequences of a load path's change calls on real packages, with things
// done behind the load path's back between them: view links removed or
// planted by hand, packages re-installed with other files or erased, the kept
// owners of the view deleted, cut short or put back from an earlier step. Each
// call must give what the same call gives from the same state without kept
// owners (its status, the stored load path, every link of the view); a call
// that succeeds must give the load path of a fresh create and the links of a
// fresh apply.
//
// INST_PROPERTY_SEED replays a run: every failure prints its seed and the
// steps that led to it. INST_PROPERTY_SEQUENCES and INST_PROPERTY_STEPS make a
// run longer; INST_PROPERTY_EVENTS (names of outside events, comma-separated,
// "none" for none) keeps only those events.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "inst_pkg_fmt.h"
#include "install_kit.h"
#include "instcomm_ldpath.h"
#include "instcomm_rpm.h"
#include "instcomm_status.h"
#include "ldpath/ldpath_change_util.h"
#include "ldpath/ldpath_test_util.h"
#include "testkit/file_text.h"

namespace fs = std::filesystem;
using inst_test::RpmEntry;
using inst_test::ShQuote;

namespace ldpath_test {
namespace {

constexpr char kPackages[] = "/opt/vexil/YKV/packages";
constexpr char kView[] = "/opt/view1";
constexpr char kFreshView[] = "/opt/view2";

// A package of the pool, built twice with one name, version, release and
// build time: the second build has other files, as a package re-installed
// from another build. Files are named below the package's directory (its
// "all" directory in the new format), as the view shows them.
struct Def {
  const char *name;
  const char *version;
  bool smu;
  long buildtime;
  std::vector<const char *> files[2];
};

// Few view paths, each held by several packages, so that the order of the
// load path decides the winners: two versions of a, SMUs of distinct build
// times, and two versions of one SMU with one build time.
const Def kDefs[] = {
    {"a", "1.0", false, 1700000001, {{"bin/a", "lib/shared0.so", "etc/common.conf"}, {"bin/a", "lib/shared1.so"}}},
    {"a", "2.0", false, 1700000002, {{"bin/a", "lib/shared0.so", "etc/a.conf"}, {"bin/a", "etc/common.conf"}}},
    {"b", "1.0", false, 1700000003, {{"bin/b", "lib/shared0.so", "lib/shared1.so"}, {"bin/b", "lib/deep/x.so"}}},
    {"c", "1.0", false, 1700000004, {{"bin/c", "lib/shared1.so", "lib/deep/x.so"}, {"bin/c", "etc/common.conf"}}},
    {"d", "1.0", false, 1700000005, {{"bin/d", "etc/common.conf", "lib/deep/x.so"}, {"bin/d"}}},
    {"s", "1.0", true, 1700000050, {{"bin/s", "lib/shared0.so", "etc/common.conf"}, {"bin/s", "lib/deep/x.so"}}},
    {"u", "1.0", true, 1700000040, {{"bin/u", "lib/shared1.so", "etc/common.conf"}, {"bin/u", "lib/shared0.so"}}},
    {"t", "1.0", true, 1700000060, {{"bin/t", "lib/deep/x.so", "etc/common.conf"}, {"bin/t", "lib/shared1.so"}}},
    {"t", "1.1", true, 1700000060, {{"bin/t", "lib/deep/x.so", "lib/shared0.so"}, {"bin/t", "etc/common.conf"}}},
};

struct Pkg {
  const Def *def;
  std::string entry;
  std::string file[2];  // the two builds' package files
};

// In the new format a file may come a second time for the same view path:
// under the card type's folder (in either case), as an instance file of this
// card; or for no view path of this card: under another card type's folder,
// as another instance's file. Which file of a package a view path links is
// the one it lists first.
const char *const kVariants[] = {nullptr, "RP/", "all/instances/1/", nullptr, "rp/", "lc/", "all/instances/7/"};

std::vector<Pkg> BuildPool(bool new_fmt, std::string *why) {
  std::vector<Pkg> pool;
  size_t variant = 0;
  for (const Def &d : kDefs) {
    Pkg p{&d, std::string(d.name) + "-" + d.version + (new_fmt ? "-1" : ""), {}};
    const std::string top = std::string(kPackages) + "/" + p.entry + "/";
    const std::string dir = top + (new_fmt ? "all/" : "");
    const std::string group = new_fmt ? NewGroup(d.smu ? "SMU" : "BASE") : d.smu ? kGroupSmu : kGroupBase;
    for (int b = 0; b < 2; ++b) {
      std::vector<RpmEntry> files;
      for (const char *f : d.files[b]) {
        const std::string content = p.entry + (b ? " rebuilt" : "");
        files.push_back({dir + f, RpmEntry::kFile, content});
        const char *v = kVariants[variant++ % std::size(kVariants)];
        if (new_fmt && v != nullptr) files.push_back({top + v + f, RpmEntry::kFile, content + " " + v});
      }
      p.file[b] = inst_test::BuildRpm(Spec(d.name, d.version, "1", group, d.buildtime, files), why);
      if (p.file[b].empty()) return {};
    }
    pool.push_back(std::move(p));
  }
  return pool;
}

std::vector<std::string> SplitColons(const std::string &s) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, ':')) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

std::string Hex(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(v));
  return buf;
}

uint64_t EnvNumber(const char *name, uint64_t fallback) {
  const char *v = getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return strtoull(v, nullptr, 10);
}

// The seed of this run: INST_PROPERTY_SEED, else a fresh one.
uint64_t BaseSeed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return EnvNumber("INST_PROPERTY_SEED", (static_cast<uint64_t>(rd()) << 32) | rd());
  }();
  return seed;
}

// Copies of what a change call writes (the view, the load-path folder), put
// back over the originals by Restore; a path's own directory stays.
class Saved {
 public:
  Saved(std::vector<std::string> paths, std::string dir) : paths_(std::move(paths)), dir_(std::move(dir)) {}
  std::string Save() const {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::create_directories(dir_, ec);
    for (size_t i = 0; i < paths_.size() && !ec; ++i) {
      if (fs::exists(fs::symlink_status(paths_[i]))) fs::copy(paths_[i], Copy(i), kCopy, ec);
    }
    return ec ? "saving the state failed: " + ec.message() : "";
  }
  std::string Restore() const {
    std::error_code ec;
    for (size_t i = 0; i < paths_.size() && !ec; ++i) {
      if (fs::is_directory(fs::symlink_status(paths_[i]))) {
        for (const auto &e : fs::directory_iterator(paths_[i])) fs::remove_all(e.path(), ec);
      }
      if (!fs::exists(fs::symlink_status(Copy(i)))) {
        fs::remove(paths_[i], ec);
        continue;
      }
      fs::create_directories(paths_[i], ec);
      if (!ec) fs::copy(Copy(i), paths_[i], kCopy, ec);
    }
    return ec ? "restoring the state failed: " + ec.message() : "";
  }

 private:
  static constexpr fs::copy_options kCopy = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
  std::string Copy(size_t i) const { return dir_ + "/" + std::to_string(i); }
  std::vector<std::string> paths_;
  std::string dir_;
};

// What a call gave: its status, the stored load path, every link of the view,
// and the activation's strings (its load path, new and replaced packages).
struct Outcome {
  uint64_t status = 0;
  std::string ldpath;
  std::map<std::string, std::string> view;
  std::string strings;
};

// The differing links of two views, at most a dozen.
std::string ViewDiff(const std::map<std::string, std::string> &got, const std::map<std::string, std::string> &want,
                     const char *got_name, const char *want_name) {
  std::set<std::string> paths;
  for (const auto &[p, t] : got) paths.insert(p);
  for (const auto &[p, t] : want) paths.insert(p);
  std::string out;
  int n = 0;
  for (const std::string &p : paths) {
    const auto g = got.find(p), w = want.find(p);
    const std::string gt = g == got.end() ? "(none)" : g->second, wt = w == want.end() ? "(none)" : w->second;
    if (gt == wt) continue;
    if (++n > 12) {
      out += "\n    ...";
      break;
    }
    out += "\n    " + p + ": " + got_name + " " + gt + ", " + want_name + " " + wt;
  }
  return out;
}

// The view paths below the view root where a file that is no link (nor a
// directory) stands: a change keeps such files, so a fresh apply's links there
// are not looked for.
std::set<std::string> KeptFiles(const std::string &base) {
  std::set<std::string> out;
  if (!fs::exists(base)) return out;
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_symlink() && !it->is_directory()) out.insert(it->path().string().substr(base.size()));
  }
  return out;
}

enum class Kind { kAdd, kRemove, kActivate, kRepoint };

struct Call {
  Kind kind = Kind::kAdd;
  std::vector<size_t> install;     // pool packages installed for the call (add, activation)
  std::vector<int> build;          // which build of each
  std::vector<std::string> names;  // remove: names as passed; re-point: the changed entries
  std::string text;                // for the step log
};

const char *const kEvents[] = {"unlink", "plant-link",    "plant-file", "retarget",  "reinstall",
                               "erase",  "owners-delete", "owners-cut", "owners-old"};

// The outside events that INST_PROPERTY_EVENTS keeps (all by default).
std::vector<std::string> EnabledEvents() {
  const char *v = getenv("INST_PROPERTY_EVENTS");
  std::vector<std::string> all(std::begin(kEvents), std::end(kEvents));
  if (v == nullptr || *v == '\0') return all;
  std::vector<std::string> out;
  std::istringstream in(v);
  for (std::string e; std::getline(in, e, ',');) {
    if (std::find(all.begin(), all.end(), e) != all.end()) out.push_back(e);
  }
  return out;
}

// One sequence of steps on one farm.
class Sequence {
 public:
  Sequence(const FarmCase &c, const std::vector<Pkg> &pool, uint64_t seed)
      : root_(c.root),
        r_(root_.empty() ? nullptr : root_.c_str()),
        new_fmt_(c.new_fmt),
        pool_(pool),
        installed_(pool.size(), -1),
        rng_(seed),
        events_(EnabledEvents()),
        state_(StatePaths(), "/tmp/prop-state") {}

  // "" when every step held; else what failed. log() tells the steps.
  std::string Run(int steps) {
    if (std::string e = Start(); !e.empty()) return "setting up: " + e;
    for (int s = 1; s <= steps; ++s) {
      if (std::string e = Step(s); !e.empty()) return e;
    }
    return "";
  }
  const std::string &log() const { return log_; }

 private:
  // What a change call writes: the view and the load-path folder. It only
  // reads the database and the packages' files.
  std::vector<std::string> StatePaths() const { return {root_ + kView, root_ + "/install/instdb"}; }
  std::string RpmRoot() const { return root_.empty() ? "" : " --root " + ShQuote(root_); }
  size_t Pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  template <class T>
  const T &PickOf(const std::vector<T> &v) {
    return v[Pick(v.size())];
  }
  // Fisher-Yates with Pick: a seed draws the same steps with any library.
  template <class T>
  void Shuffle(std::vector<T> *v) {
    for (size_t i = v->size(); i > 1; --i) std::swap((*v)[i - 1], (*v)[Pick(i)]);
  }

  std::string Stored() const {
    Text t;
    const uint64_t st = instcomm_ldpath_get_local_ldpath_str(&t.p, r_, 3, nullptr);
    return st == 0 ? t.str() : "(unreadable: " + Hex(st) + ")";
  }
  int PoolIndex(const std::string &entry) const {
    for (size_t i = 0; i < pool_.size(); ++i) {
      if (pool_[i].entry == entry) return static_cast<int>(i);
    }
    return -1;
  }
  std::vector<std::string> OwnersFiles() const { return ViewOwnersFiles(root_); }

  std::string Install(size_t i, int build) {
    // Beside a newer version of its name too.
    if (std::string e = inst_test::InstallRpms({pool_[i].file[build]}, root_, "--oldpackage"); !e.empty()) {
      return "installing " + pool_[i].entry + " failed: " + e;
    }
    installed_[i] = build;
    return "";
  }
  std::string Erase(size_t i) {
    std::string out;
    if (inst_test::ShellOut("rpm -e --nodeps --noscripts" + RpmRoot() + " " + pool_[i].entry + " 2>&1", out) != 0) {
      return "erasing " + pool_[i].entry + " failed: " + out;
    }
    installed_[i] = -1;
    return "";
  }

  // A first load path and farm from a few installed packages.
  std::string Start() {
    inst_test::EraseAllRpms(root_);
    inst_test::Shell(root_.empty() ? std::string("rm -rf /opt/vexil/YKV /opt/view1 /opt/view2 /install/instdb")
                                   : "rm -rf " + ShQuote(root_));
    std::vector<size_t> order(pool_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    Shuffle(&order);
    log_ = "start:";
    for (size_t k = 0; k < 4; ++k) {
      const int build = static_cast<int>(Pick(2));
      if (std::string e = Install(order[k], build); !e.empty()) return e;
      log_ += " " + pool_[order[k]].entry + (build ? " (rebuilt)" : "");
    }
    // This card has instances 0 and 1.
    if (new_fmt_) {
      fs::create_directories(root_ + "/root");
      std::ofstream(root_ + "/root/card_instances.txt") << "inst 0,1\n";
    }
    char *err = nullptr;
    const uint64_t st = instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, r_, 3, 1, 1, &err);
    const std::string text = err != nullptr ? err : "";
    free(err);
    if (st != 0) return "the first create failed: " + Hex(st) + " " + text;
    log_ += "; created " + Stored() + "\n";
    KeepOwnersCopy();
    return "";
  }

  // The view of ldpath by a full apply on an empty view (which keeps its owners).
  std::string MakeViewAfresh(const std::string &ldpath) {
    std::error_code ec;
    fs::remove_all(root_ + kView, ec);
    if (ldpath.empty()) return "";
    char *err = nullptr;
    const uint64_t st = instcomm_ldpath_update_symlinks_from_ldpath_str(ldpath.c_str(), r_, 3, 1, &err);
    const std::string text = err != nullptr ? err : "";
    free(err);
    return st == 0 ? "" : "making the view afresh failed: " + Hex(st) + " " + text;
  }

  void KeepOwnersCopy() {
    for (const std::string &f : OwnersFiles()) {
      history_.emplace_back(f, inst_test::ReadFile(f));
      if (history_.size() > 12) history_.erase(history_.begin());
    }
  }

  // The view paths of the installed packages of the stored load path.
  std::vector<std::string> HeldViewPaths() const {
    std::set<std::string> out;
    for (const std::string &e : SplitColons(Stored())) {
      const int i = PoolIndex(e);
      if (i < 0 || installed_[i] < 0) continue;
      for (const char *f : pool_[i].def->files[installed_[i]]) out.insert(std::string("/") + f);
    }
    return {out.begin(), out.end()};
  }

  // Puts what stands at view path v out of the way (a directory stays).
  void Clear(const std::string &at) {
    std::error_code ec;
    if (fs::is_symlink(at, ec) || (fs::exists(at, ec) && !fs::is_directory(at, ec))) fs::remove(at, ec);
    fs::create_directories(fs::path(at).parent_path(), ec);
  }

  // One thing done behind the load path's back; its description.
  std::string OutsideEvent(std::string *failure) {
    if (events_.empty()) return "";
    const std::string kind = PickOf(events_);
    const std::string base = root_ + kView;
    const std::vector<std::string> entries = SplitColons(Stored());
    if (kind == "unlink") {
      const auto view = View(root_, kView);
      if (view.empty()) return "";
      auto it = view.begin();
      std::advance(it, Pick(view.size()));
      fs::remove(base + it->first);
      damaged_ = true;
      return "link " + it->first + " removed by hand";
    }
    if (kind == "plant-link" || kind == "plant-file") {
      const std::vector<std::string> held = HeldViewPaths();
      if (held.empty() || entries.empty()) return "";
      const std::string v = PickOf(held);
      Clear(base + v);
      damaged_ = true;
      if (kind == "plant-file") {
        std::ofstream(base + v) << "put here by hand\n";
        return "plain file put at " + v;
      }
      // A target below an entry's directory by its words, outside it in fact;
      // or the view path's file in another entry's directory.
      const std::string &e = PickOf(entries);
      const std::string target = Pick(2) == 0 ? std::string(kPackages) + "/" + e + "/../../x"
                                              : std::string(kPackages) + "/" + e + (new_fmt_ ? "/all" : "") + v;
      fs::create_symlink(target, base + v);
      return "link " + v + " -> " + target + " planted by hand";
    }
    if (kind == "retarget") {
      // A link re-pointed to a file put by hand in another entry's directory,
      // where that entry's rule places it at the link's view path: a file
      // the entry does not list.
      const auto view = View(root_, kView);
      if (view.empty() || entries.size() < 2) return "";
      auto it = view.begin();
      std::advance(it, Pick(view.size()));
      std::vector<std::string> others;
      for (const std::string &e : entries) {
        const int i = PoolIndex(e);
        if (it->second.find("/" + e + "/") != std::string::npos || i < 0 || installed_[i] < 0) continue;
        const auto &listed = pool_[i].def->files[installed_[i]];
        if (std::none_of(listed.begin(), listed.end(),
                         [&](const char *f) { return "/" + std::string(f) == it->first; }))
          others.push_back(e);
      }
      if (others.empty()) return "";
      const std::string target = std::string(kPackages) + "/" + PickOf(others) + (new_fmt_ ? "/all" : "") + it->first;
      std::error_code ec;
      fs::create_directories(fs::path(root_ + target).parent_path(), ec);
      std::ofstream(root_ + target) << "put here by hand\n";
      fs::remove(base + it->first, ec);
      fs::create_symlink(target, base + it->first, ec);
      damaged_ = true;
      return "link " + it->first + " re-pointed by hand to " + target + ", a file its entry does not list";
    }
    if (kind == "reinstall" || kind == "erase") {
      std::vector<size_t> in;
      for (const std::string &e : entries) {
        const int i = PoolIndex(e);
        if (i >= 0 && installed_[i] >= 0) in.push_back(static_cast<size_t>(i));
      }
      if (in.empty()) return "";
      const size_t i = PickOf(in);
      if (kind == "erase") {
        damaged_ = true;  // its links stay until a call walks them
        *failure = Erase(i);
        return pool_[i].entry + " erased";
      }
      const int build = 1 - installed_[i];
      damaged_ = true;
      int versions = 0;
      for (size_t j = 0; j < pool_.size(); ++j) {
        versions += installed_[j] >= 0 && std::string_view(pool_[j].def->name) == pool_[i].def->name;
      }
      // An upgrade takes every installed version of the name: only where
      // there is one.
      if (versions == 1 && Pick(2) == 0) {
        std::string out;
        if (inst_test::ShellOut("rpm -U --replacepkgs --force --nodeps --noscripts --ignorearch" + RpmRoot() + " " +
                                    ShQuote(pool_[i].file[build]) + " 2>&1",
                                out) != 0) {
          *failure = "re-installing " + pool_[i].entry + " failed: " + out;
        }
        installed_[i] = build;
        return pool_[i].entry + " upgraded to its " + (build ? "rebuilt" : "first") + " build";
      }
      if (std::string e = Erase(i); !e.empty()) *failure = e;
      if (std::string e = Install(i, build); !e.empty()) *failure = e;
      return pool_[i].entry + " erased and installed from its " + (build ? "rebuilt" : "first") + " build";
    }
    const std::vector<std::string> files = OwnersFiles();
    if (kind == "owners-delete") {
      if (files.empty()) return "";
      ForgetViewOwners(root_);
      return "kept owners deleted";
    }
    if (kind == "owners-cut") {
      if (files.empty()) return "";
      const std::string &f = PickOf(files);
      const std::string text = inst_test::ReadFile(f);
      const size_t keep = text.empty() ? 0 : Pick(text.size());
      std::ofstream(f, std::ios::trunc) << text.substr(0, keep);
      return "kept owners cut to " + std::to_string(keep) + " of " + std::to_string(text.size()) + " bytes";
    }
    if (history_.empty()) return "";
    const size_t k = Pick(history_.size());
    std::ofstream(history_[k].first, std::ios::trunc) << history_[k].second;
    return "kept owners put back from " + std::to_string(history_.size() - k) + " copies ago";
  }

  Call DrawCall() {
    Call c;
    const std::vector<std::string> entries = SplitColons(Stored());
    std::vector<size_t> out, lost;
    for (size_t i = 0; i < pool_.size(); ++i) {
      if (installed_[i] >= 0) continue;
      out.push_back(i);
      if (std::find(entries.begin(), entries.end(), pool_[i].entry) != entries.end()) lost.push_back(i);
    }
    // A package erased behind the load path's back fails every change that
    // keeps it; it comes back as often as not.
    if (!lost.empty() && Pick(2) == 0) {
      c.kind = Kind::kAdd;
      c.install = {PickOf(lost)};
    } else {
      std::vector<Kind> kinds;
      if (!out.empty()) kinds.insert(kinds.end(), 4, Kind::kAdd);
      if (!out.empty() && new_fmt_) kinds.insert(kinds.end(), 2, Kind::kActivate);
      if (!entries.empty()) {
        kinds.insert(kinds.end(), 3, Kind::kRemove);
        kinds.insert(kinds.end(), 2, Kind::kRepoint);
      }
      c.kind = PickOf(kinds);
      if (c.kind == Kind::kAdd || c.kind == Kind::kActivate) {
        Shuffle(&out);
        const size_t n = c.kind == Kind::kAdd && out.size() > 1 && Pick(4) == 0 ? 2 : 1;
        c.install.assign(out.begin(), out.begin() + n);
      } else {
        std::vector<std::string> pick = entries;
        Shuffle(&pick);
        pick.resize(pick.size() > 1 && Pick(4) == 0 ? 2 : 1);
        for (std::string &n : pick) {
          // Installation programs name a package with its architecture, or
          // without.
          if (c.kind == Kind::kRemove && new_fmt_) n += std::vector<std::string>{"", ".noarch", ".x86_64"}[Pick(3)];
        }
        c.names = pick;
      }
    }
    for (size_t k = 0; k < c.install.size(); ++k) c.build.push_back(static_cast<int>(Pick(2)));
    static const char *const kNames[] = {"add", "remove", "activate", "re-point"};
    c.text = kNames[static_cast<int>(c.kind)];
    for (size_t k = 0; k < c.install.size(); ++k) {
      c.text += " " + pool_[c.install[k]].entry + (c.build[k] ? " (rebuilt)" : "");
    }
    for (const std::string &n : c.names) c.text += " " + n;
    return c;
  }

  Outcome Perform(const Call &c) {
    Outcome o;
    instcomm_rpm_cleanup_rpm_mdata_list();
    std::vector<std::string> files, names = c.names;
    for (size_t k = 0; k < c.install.size(); ++k) files.push_back(pool_[c.install[k]].file[c.build[k]]);
    std::vector<char *> fp, np;
    for (std::string &f : files) fp.push_back(f.data());
    for (std::string &n : names) np.push_back(n.data());
    const uint32_t nf = static_cast<uint32_t>(fp.size()), nn = static_cast<uint32_t>(np.size());
    switch (c.kind) {
      case Kind::kAdd:
        o.status = instcomm_ldpath_add_ldpath_from_rpm_list(fp.data(), nf, r_, 3, 1, 1);
        break;
      case Kind::kRemove:
        o.status = instcomm_ldpath_remove_ldpath_from_rpm_list(np.data(), nn, r_, 3, 1, 1);
        break;
      case Kind::kRepoint: {
        std::string changed;
        for (const std::string &n : names) changed += (changed.empty() ? "" : ":") + n;
        o.status = instcomm_ldpath_update_pkg_symlinks(changed.c_str(), Stored().c_str(), r_, 3, 1);
        break;
      }
      case Kind::kActivate: {
        // As the installation programs use it: the load path stored, then the
        // new and the replaced packages re-pointed.
        const std::string current = Stored();
        Text next, added, replaced;
        o.status = instcomm_ldpath_acti_create_ldpath(fp.data(), nf, r_, current.c_str(), &next.p, &added.p,
                                                      &replaced.p, nullptr, nullptr, 0, nullptr);
        o.strings = next.str() + " | " + added.str() + " | " + replaced.str();
        if (o.status == 0) o.status = instcomm_ldpath_write_local_ldpath(next.p, r_, 3, nullptr);
        if (o.status == 0) {
          const std::string changed = added.str() + (replaced.str().empty() ? "" : ":" + replaced.str());
          o.status = instcomm_ldpath_update_pkg_symlinks(changed.c_str(), next.p, r_, 3, 1);
        }
        break;
      }
    }
    o.ldpath = Stored();
    o.view = View(root_, kView);
    return o;
  }

  // The packages that a call that succeeded took out of the load path leave
  // the database, as the installation programs erase them.
  std::string AfterSuccess(const std::string &prior, const Outcome &o) {
    const std::vector<std::string> now = SplitColons(o.ldpath);
    for (const std::string &e : SplitColons(prior)) {
      const int i = PoolIndex(e);
      if (i < 0 || installed_[i] < 0 || std::find(now.begin(), now.end(), e) != now.end()) continue;
      if (std::string err = Erase(static_cast<size_t>(i)); !err.empty()) return err;
    }
    return "";
  }

  // What a full read gives for the load path a call left: the load path of a
  // fresh create (for a call that stores one) and the links of a fresh apply
  // in a second view, without the view paths where the view keeps a file
  // that is no link. Nothing of the first view's state changes.
  struct Fresh {
    std::string failure;   // of the create or the apply, or of the copies
    bool created = false;  // ldpath is a fresh create's
    std::string ldpath;
    bool applied = false;  // view is a fresh apply's
    std::map<std::string, std::string> view;
  };
  Fresh ReadFresh(const Call &c, const std::string &ldpath) {
    Fresh f;
    Saved ldpath_dir({root_ + "/install/instdb"}, "/tmp/prop-instdb");
    if (f.failure = ldpath_dir.Save(); !f.failure.empty()) return f;
    instcomm_rpm_cleanup_rpm_mdata_list();
    // A create of nothing fails by its rules (no packages to sort): nothing
    // installed gives an empty load path.
    const bool none = std::all_of(installed_.begin(), installed_.end(), [](int b) { return b < 0; });
    if (c.kind != Kind::kRepoint && none) {
      f.created = true;
    } else if (c.kind != Kind::kRepoint) {
      char *err = nullptr;
      const uint64_t st = instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, r_, 3, 0, 1, &err);
      const std::string text = err != nullptr ? err : "";
      free(err);
      if (st != 0) f.failure = "a fresh create failed: " + Hex(st) + " " + text;
      f.created = st == 0;
      f.ldpath = Stored();
    }
    // An apply of no packages fails by its rules too: it makes no links.
    const std::string fresh_base = root_ + kFreshView;
    std::error_code ec;
    fs::remove_all(fresh_base, ec);
    if (!ldpath.empty()) {
      instcomm_set_install_view_root(kFreshView);
      char *err = nullptr;
      const uint64_t st = instcomm_ldpath_update_symlinks_from_ldpath_str(ldpath.c_str(), r_, 3, 1, &err);
      instcomm_set_install_view_root(kView);
      const std::string text = err != nullptr ? err : "";
      free(err);
      if (st != 0 && f.failure.empty()) f.failure = "a fresh apply of " + ldpath + " failed: " + Hex(st) + " " + text;
      f.applied = st == 0;
    } else {
      f.applied = true;
    }
    f.view = View(root_, kFreshView);
    for (const std::string &kept : KeptFiles(root_ + kView)) f.view.erase(kept);
    fs::remove_all(fresh_base, ec);
    if (std::string e = ldpath_dir.Restore(); !e.empty() && f.failure.empty()) f.failure = e;
    return f;
  }

  // How an outcome differs from the fresh read; "" when it does not. The view
  // is held against it only where view_too.
  static std::string AgainstFresh(const Outcome &o, const Fresh &f, const char *who, bool view_too = true) {
    std::string problem;
    if (f.created && o.ldpath != f.ldpath) {
      problem += "\n  " + std::string(who) + ": the load path is not a fresh create's:\n    " + o.ldpath +
                 "\n    fresh " + f.ldpath;
    }
    if (view_too && f.applied && o.view != f.view) {
      problem +=
          "\n  " + std::string(who) + ": the view is not a fresh apply's:" + ViewDiff(o.view, f.view, who, "fresh");
    }
    return problem;
  }

  std::string Step(int s) {
    std::string line = "step " + std::to_string(s) + ":";
    std::string failure;
    const int events = static_cast<int>(Pick(3));
    for (int k = 0; k < events && failure.empty(); ++k) {
      const std::string e = OutsideEvent(&failure);
      if (!e.empty()) line += " " + e + ";";
    }
    // A link removed or planted by hand, or a package of the load path erased
    // or re-installed with other files, stays as it is outside the view paths a
    // change walks, with the kept owners and without: such a step's view is
    // held against the call without kept owners only, then made afresh.
    const bool damaged = damaged_;
    damaged_ = false;
    const Call c = DrawCall();
    line += " " + c.text;
    log_ += line + "\n";
    if (!failure.empty()) return failure;
    for (size_t k = 0; k < c.install.size(); ++k) {
      if (std::string e = Install(c.install[k], c.build[k]); !e.empty()) return e;
    }
    if (std::string e = state_.Save(); !e.empty()) return e;
    const std::string prior = Stored();
    // The same call without kept owners, then from the same state as it is.
    ForgetViewOwners(root_);
    const Outcome twin = Perform(c);
    if (std::string e = state_.Restore(); !e.empty()) return e;
    const Outcome got = Perform(c);
    std::string problem;
    if (got.status != twin.status) {
      problem += "\n  status " + Hex(got.status) + ", without kept owners " + Hex(twin.status);
    }
    if (got.ldpath != twin.ldpath) {
      problem += "\n  load path\n    " + got.ldpath + "\n  without kept owners\n    " + twin.ldpath;
    }
    if (got.strings != twin.strings) {
      problem += "\n  activation strings " + got.strings + ", without kept owners " + twin.strings;
    }
    if (got.view != twin.view) {
      problem += "\n  the view differs from the one without kept owners:" +
                 ViewDiff(got.view, twin.view, "call", "without kept owners");
    }
    if (got.status != 0 && twin.status != 0) {
      if (!problem.empty()) return "the call differs from the same call without kept owners:" + problem;
      // Failed alike: the step is undone, packages and all, so that the
      // sequence goes on from a known state.
      log_ += "  failed alike: " + Hex(got.status) + "; undone\n";
      damaged_ = damaged;  // the view stays as the hand left it
      if (std::string e = state_.Restore(); !e.empty()) return e;
      for (size_t i : c.install) {
        if (std::string e = Erase(i); !e.empty()) return e;
      }
      return "";
    }
    // Where either succeeded, both are held against a full read, which tells
    // which of them is off.
    if (std::string e = AfterSuccess(prior, got.status == 0 ? got : twin); !e.empty()) return e;
    const Fresh fresh = ReadFresh(c, got.status == 0 ? got.ldpath : twin.ldpath);
    std::string against;
    if (!fresh.failure.empty()) against += "\n  " + fresh.failure;
    if (!problem.empty()) {
      for (const auto &[o, who] : {std::pair(&got, "call"), std::pair(&twin, "without kept owners")}) {
        if (o->status != 0) continue;
        const std::string d = AgainstFresh(*o, fresh, who);
        against += d.empty() ? "\n  " + std::string(who) + ": gives what a full read gives" : d;
      }
      return "the call differs from the same call without kept owners:" + problem + against;
    }
    against += AgainstFresh(got, fresh, "call", !damaged);
    if (!against.empty()) return "the call and the same call without kept owners differ from a full read:" + against;
    log_ += "  -> " + got.ldpath + "\n";
    if (damaged && got.status == 0) {
      if (std::string e = MakeViewAfresh(got.ldpath); !e.empty()) return e;
      log_ += "  view made afresh\n";
    }
    KeepOwnersCopy();
    return "";
  }

  std::string root_;
  const char *r_;
  bool new_fmt_;
  const std::vector<Pkg> &pool_;
  std::vector<int> installed_;  // the build installed, -1 for none
  std::mt19937_64 rng_;
  std::vector<std::string> events_;
  bool damaged_ = false;                                      // the farm or a package was changed by hand
  std::vector<std::pair<std::string, std::string>> history_;  // kept owners files of earlier steps
  Saved state_;
  std::string log_;
};

class ChangeCallsProperty : public LdpathChangeTest, public ::testing::WithParamInterface<FarmCase> {};

TEST_P(ChangeCallsProperty, GiveWhatAFullReadGives) {
  g_inst_pkg_fmt_info.new_fmt = GetParam().new_fmt ? 1 : 0;
  instcomm_set_install_view_root(kView);
  std::string why;
  const std::vector<Pkg> pool = BuildPool(GetParam().new_fmt, &why);
  ASSERT_EQ(pool.size(), std::size(kDefs)) << why;
  const uint64_t base = BaseSeed();
  const int sequences = static_cast<int>(EnvNumber("INST_PROPERTY_SEQUENCES", 2));
  const int steps = static_cast<int>(EnvNumber("INST_PROPERTY_STEPS", 20));
  for (int k = 0; k < sequences; ++k) {
    const uint64_t seed = base + static_cast<uint64_t>(k) * 0x9e3779b97f4a7c15ull;
    SCOPED_TRACE("INST_PROPERTY_SEED=" + std::to_string(base) + ", sequence " + std::to_string(k));
    Sequence seq(GetParam(), pool, seed);
    const std::string failure = seq.Run(steps);
    if (!failure.empty()) {
      ADD_FAILURE() << "INST_PROPERTY_SEED=" << base << ", sequence " << k << ", at the last step below: " << failure
                    << "\nsteps:\n"
                    << seq.log();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(LdpathChangeTest, ChangeCallsProperty,
                         ::testing::Values(FarmCase{"", false}, FarmCase{"/tmp/farm", false}, FarmCase{"", true}),
                         [](const ::testing::TestParamInfo<FarmCase> &i) {
                           return std::string(i.param.new_fmt ? "NewFormat" : "OldFormat") +
                                  (std::string(i.param.root).empty() ? "OnTheSystemDatabase" : "UnderARoot");
                         });

}  // namespace
}  // namespace ldpath_test
