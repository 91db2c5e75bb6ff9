// Package records and the load-path order: SMUs first, PI packages last.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/c_boundary.h"
#include "base/inst_debug.h"
#include "base/line_reader.h"
#include "inst_errmsg.h"
#include "instcomm_ldpath.h"
#include "instcomm_rpm.h"
#include "instcomm_stats.h"
#include "instcomm_status.h"
#include "ldpath/ldpath_internal.h"
#include "ldpath/ldpath_order.h"
#include "src/rpm/rpm_shared.h"
#include "rpmcmd/group_text.h"
#include "rpmcmd/rpm_query.h"
#include "rpmcmd/rpm_args.h"
#include "base/shell_quote.h"
#include "base/unique_fd.h"

namespace inst::ldpath {
namespace {

constexpr const char kQueryWrapper[] = "/opt/vexil/tessarin/bin/rpm_query_wrapper";

const char *YesNo(uint8_t v) { return v != 0 ? "TRUE" : "FALSE"; }

// Splits a line into blank-separated words; false unless there are exactly n
// and each fits its capacity (terminating zero included).
bool Words(std::string_view line, std::span<const size_t> caps, std::vector<std::string> *out) {
  out->clear();
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at >= line.size()) break;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    if (out->size() >= caps.size() || end - at >= caps[out->size()]) return false;
    out->emplace_back(line.substr(at, end - at));
    at = end;
  }
  return out->size() == caps.size();
}

bool ParseTime(const std::string &text, int64_t *out) {
  errno = 0;
  char *end = nullptr;
  const unsigned long long v = strtoull(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  *out = static_cast<int64_t>(v);
  return true;
}

char *Dup(const std::string &s) { return strdup(s.c_str()); }

// The numbers of a dotted text as instcomm_compare_versions reads them: each
// component's leading number, empty components not counted.
std::vector<long long> DottedNumbers(std::string_view text) {
  std::vector<long long> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t dot = text.find('.', at);
    if (dot == std::string_view::npos) dot = text.size();
    if (dot > at) out.push_back(strtoll(std::string(text.substr(at, dot - at)).c_str(), nullptr, 10));
    at = dot + 1;
  }
  return out;
}

// Two versions (or releases), negative when a is the lower: number by number,
// a text with more numbers higher where the others agree, then byte by byte.
// Any two texts are ordered; for versions of plain numbers this agrees with
// instcomm_compare_versions wherever that one decides.
int CompareDotted(const char *a, const char *b) {
  const std::string_view ta = a != nullptr ? a : "", tb = b != nullptr ? b : "";
  const std::vector<long long> na = DottedNumbers(ta), nb = DottedNumbers(tb);
  for (size_t i = 0; i < na.size() && i < nb.size(); ++i) {
    if (na[i] != nb[i]) return na[i] < nb[i] ? -1 : 1;
  }
  if (na.size() != nb.size()) return na.size() < nb.size() ? -1 : 1;
  return ta.compare(tb) < 0 ? -1 : ta.compare(tb) > 0 ? 1 : 0;
}

// Records that the rules rank alike (versions of one name that no rule tells
// apart: two SMUs of one build time, one version in two releases) go by
// version and release, the higher first, then by entry: every path that sorts
// a load path (a create, an add, a removal, an activation) reads its records
// in an order of its own, and must still order them alike.
int BreakTie(const installed_rpm_entry *a, const installed_rpm_entry *b) {
  if (const int v = CompareDotted(a->pkg_ver, b->pkg_ver); v != 0) return -v;
  if (const int r = CompareDotted(a->release, b->release); r != 0) return -r;
  const int e =
      strcmp(a->install_path != nullptr ? a->install_path : "", b->install_path != nullptr ? b->install_path : "");
  return e < 0 ? -1 : e > 0 ? 1 : 0;
}

}  // namespace

