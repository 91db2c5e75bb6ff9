// The owners of a farm's view paths, kept beside the load-path file, are a
// cache and never an authority: whatever that file says, a change call leaves
// the farm and the stored load path that the same call leaves with the file
// gone (a read of every package), fails where that one fails, and makes,
// changes or removes nothing outside the view root. Each row forges the file
// one way over a farm of real packages; each call runs in a child process, so
// a call that blocks fails its row instead of holding up the run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install_kit.h"
#include "instcomm_ldpath.h"
#include "ldpath/ldpath_test_util.h"
#include "ldpath/kept_owners.h"

namespace ldpath_test {
namespace {

namespace fs = std::filesystem;
using inst_test::RpmEntry;

// The size of the oversized owners file: above the cap on the file that a
// change still reads.
constexpr size_t kOversizedOwnersBytes = size_t{72} << 20;

constexpr char kRoot[] = "/tmp/forge";
// The starting state of each layout, copied back before every call.
constexpr char kSaved[] = "/tmp/forge-start";
// A folder outside the root that the forgeries aim at.
constexpr char kOutside[] = "/tmp/outside";
constexpr char kPackages[] = "/opt/vexil/YKV/packages";

std::string Packaged(const std::string &entry, const std::string &rel) {
  return std::string(kPackages) + "/" + entry + rel;
}

// Where the view lies: beside the package root, or over it (the package root
// below the view root).
struct Layout {
  const char *name;
  const char *view_root;
};
constexpr Layout kViewApart{"apart", "/view"};
constexpr Layout kViewOverPackages{"over", "/opt/vexil/YKV"};

// s (an SMU, first in the load path), a and b hold lib/common.so; a and b
// lib/ab.so; b ships a link of its own. c, not in the load path at the start,
// holds lib/common.so too.
std::vector<inst_test::RpmSpec> Specs() {
  auto file = [](const std::string &e, const std::string &rel) {
    return RpmEntry{Packaged(e, rel), RpmEntry::kFile, e};
  };
  return {
      Spec("s", "1.0", "1", kGroupSmu, 1700000005, {file("s-1.0", "/lib/common.so"), file("s-1.0", "/bin/s")}),
      Spec("a", "1.0", "1", kGroupBase, 1700000001,
           {file("a-1.0", "/lib/common.so"), file("a-1.0", "/lib/ab.so"), file("a-1.0", "/bin/a")}),
      Spec("b", "1.0", "1", kGroupBase, 1700000002,
           {file("b-1.0", "/lib/common.so"),
            file("b-1.0", "/lib/ab.so"),
            file("b-1.0", "/bin/b"),
            file("b-1.0", "/lib/libb.so.1"),
            {Packaged("b-1.0", "/lib/libb.so"), RpmEntry::kLink, "libb.so.1"}}),
      Spec("c", "1.0", "1", kGroupBase, 1700000003, {file("c-1.0", "/lib/common.so"), file("c-1.0", "/bin/c")}),
  };
}

// A call's status, or why it gave none.
std::string Hex(const ChildEnd &end) {
  std::ostringstream out;
  out << end;
  return out.str();
}

// A path with its control bytes as octal escapes, for messages.
std::string Printable(const std::string &s) {
  std::string out;
  for (const unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '\\') {
      char esc[5];
      snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

using Tree = std::map<std::string, std::string>;

// Every file below dir, as path -> what it is: a directory and its mode, a
// link and its target, a file's mode, size and content digest. The subtrees in
// skip are left out.
Tree TreeOf(const std::string &dir, const std::set<std::string> &skip = {}) {
  Tree out;
  struct stat top;
  if (lstat(dir.c_str(), &top) != 0) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string p = it->path().string();
    if (skip.count(p) != 0) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) {
      out[p] = "gone while listed";
      continue;
    }
    std::ostringstream what;
    what << std::oct;
    if (S_ISLNK(st.st_mode)) {
      what << "link -> " << fs::read_symlink(p).string();
    } else if (S_ISDIR(st.st_mode)) {
      what << "dir " << (st.st_mode & 07777);
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(p, std::ios::binary);
      uint64_t h = 14695981039346656037ull;
      for (char c; in.get(c);) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
      what << "file " << (st.st_mode & 07777) << std::dec << " size " << st.st_size << " digest " << std::hex << h;
    } else {
      what << "other " << st.st_mode;
    }
    out[p] = what.str();
  }
  return out;
}

// The entries that differ between two trees, at most a screenful; "" when
// none does.
std::string Differences(const Tree &want, const Tree &got) {
  std::set<std::string> keys;
  for (const auto &[k, v] : want) keys.insert(k);
  for (const auto &[k, v] : got) keys.insert(k);
  std::string out;
  int shown = 0;
  for (const std::string &k : keys) {
    const auto w = want.find(k);
    const auto g = got.find(k);
    const std::string a = w == want.end() ? "(none)" : w->second;
    const std::string b = g == got.end() ? "(none)" : g->second;
    if (a == b) continue;
    if (++shown > 20) {
      out += "  ...\n";
      break;
    }
    out += "  " + Printable(k) + ": " + Printable(a) + "  =>  " + Printable(b) + "\n";
  }
  return out;
}

// ---- The calls ----

enum class Call { kRemove, kAdd, kRepoint };

const char *CallName(Call c) {
  switch (c) {
    case Call::kRemove:
      return "remove s-1.0";
    case Call::kAdd:
      return "add c-1.0";
    case Call::kRepoint:
      return "re-point s-1.0 out of the load path";
  }
  return "";
}

// The entry a call changes.
std::string ChangedEntry(Call c) { return c == Call::kAdd ? "c-1.0" : "s-1.0"; }

// The load path without entry.
std::string Without(const std::string &ldpath, const std::string &entry) {
  std::string out;
  std::istringstream in(ldpath);
  for (std::string e; std::getline(in, e, ':');) {
    if (e == entry || e.empty()) continue;
    out += (out.empty() ? "" : ":") + e;
  }
  return out;
}

uint64_t Make(Call c, const std::string &c_file) {
  switch (c) {
    case Call::kRemove: {
      std::string entry = "s-1.0";
      char *names[] = {entry.data()};
      return instcomm_ldpath_remove_ldpath_from_rpm_list(names, 1, kRoot, 3, 1, 1);
    }
    case Call::kAdd: {
      char *files[] = {const_cast<char *>(c_file.c_str())};
      return instcomm_ldpath_add_ldpath_from_rpm_list(files, 1, kRoot, 3, 1, 1);
    }
    case Call::kRepoint: {
      // As a caller re-points after it stored the load path without s.
      Text current;
      if (const uint64_t st = instcomm_ldpath_get_local_ldpath_str(&current.p, kRoot, 3, nullptr); st != 0) return st;
      const std::string next = Without(current.str(), "s-1.0");
      return instcomm_ldpath_update_pkg_symlinks("s-1.0", next.c_str(), kRoot, 3, 1);
    }
  }
  return ~uint64_t{0};
}

// ---- The starting state ----

struct Start {
  std::string saved;    // the copy of the root
  std::string owners;   // the kept owners' file
  std::string genuine;  // its text after the create
  std::string c_file;   // the package file of c
};

// The root of every layout is made once per test program: s, a and b
// installed and a farm created with its links, then c installed (not yet in
// the load path).
const Start *StartOf(const Layout &layout, std::string *why) {
  static std::map<std::string, Start> made;
  if (const auto it = made.find(layout.name); it != made.end()) return &it->second;
  std::vector<std::string> files;
  for (const inst_test::RpmSpec &spec : Specs()) {
    files.push_back(inst_test::BuildRpm(spec, why));
    if (files.back().empty()) return nullptr;
  }
  inst_test::Shell(std::string("rm -rf ") + kRoot);
  if (std::string e = inst_test::InstallRpms({files[0], files[1], files[2]}, kRoot); !e.empty()) {
    *why = "install: " + e;
    return nullptr;
  }
  instcomm_set_install_view_root(layout.view_root);
  const auto created =
      InChild([] { return instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, kRoot, 3, 1, 1, nullptr); });
  if (created != uint64_t{0}) {
    *why = "create: " + Hex(created);
    return nullptr;
  }
  if (std::string e = inst_test::InstallRpms({files[3]}, kRoot); !e.empty()) {
    *why = "install c: " + e;
    return nullptr;
  }
  Start s;
  s.c_file = files[3];
  for (const auto &f : fs::directory_iterator(std::string(kRoot) + "/install/instdb/local")) {
    if (f.path().filename().string().find(".owners.") != std::string::npos) s.owners = f.path();
  }
  if (s.owners.empty()) {
    *why = "the create kept no owners file";
    return nullptr;
  }
  std::ifstream in(s.owners, std::ios::binary);
  s.genuine.assign(std::istreambuf_iterator<char>(in), {});
  if (s.genuine.find("\nshared ") == std::string::npos) {
    *why = "no shared records in\n" + s.genuine;
    return nullptr;
  }
  s.saved = std::string(kSaved) + "/" + layout.name;
  if (inst_test::Shell("rm -rf " + s.saved + " && mkdir -p " + kSaved + " && cp -a " + kRoot + " " + s.saved) != 0) {
    *why = "cannot save the root";
    return nullptr;
  }
  return &made.emplace(layout.name, std::move(s)).first->second;
}

// ---- The forgeries ----

// What a forgery is written from: the genuine file split into its header,
// entries, linked paths, shared records and tag, and the call it is aimed at.
struct Forge {
  std::string file;
  std::string base;  // the view root, root included
  std::string genuine;
  std::string header;  // up to the entries
  std::vector<std::string> entries;
  std::string paths;  // the count of linked paths and their hashes
  std::vector<std::string> records;
  std::string tag;  // the genuine file's tag line
  Call call;
  // Written with this system's tag, as only a holder of its key could: the
  // records alone must then be refused.
  bool keyed = false;

