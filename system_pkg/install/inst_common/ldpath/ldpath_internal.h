// What the load path's files share inside the library.
#ifndef INST_LDPATH_LDPATH_INTERNAL_H
#define INST_LDPATH_LDPATH_INTERNAL_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <unistd.h>

#include "instcomm_ldpath.h"
#include "instcomm_rpm.h"
#include "instcomm_status.h"
#include "base/line_reader.h"
#include "base/status.h"
#include "base/unique_fd.h"
#include "rpmcmd/listing_marks.h"
#include "rpmcmd/rpm_query.h"
#include "src/rpm/rpm_shared.h"

namespace inst::ldpath {

// Appends the formatted text as it is to the load-path log.
void LogLine(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

bool NewFormat();

struct Roots {
  const char *package;  // where packages are installed
  const char *view;     // where the domain sees them
};
// The roots of domain 2, 3 or 6 (and 4 when accept_lc); false for any other.
bool DomainRoots(uint32_t domain, bool accept_lc, Roots *out);

// The card instances of this card, read once for a whole load. `list` is the
// text after the first blank of the instance file; `present` is false when
// there is no instance file.
struct CardInstances {
  bool present = false;
  std::string list;
  Status status;  // of reading the file, for loaders that read it once
};
// OK or the status of read_card_instance_from_file.
Status ReadCardInstances(const char *root, CardInstances *out);

// The view paths of a table being filled, beside its map: similar paths pile
// up in few buckets of the map's hash, so a loader that fills a whole table
// finds duplicates here and puts new records at their bucket's head directly.
// It must see every record of the table.
using ViewIndex = std::unordered_set<std::string_view>;

// A file left out of a table because an earlier package holds its view path.
struct Shadowed {
  std::string view;
  std::string path;
};
// The shadowed files of a table in load order; complete only when every
// package's files went through the loader that records them.
struct Shadows {
  std::vector<Shadowed> list;
  bool complete = false;
  // The stamp of each package loaded, in load order (see QueryStamps).
  std::vector<std::string> stamps;
};

// A rest is "/a/b/c": at least one component, none empty, "." or "..", so a
// path made of it never leaves where it starts.
bool ConfinedRest(std::string_view rest);

// Where a domain sees file path of package: *view (root prefix included) when
// kView; a file outside the package's directory (or leaving it), of another
// card, or seen inside a package root has no view path.
enum class ViewPlace { kView, kNoRoots, kNotInPackage, kOtherCard, kInPackageRoot };
ViewPlace ViewPathOf(const char *package, const char *path, const char *root, uint32_t domain, uint32_t card_type,
                     const CardInstances &instances, std::string *view);

// inst_ldpath_file_table_insert_file with the instance list already read, and
// the table's index when the caller keeps one.
Status InsertFile(const char *package, inst_file_table *table, const char *path, const char *md5, const char *root,
                  uint32_t domain, uint32_t card_type, const CardInstances &instances, ViewIndex *index = nullptr,
                  std::vector<Shadowed> *shadowed = nullptr);

// One listed file of a package: mode, digest and path as rpm printed them.
struct ListedFile {
  uint32_t mode = 0;
  std::string md5;
  std::string path;
};

// Parses one of rpm's file records "<mode> <digest> <path>" (the path last and
// to the record's end, so blanks and line feeds in it stay); the digest may
// be empty. False when the record is not that.
bool ParseFileRecord(std::string_view record, ListedFile *f);

// The load path's listings (the files, the stamps, the GROUP texts) begin
// each record on a line of its own and split its fields with the separators
// that rpmcmd/listing_marks.h defines, each carrying the listing's mark
// (rpm::ListingMark); their names, used here as they are:
using rpm::FieldSplitFormat;
using rpm::RecordStartFormat;
using rpm::SplitFields;

// The lines of a text, as LineReader gives those of a file.
class TextLines {
 public:
  explicit TextLines(std::string_view text) : text_(text) {}
  bool Next(std::string_view *line, uint64_t *offset) {
    if (at_ >= text_.size()) return false;
    const size_t nl = text_.find('\n', at_);
    const size_t stop = nl == std::string_view::npos ? text_.size() : nl;
    *line = text_.substr(at_, stop - at_);
    *offset = at_;
    at_ = nl == std::string_view::npos ? stop : nl + 1;
    return true;
  }
  uint64_t offset_after() const { return at_; }
  bool failed() const { return false; }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

// The records of such a listing, from its lines (Lines: LineReader or
// TextLines). A line that does not begin with the record mark carries on the
// record before it: one of its values holds a line feed. The lines are not
// whole records (failed()) when the mark is empty, a line comes before the
// first record, the last record lacks its closing line feed (a cut output),
// or a record runs over LineReader::kLineMax.
template <class Lines>
class ListingRecords {
 public:
  template <class... LinesArgs>
  explicit ListingRecords(std::string_view mark, LinesArgs &&...lines)
      : lines_(std::forward<LinesArgs>(lines)...), start_(rpm::RecordStart(mark)), bad_(mark.empty()) {}
  // The next record without its mark and closing line feed; the text stays
  // valid until the next call. False at the end or on a failure.
  bool Next(std::string_view *record) {
    if (bad_ || done_) return false;
    std::string_view line;
    uint64_t at = 0;
    if (!started_) {
      started_ = true;
      if (!lines_.Next(&line, &at)) return Stop(false);
      if (!Opens(line)) return Stop(true);
      Open(line, at);
    }
    body_.swap(next_);
    while (lines_.Next(&line, &at)) {
      if (Opens(line)) {
        end_ = at;
        Open(line, at);
        *record = body_;
        return true;
      }
      if (body_.size() + 1 + line.size() > LineReader::kLineMax) return Stop(true);
      body_ += '\n';
      body_.append(line);
      ended_ = lines_.offset_after() > at + line.size();
    }
    end_ = lines_.offset_after();
    if (lines_.failed() || !ended_) return Stop(true);
    done_ = true;
    *record = body_;
    return true;
  }
  // Where the record last given ends, its line feed included: where the next
  // one begins.
  uint64_t offset_after() const { return end_; }
  bool failed() const { return bad_ || lines_.failed(); }
  // Whether reading the lines failed.
  bool read_failed() const { return lines_.failed(); }

 private:
  bool Opens(std::string_view line) const { return line.substr(0, start_.size()) == start_; }
  void Open(std::string_view line, uint64_t at) {
    next_.assign(line.substr(start_.size()));
    ended_ = lines_.offset_after() > at + line.size();
  }
  bool Stop(bool bad) {
    done_ = true;
    bad_ = bad_ || bad;
    return false;
  }

  Lines lines_;
  const std::string start_;
  std::string body_, next_;  // the record given, and the first line of the next
  uint64_t end_ = 0;
  bool started_ = false, done_ = false, bad_, ended_ = true;
};
using FileRecords = ListingRecords<LineReader>;

// The files of each package of a list, in one rpm query, left in the query's
// output and read from there when a package is loaded: ranges[i] holds the
// file records of packages[i]; known[i] is false for a package that rpm did
// not print (not installed). False when the batch could not be run or read as
// a whole; the caller then asks package by package.
struct BatchFiles {
  std::vector<bool> known;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  // Each package's "name version release installtime record", as its header gave it.
  std::vector<std::string> stamps;
  size_t file_records = 0;  // the file records of every package
  std::string command;      // the command the batch ran
  std::string output_name;  // where its output went (the name is gone)
  UniqueFd output;          // the output itself
  std::string mark;         // of its records
};
bool QueryFilesBatch(const std::vector<std::string> &packages, const char *root, BatchFiles *out);
// Reads the batch's output made with mark: each package's header (the word
// "@@PKG", name, version, release, install time, record number), in the
// order asked, then its file records. False when it is not that. The ranges
// are offsets into text.
bool ParseBatchOutput(std::string_view text, std::string_view mark, const std::vector<std::string> &packages,
                      BatchFiles *out);
// Reads the listing of every installed package's files (the same records, in
// the database's order) and finds each package of packages in it, as rpm -q
// finds it by its label. False when a record is not that, or a package is not
// there exactly once.
bool ParseAllOutput(std::string_view text, std::string_view mark, const std::vector<std::string> &packages,
                    BatchFiles *out);

// A package's stamp as the kept owners hold it: "name version release
// installtime record", one installation of a package.
inline std::string StampOf(std::string_view name, std::string_view version, std::string_view release,
                           std::string_view installtime, std::string_view record) {
  std::string s(name);
  for (const std::string_view f : {version, release, installtime, record}) s.append(" ").append(f);
  return s;
}

// The stamp ("name version release installtime record") of each installed package of
// packages, asked by its label as QueryFilesBatch asks it, in one query (or
// the one started ahead as kStampsQuery). False when a package is not
// installed, or a label names several, or the output is not that.
bool QueryStamps(const std::vector<std::string> &packages, const char *root, std::vector<std::string> *stamps);

// How the load path's rpm queries reach the database of a root: inside it in
// the new format or in su mode, else with --root.
rpm::RootForm RootQueryForm();
// RpmQueryArgv in RootQueryForm; a root it refuses is told to the install log.
std::optional<std::vector<std::string>> RootQueryArgv(const char *root, std::string_view query,
                                                      const std::vector<std::string> &options,
                                                      const std::vector<std::string> &operands);
// Old format under a root: the stale database lock files of the root go before
// a query (when no process holds them); `flush` adds a sync of every file
// system, which the one-package queries ask for.
void ClearRootDb(const char *root, bool flush);

// A private output file: created exclusively, readable through fd whatever is
// done to its name later.
struct OutputFile {
  std::string name;
  UniqueFd fd;
  bool named = true;
  ~OutputFile() {
    if (fd && named) unlink(name.c_str());
  }
};
bool MakeOutputFile(OutputFile *out);
// The output of a query run without a shell: a file in memory, no name on
// any file system.
bool MakeQueryOutput(OutputFile *out);
// Runs the rpm query argv (no shell) with its standard output into fd.
bool RunQuery(const std::vector<std::string> &argv, int fd);

// For the length of one change call on the calling thread, rpm queries that do
// not wait on each other run side by side: AheadAsk::Start runs a query on a
// thread of its own, and the same asking's RunInto or Take takes its output;
// StartFactsAhead lists the installed packages the same way. Without an open
// scope both do nothing. What was started and not taken is waited for,
// logged (debug level 3) and dropped when the scope ends.
struct AheadState;
class QueriesAhead {
 public:
  QueriesAhead();
  ~QueriesAhead();
  QueriesAhead(const QueriesAhead &) = delete;
  QueriesAhead &operator=(const QueriesAhead &) = delete;

 private:
  AheadState *state_;  // set on the scope that opened it; an inner scope adds nothing
};

// An rpm query that a change call may start ahead of the place that takes it.
// Both places name the same definition, and it makes the words from what they
// pass it (the packages asked about and the root) and the mark of its
// listing's separators, so the two cannot ask apart; the definition's name is
// what the log of a query not taken gives.
struct AheadQuery {
  const char *name;
  std::optional<std::vector<std::string>> (*words)(const std::vector<std::string> &packages, const char *root,
                                                   std::string_view mark);
};
// The files of some packages (rpm_files.cc, QueryFilesBatch's).
extern const AheadQuery kFilesQuery;
// The files of every installed package, for a create (rpm_files.cc): taken by
// QueryFilesBatch when they name each of its packages once. It is given no
// packages.
extern const AheadQuery kAllFilesQuery;
// The stamps of some installed packages (rpm_files.cc, QueryStamps').
extern const AheadQuery kStampsQuery;
// The GROUP texts and stamps that the sort classifies the old format's
// records by (pkg_order.cc); the packages are the sort's keys.
extern const AheadQuery kGroupsQuery;

// One asking of a query: its words, made once. Its mark is drawn once per
// open scope, so a start and its take ask alike, and afresh without one.
class AheadAsk {
 public:
  AheadAsk(const AheadQuery &query, const std::vector<std::string> &packages, const char *root);
  // False when there are no words: no packages where the query names some,
  // or a root that rpm's --root cannot take.
  bool ok() const { return words_.has_value(); }
  const std::vector<std::string> &words() const { return *words_; }
  // The mark its output's separators carry.
  const std::string &mark() const { return mark_; }
  // Starts it in the open scope, the stale database locks of root cleared
  // first (ClearRootDb); nothing without an open scope.
  void Start() const;
  // Runs it with its standard output into fd, the locks cleared first; the
  // same asking started ahead gives its output instead.
  bool RunInto(int fd) const;
  // The output of the same asking started ahead, once it ended well; none
  // when there is no such query (nothing runs then).
  UniqueFd Take() const;

 private:
  const AheadQuery &query_;
  const char *root_;
  std::string mark_;
  std::optional<std::vector<std::string>> words_;
};

// The facts of every installed package (morvane_private_rpm_list_facts) that a
// change call may list ahead: the definition picks the database for the root
// the call was given. InstalledFacts takes them (or lists them then), and
// within a scope a database is listed once, whichever definition asks. NULL
// when the listing failed.
struct FactsListing {
  const char *name;
  const char *(*database)(const char *root);
};
// The sort's (pkg_order.cc) and the replace's (pkg_list_edit.cc).
extern const FactsListing kSortFacts;
extern const FactsListing kReplaceFacts;
using FactsRef = std::shared_ptr<const morvane_private_rpm_facts>;
void StartFactsAhead(const FactsListing &listing, const char *root);
FactsRef InstalledFacts(const FactsListing &listing, const char *root);
// The stamps of installed packages from the listing a change call makes
// anyway to order its load path (the old format's GROUP listing; the new
// format's listing of facts, where it is of the database the call changes),
// handed by the sort to the re-pointing: the kept owners are checked against
// that listing, not another.
using ListedStampsMap = std::unordered_map<std::string, std::string>;
struct ListedStamps {
  bool whole = false;        // by_label holds what the GROUP listing gave
  ListedStampsMap by_label;  // the keys rpm -q finds alone, and their stamps
  FactsRef facts;            // the new format's listing
  // The stamp of each of labels, found as rpm -q finds it. False when the
  // listing gave none, or does not answer a label alone.
  bool Find(const std::vector<std::string> &labels, std::vector<std::string> *stamps) const;
};
// Each name that is no entry but is one without a known architecture suffix
// ("pkg-1.0-r1.noarch") becomes that entry, as installation programs pass
// names with their architecture.
void NamesAsEntries(std::vector<std::string> *names, const std::function<bool(const std::string &)> &is_entry);

// Per-package command (its records carry mark) as the log names it; none
// when the root is refused.
std::optional<std::string> FilesQueryCommand(const char *package, const char *root, const char *out_file,
                                             std::string_view mark);

// Adds the files of the records in [begin, end) of fd, a listing made with
// mark (records that parse, as checked before), to table, as the package load
// does with rpm's output; err gets the entries of a failure.
Status InsertListedFiles(inst_file_table *table, const char *package, int fd, uint64_t begin, uint64_t end,
                         std::string_view mark, const char *root, uint32_t domain, uint32_t card_type,
                         const CardInstances &instances, const std::string &command, char **err,
                         ViewIndex *index = nullptr, std::vector<Shadowed> *shadowed = nullptr);

// instcomm_ldpath_load_files_from_rpm_list with the error entries added to
// *err as they come.
Status LoadList(inst_file_table **slot, char **list, uint32_t count, const char *root, uint32_t domain,
                uint32_t card_type, char **err, Shadows *shadows = nullptr);
// LoadList of two lists, the first then the second, with one rpm query for
// the packages of both (a package in both is asked once).
Status LoadLists(inst_file_table **first, char **first_list, uint32_t first_count, inst_file_table **second,
                 char **second_list, uint32_t second_count, const char *root, uint32_t domain, uint32_t card_type,
                 char **err, Shadows *second_shadows = nullptr);
// LoadList of each package of a list into a table of its own (tables[i] for
// list[i]), with one rpm query for all of them; stamps[i] is list[i]'s stamp
// when stamps is given (a failure when the query could not give them).
Status LoadEach(std::vector<inst_file_table *> *tables, char **list, uint32_t count, const char *root, uint32_t domain,
                uint32_t card_type, char **err, std::vector<std::string> *stamps = nullptr);

// The entries of a load path, freed with their holder.
struct LoadPathEntries {
  char **list = nullptr;
  uint32_t count = 0;
  LoadPathEntries() = default;
  LoadPathEntries(const LoadPathEntries &) = delete;
  LoadPathEntries &operator=(const LoadPathEntries &) = delete;
  ~LoadPathEntries();
};
// Splits ldpath into out; a failure is echoed and err gets the split's entries,
// then `what`.
Status SplitLoadPath(const char *ldpath, LoadPathEntries *out, const char *what, char **err);
// SplitLoadPath of a load path a caller passed: a NULL one is echoed and err
// gets null_entry (0x803).
Status SplitGivenLoadPath(const char *ldpath, LoadPathEntries *out, const char *null_entry, const char *what,
                          char **err);

class DirChain;

// Links and removes view paths beneath one view root (root + the domain's view
// root): directories below it are opened without following links, and only a
// link is ever replaced or removed. A file that is no link stays (kept).
class ViewLinker {
 public:
  explicit ViewLinker(std::string base);
  ~ViewLinker();
  ViewLinker(const ViewLinker &) = delete;
  ViewLinker &operator=(const ViewLinker &) = delete;
  // Opens the view root, making it (and what is missing above it) when create
  // is set; an errno value, 0 on success.
  int Open(bool create);
  // Makes view_path a link to target (missing directories made); errno or 0.
  // likely_there: a link is expected there already (only the cost differs).
  int Link(std::string_view view_path, const char *target, bool *kept, bool likely_there = false);
  // What stands at view_path, made or followed nothing: *target gets a link's
  // target; ENOENT when nothing is there, EINVAL for a file that is no link.
  int Read(std::string_view view_path, std::string *target);
  // Removes the link at view_path; nothing there, or a directory, is no
  // error. errno or 0.
  int Remove(std::string_view view_path, bool *kept);
  // Makes directory dir (relative to the view root) and those above it, as
  // Link does; errno or 0.
  int MakeDirs(std::string_view dir);
  // The directory of view_path relative to the view root, and its leaf;
  // EINVAL when view_path is not below the view root.
  int Split(std::string_view view_path, std::string_view *dir, std::string *leaf) const;
  const std::string &base() const { return base_; }

 private:
  std::string base_;
  std::unique_ptr<DirChain> chain_;
  int open_error_ = 0;
};

// Where the links of a domain go: root + its view root. False for a domain
// without roots.
bool ViewBaseOf(const char *root, uint32_t domain, std::string *base);
// The view root a view path lies in: the first place where one of the
// domains' view roots stands in it as whole components, with what comes
// before it (the root prefix); else the path's directory.
std::string ViewBaseOfPath(std::string_view view_path);
// The log line of a file that stands where a link should, kept as it is.
void NoteKeptFile(std::string_view view_path);
// The link step of a change, for the index-th view path it walks: view_path
// becomes a link to target, or its link goes when target is NULL (a link
// that cannot go is left). The errno of a link that could not be made, else 0.
int RelinkViewPath(ViewLinker *linker, int index, std::string_view view_path, const char *target);

// Makes the links of a table beneath root + the domain's view root; err gets
// the entries of the first failure.
Status ApplyTable(const inst_file_table *table, const char *root, uint32_t domain, char **err);

// The kept owners of a farm's view paths, for the change calls: kept_owners.h.

}  // namespace inst::ldpath

// The link step of a symlink update: ApplyTable with its echoes; 0x803 for a
// NULL table. The library's own (the links are made beneath root's view root).
extern "C" uint64_t inst_ldpath_update_symlinks_from_file_table(const inst_file_table *file_table_p, const char *root,
                                                                uint32_t domain, char **err)
    __attribute__((visibility("hidden")));

#endif