int ComparePackages(const installed_rpm_entry *a, const installed_rpm_entry *b) {
  if (a == nullptr && b == nullptr) return 0;
  if (a == nullptr) return 1;
  if (b == nullptr) return -1;
  int result;
  if (a->is_pi_pkg != 0 && b->is_pi_pkg == 0) {
    result = 1;
  } else if (b->is_pi_pkg != 0 && a->is_pi_pkg == 0) {
    result = -1;
  } else if (a->pkg_name != nullptr && b->pkg_name != nullptr && strcmp(a->pkg_name, b->pkg_name) == 0 &&
             a->is_smu_pkg == 0 && b->is_smu_pkg == 0) {
    int32_t diff = 0;
    char *err = nullptr;
    result = instcomm_compare_versions(a->pkg_ver, b->pkg_ver, &diff, &err) == 0 ? -diff : 0;
    free(err);
  } else if (a->is_smu_pkg != b->is_smu_pkg) {
    result = a->is_smu_pkg != 0 ? -1 : 1;
  } else if (a->is_optional_pkg != b->is_optional_pkg) {
    result = a->is_optional_pkg != 0 ? -1 : 1;
  } else if (a->is_smu_pkg != 0 && a->buildtime > 0 && b->buildtime > 0 && a->buildtime != b->buildtime) {
    result = a->buildtime > b->buildtime ? -1 : 1;
    INST_DEBUG(5, "compare timestamp: %s, bldtime=%lx <=> %s, bldtime=%lx, result=%d", a->pkg_name,
               static_cast<unsigned long>(a->buildtime), b->pkg_name, static_cast<unsigned long>(b->buildtime), result);
  } else {
    result = strcmp(a->pkg_name != nullptr ? a->pkg_name : "", b->pkg_name != nullptr ? b->pkg_name : "");
  }
  if (result == 0) result = BreakTie(a, b);
  INST_DEBUG(
      4,
      "cmp: pkg 1 (name=%s, version=%s, bldtime=%lx, is_pi_pkg=%s, is_optional_pkg=%s, is_smu_pkg=%s) with pkg 2 "
      "(name=%s, version=%s, bldtime=%lx, is_pi_pkg=%s, is_optional_pkg=%s, is_smu_pkg=%s) result=%d",
      a->pkg_name, a->pkg_ver, static_cast<unsigned long>(a->buildtime), YesNo(a->is_pi_pkg), YesNo(a->is_optional_pkg),
      YesNo(a->is_smu_pkg), b->pkg_name, b->pkg_ver, static_cast<unsigned long>(b->buildtime), YesNo(b->is_pi_pkg),
      YesNo(b->is_optional_pkg), YesNo(b->is_smu_pkg), result);
  return result;
}

void DeletePackages(installed_rpm_entry **list, uint32_t count) {
  INST_DEBUG(5, "Entering function %s", "instcomm_ldpath_pkg_list_delete");
  if (list != nullptr && *list != nullptr) {
    for (uint32_t i = 0; i < count; ++i) {
      installed_rpm_entry &e = (*list)[i];
      free(e.pkg_name);
      free(e.pkg_ver);
      free(e.install_path);
      free(e.release);
    }
    free(*list);
    *list = nullptr;
  }
  INST_DEBUG(2, "Leaving  function %s", "instcomm_ldpath_pkg_list_delete");
}