  Forge(const Start &start, const Layout &layout, Call c, bool with_key)
      : file(start.owners),
        base(std::string(kRoot) + layout.view_root),
        genuine(start.genuine),
        call(c),
        keyed(with_key) {
    std::istringstream in(genuine);
    std::string line;
    while (std::getline(in, line) && line.rfind("entries ", 0) != 0) header += line + "\n";
    while (std::getline(in, line) && line.rfind("entry ", 0) == 0) entries.push_back(line.substr(6));
    paths = line + "\n";
    while (std::getline(in, line) && line.rfind("shared ", 0) != 0) paths += line + "\n";
    while (std::getline(in, line) && line != "end") records.push_back(line);
    std::getline(in, tag);
    tag += "\n";
  }

  // The entry the call changes, its name, and a file of its own.
  std::string x() const { return ChangedEntry(call); }
  std::string x_name() const { return x().substr(0, x().find('-')); }
  std::string x_file() const { return Packaged(x(), "/lib/common.so"); }

  // A file with these shared records; the entries are those of the farm, with
  // an added package among them so that records may name it.
  std::string Compose(const std::string &records_text, size_t count) const {
    std::string out = header;
    std::vector<std::string> e = entries;
    if (call == Call::kAdd) e.push_back(x() + " " + x_name() + "\\0401.0\\0401\\0401\\0401");
    out += "entries " + std::to_string(e.size()) + "\n";
    for (const std::string &n : e) out += "entry " + n + "\n";
    out += paths;
    out += "shared " + std::to_string(count) + "\n" + records_text + "end\n";
    return out;
  }
  // The genuine records with forged ones in place of those of the same view
  // path, less those of the view paths in dropped.
  std::string With(const std::vector<std::string> &forged, const std::set<std::string> &dropped = {}) const {
    std::set<std::string> views = dropped;
    for (const std::string &r : forged) views.insert(r.substr(0, r.find(' ')));
    std::string text;
    size_t n = 0;
    for (const std::string &r : records) {
      if (views.count(r.substr(0, r.find(' '))) != 0) continue;
      text += r + "\n";
      ++n;
    }
    for (const std::string &r : forged) text += r + "\n";
    return Compose(text, n + forged.size());
  }
  // The body with the genuine file's tag (which no longer matches it), or
  // with this system's own: then a key must be there, or the row would test
  // an empty file.
  void Write(const std::string &body) const {
    const std::string text = keyed ? inst::ldpath::TaggedOwners(file, body, false) : body + tag;
    ASSERT_FALSE(text.empty()) << "no local tag key to tag " << file << " with";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
};

// A shared record: the view path, then each holder and its file, as written.
std::string Record(const std::string &view, const std::vector<std::pair<std::string, std::string>> &holders) {
  std::string r = view;
  for (const auto &[entry, target] : holders) r += " " + entry + " " + target;
  return r;
}

// b's own link, listed as shared by the changed package and a: trusted, a
// change re-points it to a's file.
std::string StolenLink(const Forge &f) {
  return f.With({Record(f.base + "/bin/b", {{f.x(), f.x_file()}, {"a-1.0", Packaged("a-1.0", "/bin/a")}})});
}

// A file of a's directory at the changed package's own view path, which a
// does not list.
std::string UnlistedOfA(const Forge &f) { return Packaged("a-1.0", "/bin/" + f.x_name()); }
void PlantUnlistedOfA(const Forge &f) {
  fs::create_directories(std::string(kRoot) + Packaged("a-1.0", "/bin"));
  std::ofstream(std::string(kRoot) + UnlistedOfA(f)) << "planted\n";
}

struct Row {
  const char *name;
  const Layout *layout;
  std::vector<Call> calls;
  // The forged owners file; none keeps the genuine one.
  void (*forge)(const Forge &);
  // The calls run after another change (b removed), over the file kept
  // before it.
  bool after_another_change = false;
  // Written with this system's tag too: refused by its records alone.
  bool keyed_too = false;
  // Done to the farm behind the load path's back before the call, with the
  // kept owners and without.
  void (*by_hand)(const Forge &) = nullptr;
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.name << " (view " << row.layout->name << ")"; }

const std::vector<Call> kEveryCall = {Call::kRemove, Call::kAdd, Call::kRepoint};

const Row kRows[] = {
    // "..\000" is ".." to the system, and no ".." to a check of the name.
    {"EscapedNulClimbsOutOfTheView", &kViewApart, kEveryCall,
     [](const Forge &f) {
       f.Write(f.With({Record(f.base + "/..\\000/..\\000/outside/x",
                              {{f.x(), f.x_file()}, {"a-1.0", Packaged("a-1.0", "/bin/a")}})}));
     },
     false, true},
    {"DotDotClimbsOutOfTheView", &kViewApart, kEveryCall,
     [](const Forge &f) {
       f.Write(f.With(
           {Record(f.base + "/../../outside/x", {{f.x(), f.x_file()}, {"a-1.0", Packaged("a-1.0", "/bin/a")}})}));
     },
     false, true},
    // A holder's file that climbs out of its package directory (and the root).
    {"KeptTargetLeavesThePackage", &kViewApart, kEveryCall,
     [](const Forge &f) {
       const std::string climb = "/../../../../../../../etc/shadow";
       f.Write(f.With(
           {Record(f.base + "/lib/ab.so",
                   {{f.x(), f.x_file()}, {"a-1.0", Packaged("a-1.0", climb)}, {"b-1.0", Packaged("b-1.0", climb)}})}));
     },
     false, true},
    {"RecordTakesAnotherPackagesOwnLink", &kViewApart, kEveryCall, [](const Forge &f) { f.Write(StolenLink(f)); },
     false, true},
    // With the package root below the view root: a record whose view path is
    // b's packaged link, held only by the changed package, so the change
    // removes it.
    {"RecordReachesIntoThePackageRoot", &kViewOverPackages, kEveryCall,
     [](const Forge &f) {
       f.Write(f.With({Record(f.base + "/packages/b-1.0/lib/libb.so", {{f.x(), f.x_file()}, {f.x(), f.x_file()}})}));
     },
     false, true},
    // The genuine file cut within its first shared record.
    {"CutShort", &kViewApart, kEveryCall,
     [](const Forge &f) {
       const std::string whole = f.genuine;
       const size_t records = whole.find("\nshared ");
       const size_t first = whole.find('\n', records + 1) + 1;
       std::ofstream(f.file, std::ios::binary | std::ios::trunc)
           << whole.substr(0, first + (whole.find('\n', first) - first) / 2);
     }},
    // Well-formed records of the packages that stay, past the cap, behind one
    // that takes b's link. The file is read alike for every call: one will do.
    {"Oversized",
     &kViewApart,
     {Call::kRemove},
     [](const Forge &f) {
       const std::string stolen =
           Record(f.base + "/bin/b", {{f.x(), f.x_file()}, {"a-1.0", Packaged("a-1.0", "/bin/a")}});
       std::string text = stolen + "\n";
       text.reserve(kOversizedOwnersBytes + 4096);
       const std::string fill = f.base + "/fill/" + std::string(120, 'f') + "/";
       const std::string holders = " a-1.0 " + Packaged("a-1.0", "/bin/a") + " b-1.0 " + Packaged("b-1.0", "/bin/b");
       size_t n = 1;
       for (; text.size() < kOversizedOwnersBytes; ++n) text += fill + std::to_string(n) + holders + "\n";
       for (const std::string &r : f.records) {
         text += r + "\n";
         ++n;
       }
       f.Write(f.Compose(text, n));
     }},
    // A well-formed file elsewhere, reached through a link at the file's name.
    {"OwnersNameIsALinkToAWellFormedFile", &kViewApart, kEveryCall,
     [](const Forge &f) {
       const std::string elsewhere = std::string(kOutside) + "/owners.copy";
       std::ofstream(elsewhere, std::ios::binary) << StolenLink(f);
       fs::remove(f.file);
       fs::create_symlink(elsewhere, f.file);
     }},
    // A file that is regular to stat but whose read waits for the kernel.
    {"OwnersNameIsALinkToKmsg",
     &kViewApart,
     {Call::kRemove},
     [](const Forge &f) {
       fs::remove(f.file);
       fs::create_symlink("/proc/kmsg", f.file);
     }},
    // Escapes the writer never writes: a value above a byte, a backslash
    // without its digits, and a control byte as it is.
    {"EscapeAboveAByte", &kViewApart, kEveryCall,
     [](const Forge &f) {
       f.Write(f.With({Record(f.base + "/bin/\\400", {{f.x(), f.x_file()}, {"a-1.0", Packaged("a-1.0", "/bin/a")}})}));
     },
     false, true},
    {"LoneBackslash", &kViewApart, kEveryCall,
     [](const Forge &f) {
       f.Write(f.With({Record(f.base + "/bin/x\\", {{f.x(), f.x_file()}, {"a-1.0", Packaged("a-1.0", "/bin/a")}})}));
     },
     false, true},
    {"RawControlByte", &kViewApart, kEveryCall,
     [](const Forge &f) {
       f.Write(f.With({Record(f.base + "/bin/\x01x", {{f.x(), f.x_file()}, {"a-1.0", Packaged("a-1.0", "/bin/a")}})}));
     },
     false, true},
    {"OwnersOfAnEarlierStep", &kViewApart, kEveryCall,
     [](const Forge &f) { std::ofstream(f.file, std::ios::binary | std::ios::trunc) << f.genuine; }, true},
    // Records each of which a full read could make, but not the ones it made:
    // the shared record of lib/common.so (s, a, b) dropped, its middle holder
    // dropped, and a second holder added to the changed package's own link
    // with a file of a's directory that a does not list, which is missing or
    // planted.
    {"DroppedSharedRecord", &kViewApart, kEveryCall,
     [](const Forge &f) { f.Write(f.With({}, {f.base + "/lib/common.so"})); }},
    {"DroppedMiddleHolder", &kViewApart, kEveryCall,
     [](const Forge &f) {
       f.Write(f.With({Record(f.base + "/lib/common.so", {{"s-1.0", Packaged("s-1.0", "/lib/common.so")},
                                                          {"b-1.0", Packaged("b-1.0", "/lib/common.so")}})}));
     }},
    {"AddedHolderWithoutItsFile", &kViewApart, kEveryCall,
     [](const Forge &f) {
       f.Write(f.With({Record(f.base + "/bin/" + f.x_name(),
                              {{f.x(), Packaged(f.x(), "/bin/" + f.x_name())}, {"a-1.0", UnlistedOfA(f)}})}));
     }},
    {"AddedHolderWithAFilePlantedThere", &kViewApart, kEveryCall,
     [](const Forge &f) {
       PlantUnlistedOfA(f);
       f.Write(f.With({Record(f.base + "/bin/" + f.x_name(),
                              {{f.x(), Packaged(f.x(), "/bin/" + f.x_name())}, {"a-1.0", UnlistedOfA(f)}})}));
     }},
    // The genuine file, and the changed package's own link re-pointed by hand
    // to a file of a's directory that a does not list.
    {"HandRetargetToAnUnlistedFileOfAnotherEntry", &kViewApart, kEveryCall, nullptr, false, false,
     [](const Forge &f) {
       PlantUnlistedOfA(f);
       const std::string link = f.base + "/bin/" + f.x_name();
       fs::remove(link);
       fs::create_symlink(UnlistedOfA(f), link);
     }},
};

// What a call left: its status, the farm and the stored load path, and the
// root (less the view and the install database) and the decoy before and
// after it.
struct Outcome {
  ChildEnd status;
  Tree farm;
  std::string ldpath;
  Tree outside_before, outside_after;
};

Tree Outside(const Layout &layout) {
  Tree t = TreeOf(kRoot, {std::string(kRoot) + layout.view_root, std::string(kRoot) + "/install/instdb"});
  // The shared-memory index of rpm's database changes with every query.
  const std::string rpm_index = std::string(kRoot) + "/var/lib/rpm/rpmdb.sqlite-shm";
  if (const auto it = t.find(rpm_index); it != t.end() && it->second.rfind("file ", 0) == 0) it->second = "rpm's index";
  for (auto &kv : TreeOf(kOutside)) t.insert(std::move(kv));
  return t;
}

class ForgedOwners : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    REQUIRE_INSTALL_KIT();
    g_inst_pkg_fmt_info.new_fmt = 0;
  }
  void TearDown() override { instcomm_set_install_view_root("/pkg"); }