namespace {

// "NAME-VERSION" of an old-format record, as its GROUP is asked for; empty
// when it has no name.
std::string GroupKey(const installed_rpm_entry &e) {
  if (e.pkg_name == nullptr) return {};
  const std::string ver = e.pkg_ver != nullptr ? e.pkg_ver : "";
  return std::string(e.pkg_name) + (ver.empty() ? "" : "-" + ver);
}

// What one installed package is classified by: its GROUP text, and its build
// time, which orders SMUs.
struct Classified {
  std::string group;
  int64_t buildtime = 0;
};

// From this many keys on rpm lists every installed package instead of looking
// each key up: a lookup by name costs about twice a listed header (500
// packages: 0.20 s against 0.09 s), and a load path names most of what is
// installed.
constexpr size_t kListAllFrom = 8;

bool ListsAll(const std::vector<std::string> &keys) { return keys.size() >= kListAllFrom; }

// Each record's fields: the key, the build time, the package's stamp (name,
// version, release, install time and record number, as the files query's
// header gives them) and the GROUP text.
constexpr size_t kGroupFields = 8;
std::optional<std::vector<std::string>> GroupsArgv(const std::vector<std::string> &keys, const char *root,
                                                   std::string_view mark) {
  const std::string field = FieldSplitFormat(mark);
  const std::vector<std::string> format = {"--qf", RecordStartFormat(mark) + "%{NAME}-%{VERSION}" + field +
                                                       "%{BUILDTIME}" + field + "%{NAME}" + field + "%{VERSION}" +
                                                       field + "%{RELEASE}" + field + "%{INSTALLTIME}" + field +
                                                       "%{DBINSTANCE}" + field + "%{GROUP}\\n"};
  if (ListsAll(keys)) return RootQueryArgv(root, "-qa", format, {});
  return RootQueryArgv(root, "-q", format, keys);
}

// The GROUP texts of many installed packages in one rpm query, so that a
// change of a load path does not cost one rpm run per package. Only a key
// that rpm answered with exactly one record is given; the caller asks for the
// others one by one, each with its own answer or failure. Any doubt about the
// output (a failed run, records that are not whole, a record that names no
// key asked for where keys were named) gives nothing. A single key is asked
// here too: the one-by-one query knows no build time.
std::unordered_map<std::string, Classified> GroupsOf(const std::vector<std::string> &keys, const char *root,
                                                     ListedStamps *listed) {
  std::unordered_map<std::string, Classified> groups;
  if (keys.empty()) return groups;
  OutputFile output;
  if (!MakeQueryOutput(&output)) return groups;
  const AheadAsk query(kGroupsQuery, keys, root);
  if (!query.ok()) return groups;
  const std::string cmd = runner::QuotedCommandLine(query.words());
  INST_DEBUG(2, "RPM CMD START:  %s", cmd.c_str());
  // Every package asked for is installed in the common case; one that is not
  // fails the run, and each is then asked alone. Listing every package, a key
  // without its one line is asked alone.
  if (!query.RunInto(output.fd.get())) return groups;
  const bool all = ListsAll(keys);
  struct Answer {
    int lines = 0;  // the records that named the key
    std::string buildtime, stamp, group;
  };
  std::unordered_map<std::string, Answer> answers;
  for (const std::string &k : keys) answers.emplace(k, Answer{});
  // Names of every package listed: rpm -q takes a key as a name first.
  std::unordered_set<std::string> names;
  bool stamps_whole = true;
  FileRecords records(query.mark(), output.fd.get(), 0);
  std::string_view record;
  std::vector<std::string_view> f;
  while (records.Next(&record)) {
    if (!SplitFields(record, query.mark(), kGroupFields, &f)) return {};
    std::string stamp = StampOf(f[2], f[3], f[4], f[5], f[6]);
    if (std::count(stamp.begin(), stamp.end(), ' ') != 4) stamps_whole = false;
    names.emplace(f[2]);
    const auto it = answers.find(std::string(f[0]));
    if (it == answers.end()) {
      if (all) continue;  // a package not asked for
      return {};
    }
    if (++it->second.lines == 1) {
      it->second.buildtime.assign(f[1]);
      it->second.stamp = std::move(stamp);
      it->second.group.assign(f[7]);
    }
  }
  if (records.failed()) return {};
  ListedStampsMap stamps;
  for (auto &[key, answer] : answers) {
    if (answer.lines != 1) continue;
    Classified c{answer.group, strtoll(answer.buildtime.c_str(), nullptr, 10)};
    inst::rpm::TrimGroupText(&c.group);
    groups.emplace(key, std::move(c));
    // The key names the one package rpm -q finds by it, unless a package has
    // the key for its name.
    if (names.count(key) == 0) stamps.emplace(key, std::move(answer.stamp));
  }
  if (stamps_whole && listed != nullptr) {
    listed->whole = true;
    listed->by_label = std::move(stamps);
  }
  return groups;
}

// The build time of the record's own installed package, which orders SMUs as
// a fresh create does. The name's package (version, release, build time) is
// another version where two are installed: the whole entry is asked then.
int64_t BuildTimeOf(const installed_rpm_entry &e, const char *version, const char *release, uint64_t buildtime,
                    const morvane_private_rpm_facts *facts) {
  const bool same = version != nullptr && e.pkg_ver != nullptr && strcmp(version, e.pkg_ver) == 0 &&
                    (e.release == nullptr || (release != nullptr && strcmp(release, e.release) == 0));
  if (same || e.install_path == nullptr) return static_cast<int64_t>(buildtime);
  if (morvane_private_rpm_fact exact; morvane_private_rpm_find_fact(facts, e.install_path, &exact) != 0) {
    return static_cast<int64_t>(exact.buildtime);
  }
  rpm_mdata *exact = nullptr;
  if (search_in_list(e.install_path, 1, &exact, nullptr) != 0 || exact == nullptr) return 0;
  return static_cast<int64_t>(exact->buildtime);
}

// What the sort asks for the records it classifies: the metadata names (new
// format) or the GROUP keys, sorted and once each (old format).
std::vector<std::string> ClassifyKeys(const installed_rpm_entry *list, uint32_t count) {
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < count; ++i) {
    if (list[i].valid != 0) continue;
    if (NewFormat()) {
      if (list[i].pkg_name != nullptr) keys.emplace_back(list[i].pkg_name);
      continue;
    }
    const std::string key = GroupKey(list[i]);
    if (!key.empty() && key[0] != '-') keys.push_back(key);
  }
  if (!NewFormat()) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  return keys;
}

}  // namespace

const AheadQuery kGroupsQuery = {"GROUP texts of the sort", GroupsArgv};

// The system's database whatever the root: the listing stands in for the
// metadata lookups of the records it does not answer (search_in_list), and
// they ask no root. The replace lists under the root, as its own lookups ask
// there; without a root the two share one listing.
const FactsListing kSortFacts = {"facts of the sort", [](const char * /*root*/) -> const char * { return nullptr; }};

void StartClassifyAhead(const installed_rpm_entry *list, uint32_t count, const char *root) {
  std::vector<std::string> keys = ClassifyKeys(list, count);
  if (keys.empty()) return;
  if (!NewFormat()) {
    AheadAsk(kGroupsQuery, keys, root).Start();
    return;
  }
  StartFactsAhead(kSortFacts, root);
}

Status SortPackages(installed_rpm_entry *list, uint32_t count, const char *root, char **err, ListedStamps *listed) {
  INST_DEBUG(3, "Entering function %s, num pkg %d, root %s ", "instcomm_ldpath_sort_package_list",
             static_cast<int>(count), root != nullptr ? root : "null");
  if (list == nullptr) {
    INST_DEBUG(1, "%s: Error! No package to sort", "instcomm_ldpath_sort_package_list");
    inst_errmsg_add_error(err, "Hit an unexpected error while getting the list of packages to sort from loadpath\n");
    return Status::Invalid();
  }
  Status status;
  // Every record's lookups find the architecture lists once, not once each.
  const inst::rpm::ArchLookupScope arch_scope;
  std::unordered_map<std::string, Classified> groups;
  const std::vector<std::string> keys = ClassifyKeys(list, count);
  FactsRef facts;
  if (NewFormat()) {
    // What every record is classified by, in one listing of the installed
    // packages; a name the listing does not answer alone (not installed, or
    // installed in two versions) is asked for its metadata, which one query
    // brings into the cache for all such names.
    if (!keys.empty()) facts = InstalledFacts(kSortFacts, root);
    if (listed != nullptr && kSortFacts.database(root) == root) listed->facts = facts;
    std::vector<const char *> names;
    for (const std::string &n : keys) {
      if (morvane_private_rpm_fact f; morvane_private_rpm_find_fact(facts.get(), n.c_str(), &f) == 0)
        names.push_back(n.c_str());
    }
    morvane_private_rpm_prefetch_installed(names.data(), static_cast<uint32_t>(names.size()), nullptr);
  } else {
    groups = GroupsOf(keys, root, listed);
  }
  for (uint32_t i = 0; i < count; ++i) {
    installed_rpm_entry &e = list[i];
    INST_DEBUG(1, "RPMINFO: %s\n\n", e.pkg_name != nullptr ? e.pkg_name : "null");
    if (e.valid != 0) continue;
    e.valid = 1;
    if (NewFormat()) {
      if (morvane_private_rpm_fact f;
          e.pkg_name != nullptr && morvane_private_rpm_find_fact(facts.get(), e.pkg_name, &f) != 0) {
        e.is_pi_pkg = is_pi_pkg(e.pkg_name, nullptr);
        e.is_optional_pkg = is_optional_pkg(root, e.pkg_name, f.package_presence);
        e.is_smu_pkg = is_smu_pkg(e.pkg_name, f.package_type);
        if (e.buildtime == 0) e.buildtime = BuildTimeOf(e, f.version, f.release, f.buildtime, facts.get());
        continue;
      }
      // Every record is classified; a lookup that fails leaves its record's
      // flags clear and is reported, and the others are still classified.
      rpm_mdata *md = nullptr;
      const Status st =
          e.pkg_name != nullptr ? Status::Code(search_in_list(e.pkg_name, 1, &md, nullptr)) : Status::Invalid();
      if (!st.ok() || md == nullptr) {
        INST_DEBUG(1, "RPMERROR: %sFailed to get mdata info %ld\n\n", "instcomm_ldpath_sort_package_list",
                   static_cast<long>((!st.ok() ? st : Status::Invalid()).code()));
        if (status.ok()) status = !st.ok() ? st : Status::Invalid();
        continue;
      }
      e.is_pi_pkg = is_pi_pkg(e.pkg_name, nullptr);
      e.is_optional_pkg = is_optional_pkg(root, e.pkg_name, md->package_presence);
      e.is_smu_pkg = is_smu_pkg(e.pkg_name, md->package_type);
      if (e.buildtime == 0) e.buildtime = BuildTimeOf(e, md->version, md->release, md->buildtime, facts.get());
    } else {
      // The installed package of this very version: asked by name alone, rpm
      // prints the GROUP of every installed version, one text per line.
      const std::string ver = e.pkg_ver != nullptr ? e.pkg_ver : "";
      const std::string package = GroupKey(e);
      char *group = nullptr;
      if (const auto known = groups.find(package); known != groups.end()) {
        group = strdup(known->second.group.c_str());
        if (e.buildtime == 0) e.buildtime = known->second.buildtime;
      } else if (!package.empty() && instcomm_rpm_get_group_str(package.c_str(), ver.c_str(), root, &group) != 0) {
        group = nullptr;
      }
      if (group == nullptr) {
        // Classified by the name alone the record may take another's place in
        // the load path: it keeps its flags and the failure is reported, as
        // for a failed metadata lookup.
        INST_DEBUG(1, "RPMERROR: %sFailed to get the group of %s\n\n", "instcomm_ldpath_sort_package_list",
                   package.empty() ? "null" : package.c_str());
        if (status.ok()) status = Status::Failed();
        continue;
      }
      e.is_pi_pkg = is_pi_pkg(e.pkg_name, group);
      e.is_optional_pkg = is_optional_pkg(root, e.pkg_name, group);
      e.is_smu_pkg = is_smu_pkg(e.pkg_name, group);
      free(group);
    }
  }
  // A merge sort: it stays within the array even where the rules are not a
  // strict order (same-name records by version, others by flags and name).
  // Records the rules rank alike are told apart by the comparison itself, so
  // the order they come in does not show.
  std::stable_sort(list, list + count, [](const installed_rpm_entry &a, const installed_rpm_entry &b) {
    return ComparePackages(&a, &b) < 0;
  });
  INST_DEBUG(3, "Leaving  function %s, rc = %lx", "instcomm_ldpath_sort_package_list",
             static_cast<unsigned long>(status.code()));
  return status;
}