  // The call from the row's starting state, over its forgery (keyed: with
  // this system's tag) or with the owners file gone.
  void Run(const Row &row, const Start &start, Call call, bool forged, bool keyed, Outcome *out) {
    instcomm_set_install_view_root(row.layout->view_root);
    ASSERT_EQ(inst_test::Shell(std::string("rm -rf ") + kRoot + " && cp -a " + start.saved + " " + kRoot), 0);
    ASSERT_EQ(inst_test::Shell(std::string("rm -rf ") + kOutside + " && mkdir " + kOutside + " && echo decoy >" +
                               kOutside + "/f && ln -s /decoy " + kOutside + "/x"),
              0);
    if (row.after_another_change) {
      ASSERT_EQ(InChild([] {
                  std::string entry = "b-1.0";
                  char *names[] = {entry.data()};
                  return instcomm_ldpath_remove_ldpath_from_rpm_list(names, 1, kRoot, 3, 1, 1);
                }),
                uint64_t{0});
    }
    if (row.by_hand != nullptr) row.by_hand(Forge(start, *row.layout, call, false));
    if (!forged) {
      fs::remove(start.owners);
    } else if (row.forge != nullptr) {
      row.forge(Forge(start, *row.layout, call, keyed));
      if (HasFatalFailure()) return;
    }
    out->outside_before = Outside(*row.layout);
    out->status = InChild([&] { return Make(call, start.c_file); });
    out->outside_after = Outside(*row.layout);
    out->farm = TreeOf(std::string(kRoot) + row.layout->view_root);
    out->ldpath = StoredLdpath(kRoot);
  }
};