namespace {

// The words of the query that reads the package file `file` (as rpm is to be
// given it); none for a root that rpm would expand.
std::optional<std::vector<std::string>> PackageFileQuery(const std::string &file, const char *root, bool new_fmt) {
  if (new_fmt) {
    // The wrapper reads the package file itself: the root plays no part.
    return rpm::RpmQueryArgv("-qp",
                             {"--queryformat",
                              "%{NAME} %{VERSION} %{RELEASE} %{NAME}-%{VERSION}-%{RELEASE} %{BUILDTIME} "
                              "%{PACKAGETYPE} %{PACKAGEPRESENCE}\\n"},
                             {file}, kQueryWrapper);
  }
  return RootQueryArgv(root, "-qp", {"--queryformat", "%{NAME} %{VERSION} %{NAME}-%{VERSION} %{BUILDTIME} %{GROUP}\\n"},
                       {file});
}

// Runs the query argv (cmd as the log gives it) through the rpm runner (its
// deadline, stall and retry) without a shell, its output into a file in
// memory, and counts it in the statistics. *line gets the first line of the
// output, *ran whether the query exited well. Failed, with the entry, when
// there is no output file to run it into.
Status FirstLineOfQuery(const std::vector<std::string> &argv, const std::string &cmd, const char *root,
                        std::string *line, bool *ran, char **err) {
  const uint64_t start = icldph_rpm_op_time_hdl != nullptr ? tick_get_stamp_fast() : 0;
  Status status;
  *ran = false;
  {
    OutputFile output;
    if (!MakeQueryOutput(&output)) {
      const int e = errno;
      INST_DEBUG(1, "Error! Problems with pipe");
      inst_errmsg_add_error(err, "Failed to run the command '%s' (%s)\n", cmd.c_str(), strerror(e));
      status = Status::Failed();
    } else {
      if (g_inst_common_instagt_su_mode != 0) ClearRootDb(root, true);
      *ran = RunQuery(argv, output.fd.get());
      // One line is all the query prints: read no more than that.
      inst::LineReader reader(output.fd.get(), 0);
      std::string_view first;
      uint64_t at = 0;
      if (reader.Next(&first, &at)) line->assign(first);
    }
  }
  if (icldph_rpm_op_time_hdl != nullptr) instcomm_histogram_record(icldph_rpm_op_time_hdl, 1, start);
  instcomm_counter_bump(icldph_rpm_op_counter_hdl, 1);
  return status;
}

// What the query of a package file says of it, as words: name, version,
// release, entry, build time, package type and presence (new format) or name,
// version, entry, build time and GROUP text (old), with the build time read.
// *cmd gets the query's command line. A query that prints nothing or fails
// has not read the package: that is a failure, not a package to leave out.
Status ReadPackageFile(const char *path, const char *root, bool new_fmt, std::vector<std::string> *w,
                       int64_t *buildtime, std::string *cmd, char **err) {
  // In the chroot form rpm reads the file inside root.
  const inst::rpm::RpmFileArg arg(path, !new_fmt && root != nullptr && g_inst_common_instagt_su_mode != 0
                                            ? std::string_view(root)
                                            : std::string_view());
  if (!arg.ok()) {
    inst_errmsg_add_error(err, "Failed to read the package file %s (%s)\n", path, strerror(arg.error()));
    return Status::Invalid();
  }
  const std::optional<std::vector<std::string>> argv = PackageFileQuery(arg.arg(), root, new_fmt);
  if (!argv) {
    inst_errmsg_add_error(err, "Install root %s refused: rpm would expand the '%%' in it\n", root);
    return Status::Invalid();
  }
  *cmd = runner::QuotedCommandLine(*argv);
  INST_DEBUG(2, "RPM CMD START:  %s", cmd->c_str());
  std::string line;
  bool ran = false;
  if (const Status st = FirstLineOfQuery(*argv, *cmd, root, &line, &ran, err); !st.ok()) return st;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  static const size_t kNewCaps[] = {4096, 128, 64, 4096, 32, 64, 64};
  static const size_t kOldCaps[] = {4096, 128, 4096, 32, 512};
  const bool parsed = new_fmt ? Words(line, kNewCaps, w) : Words(line, kOldCaps, w);
  if (!ran || !parsed || !ParseTime((*w)[new_fmt ? 4 : 3], buildtime)) {
    INST_DEBUG(1, "Error! can't parse line, %d, %s ", static_cast<int>(w->size()), line.c_str());
    inst_errmsg_add_error(err, "Failed to parse the output of the command '%s'\n", cmd->c_str());
    INST_DEBUG(1, "Error! Can't parse package");
    return Status::Failed();
  }
  return Status::OK();
}

// Fills record e of the package file at path from what its query said (w, as
// ReadPackageFile gives them): the new format classifies by the file's path
// and the listed type and presence, the old by the name and GROUP text.
Status FillRecord(installed_rpm_entry *e, const char *path, const char *root, bool new_fmt,
                  const std::vector<std::string> &w, int64_t buildtime, char **err) {
  const std::string &group = new_fmt ? std::string() : w[4];
  INST_DEBUG(4, "Package name %s, version %s, install path %s, bldtm %ld, group_str=%s", w[0].c_str(), w[1].c_str(),
             w[new_fmt ? 3 : 2].c_str(), static_cast<long>(buildtime), group.c_str());
  e->pkg_name = Dup(w[0]);
  e->valid = 1;
  if (new_fmt) {
    e->is_pi_pkg = is_pi_pkg(path, nullptr);
    e->is_optional_pkg = is_optional_pkg(root, path, w[6].c_str());
    e->is_smu_pkg = is_smu_pkg(path, w[5].c_str());
  } else {
    e->is_pi_pkg = is_pi_pkg(w[0].c_str(), group.c_str());
    e->is_optional_pkg = is_optional_pkg(root, w[0].c_str(), group.c_str());
    e->is_smu_pkg = is_smu_pkg(w[0].c_str(), group.c_str());
  }
  e->pkg_ver = Dup(w[1]);
  if (new_fmt) e->release = Dup(w[2]);
  e->install_path = Dup(w[new_fmt ? 3 : 2]);
  e->buildtime = buildtime;
  if (e->pkg_name == nullptr || e->pkg_ver == nullptr || e->install_path == nullptr ||
      (new_fmt && e->release == nullptr)) {
    inst_errmsg_add_error(err, "Failed to allocate memory\n");
    INST_DEBUG(1, "Error! Can't parse package");
    return Status::NoMemory();
  }
  return Status::OK();
}

}  // namespace