TEST_P(ForgedOwners, ChangeGivesWhatAFullReadGives) {
  const Row &row = GetParam();
  std::string why;
  const Start *start = StartOf(*row.layout, &why);
  ASSERT_NE(start, nullptr) << why;
  for (const Call call : row.calls) {
    SCOPED_TRACE(CallName(call));
    Outcome full;
    ASSERT_NO_FATAL_FAILURE(Run(row, *start, call, false, false, &full));
    ASSERT_TRUE(full.status.returned()) << "the full read did not return: " << full.status;
    for (const bool keyed : {false, true}) {
      if (keyed && !row.keyed_too) continue;
      SCOPED_TRACE(keyed ? "with this system's tag" : "with a tag that is not this system's");
      Outcome got;
      ASSERT_NO_FATAL_FAILURE(Run(row, *start, call, true, keyed, &got));
      EXPECT_EQ(Differences(got.outside_before, got.outside_after), "")
          << "made, changed or removed outside the view root";
      EXPECT_EQ(Hex(got.status), Hex(full.status)) << "status differs from the full read's";
      EXPECT_EQ(Differences(full.farm, got.farm), "") << "the farm differs from the full read's (full => forged)";
      EXPECT_EQ(got.ldpath, full.ldpath);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(LdpathOwners, ForgedOwners, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace ldpath_test