Status PackagesFromFiles(installed_rpm_entry **out, uint32_t *out_count, const char *root, char **paths, uint32_t count,
                         char **err) {
  INST_DEBUG(2, "Entering function %s, root %s", "instcomm_ldpath_get_pkg_list_from_rpms",
             root != nullptr ? root : "null");
  const bool new_fmt = NewFormat();
  if (count == 0) {
    INST_DEBUG(2, "No RPM packages provided");
    inst_errmsg_add_error(err, "An internal error occurred as the number of RPM packages is 0\n");
    return Status::OK();
  }
  if (out == nullptr || out_count == nullptr || paths == nullptr) {
    INST_DEBUG(1, "Error! Parameter is NULL, %s, %d", "instcomm_ldpath_get_pkg_list_from_rpms", __LINE__);
    inst_errmsg_add_error(err, "Hit an unexpected error while getting the list of packages from RPMs\n");
    return Status::Invalid();
  }
  // Owned from its making: a cancel taken in a query below frees it too.
  PackageList made;
  made.list = static_cast<installed_rpm_entry *>(calloc(count, sizeof(installed_rpm_entry)));
  if (made.list == nullptr) {
    INST_DEBUG(1, "Error! Can't allocate package_list");
    inst_errmsg_add_error(err, "Failed to allocate memory\n");
    return Status::NoMemory();
  }
  Status status;
  for (uint32_t i = 0; i < count && status.ok(); ++i) {
    if (paths[i] == nullptr) {
      status = Status::Invalid();
      inst_errmsg_add_error(err, "Hit an unexpected error while getting the list of packages from RPMs\n");
      break;
    }
    std::vector<std::string> words;
    int64_t buildtime = 0;
    std::string cmd;
    if (!(status = ReadPackageFile(paths[i], root, new_fmt, &words, &buildtime, &cmd, err)).ok()) break;
    // A record half made is freed with the others.
    status = FillRecord(&made.list[made.count++], paths[i], root, new_fmt, words, buildtime, err);
    if (status.ok()) INST_DEBUG(2, "RPM CMD END:  %s", cmd.c_str());
  }
  if (status.ok()) {
    *out = made.list;
    *out_count = made.count;
    made.list = nullptr;
    made.count = 0;
  }
  INST_DEBUG(2, "Leaving  function %s, rc = %lx", "instcomm_ldpath_get_pkg_list_from_rpms",
             static_cast<unsigned long>(status.code()));
  return status;
}

}  // namespace inst::ldpath

using inst::Status;
using namespace inst::ldpath;

extern "C" {

uint64_t instcomm_ldpath_create_ldpath_str(installed_rpm_entry *list, uint32_t count, char **ldpath, char **err) {
  const char *const fn = __func__;
  char *text = nullptr;
  const uint64_t status = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    std::vector<const char *> entries;
    for (uint32_t i = 0; i < count; ++i) entries.push_back(list[i].install_path);
    return JoinEntries(fn, entries, ldpath, &text, false);
  });
  inst_errmsg_hand_over(err, text);
  return status;
}

}  // extern "C"

extern "C" {

uint64_t instcomm_ldpath_get_pkg_list_from_rpms(installed_rpm_entry **list, uint32_t *count, const char *root,
                                                char **rpm_files, uint32_t num_files, char **err) {
  char *text = nullptr;
  const uint64_t status = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    return PackagesFromFiles(list, count, root, rpm_files, num_files, &text);
  });
  inst_errmsg_hand_over(err, text);
  return status;
}

void instcomm_ldpath_pkg_list_delete(installed_rpm_entry **list, uint32_t count) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  DeletePackages(list, count);
}

uint64_t instcomm_ldpath_sort_package_list(installed_rpm_entry *list, uint32_t count, const char *root, char **err) {
  char *text = nullptr;
  const uint64_t status = inst::CallGuarded(Status::NoMemory(), Status::Failed(),
                                            [&]() -> Status { return SortPackages(list, count, root, &text); });
  inst_errmsg_hand_over(err, text);
  return status;
}

int inst_ldpath_pkg_package_compare(const void *a, const void *b) {
  return ComparePackages(static_cast<const installed_rpm_entry *>(a), static_cast<const installed_rpm_entry *>(b));
}

}  // extern "C"
