// The files of installed packages, as the RPM database lists them, into a
// file table: one package at a time, or a whole list with one rpm query.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/c_boundary.h"
#include "base/inst_debug.h"
#include "base/line_reader.h"
#include "inst_errmsg.h"
#include "instcomm_ldpath.h"
#include "instcomm_log.h"
#include "instcomm_rpm.h"
#include "instcomm_runner.h"
#include "instcomm_stats.h"
#include "instcomm_status.h"
#include "ldpath/ldpath_internal.h"
#include "ldpath/ldpath_markers.h"
#include "rpmcmd/label_index.h"
#include "rpmcmd/rpm_query.h"
#include "base/shell_quote.h"
#include "base/unique_fd.h"

namespace inst::ldpath {
namespace {

// A file record: mode and digest are rpm's own numbers, the path goes last and
// runs to the record's end, so blanks and line feeds in it are read whole;
// the digest is empty for directories, links and %ghost files.
std::string FileFormat(std::string_view mark) {
  return "[" + RecordStartFormat(mark) + "%{FILEMODES} %{FILEMD5S} %{FILENAMES}\\n]";
}
constexpr std::string_view kHeaderWord = "@@PKG";
constexpr size_t kHeaderFields = 6;
// A package's header record carries its install time and its record number
// in the database: with the name, version and release they tell one
// installation of a package from another (its stamp). The install time alone
// counts seconds, and a package erased and installed again within one second
// keeps it; rpm never gives a record number twice.
std::string StampFormat(std::string_view mark) {
  const std::string field = FieldSplitFormat(mark);
  return RecordStartFormat(mark) + std::string(kHeaderWord) + field + "%{NAME}" + field + "%{VERSION}" + field +
         "%{RELEASE}" + field + "%{INSTALLTIME}" + field + "%{DBINSTANCE}\\n";
}
std::string BatchFormat(std::string_view mark) { return StampFormat(mark) + FileFormat(mark); }
constexpr uint32_t kTypeMask = 0xF000;
constexpr uint32_t kDirectory = 0x4000;

using rpm::RpmQueryArgv;
using runner::QuotedCommandLine;
using runner::ShellQuote;
using runner::ShellQuotePath;

// The files query of packages, by package format and root; none when the
// root is refused.
std::optional<std::string> FilesQuery(const char *root, const std::string &format,
                                      const std::vector<std::string> &packages) {
  const auto argv = RootQueryArgv(root, "-q", {"--queryformat", format}, packages);
  if (!argv) return std::nullopt;
  return QuotedCommandLine(*argv);
}

}  // namespace

rpm::RootForm RootQueryForm() {
  return NewFormat() || g_inst_common_instagt_su_mode != 0 ? rpm::RootForm::kChroot : rpm::RootForm::kRootOption;
}

std::optional<std::vector<std::string>> RootQueryArgv(const char *root, std::string_view query,
                                                      const std::vector<std::string> &options,
                                                      const std::vector<std::string> &operands) {
  auto argv = RpmQueryArgv(root, RootQueryForm(), query, options, operands);
  if (!argv) instcomm_log(rpm::kRootRefusedLog, root);
  return argv;
}

void ClearRootDb(const char *root, bool flush) {
  if (root == nullptr || NewFormat()) return;
  morvane_private_rpm_clear_root_db_locks(root);
  if (flush) sync();
}

bool MakeOutputFile(OutputFile *out) {
  const std::string dir = instcomm_is_tmpfs_mounted() ? "/media/install_tmpfs" : "/tmp";
  out->name = dir + "/rpm_output_" + std::to_string(getpid()) + "_" +
              std::to_string(static_cast<long>(pthread_self())) + "_XXXXXX";
  out->fd.reset(mkostemp(out->name.data(), O_CLOEXEC));
  return out->fd.valid();
}

bool MakeQueryOutput(OutputFile *out) {
  out->name = "memfd:rpm_output";
  out->fd.reset(memfd_create("rpm_output", MFD_CLOEXEC));
  out->named = false;
  return out->fd.valid();
}

// "<mode> <digest> <path>"; the path may hold line feeds.
bool ParseFileRecord(std::string_view record, ListedFile *f) {
  size_t i = 0;
  uint64_t mode = 0;
  while (i < record.size() && record[i] >= '0' && record[i] <= '9') {
    mode = mode * 10 + static_cast<uint64_t>(record[i] - '0');
    if (mode > 0xFFFFFFFFu) return false;
    ++i;
  }
  if (i == 0 || i >= record.size() || record[i] != ' ') return false;
  const size_t digest_end = record.find(' ', i + 1);
  if (digest_end == std::string_view::npos || digest_end + 1 >= record.size()) return false;
  f->mode = static_cast<uint32_t>(mode);
  f->md5.assign(record.substr(i + 1, digest_end - i - 1));
  f->path.assign(record.substr(digest_end + 1));
  return f->path[0] == '/';
}

namespace {

void CountQuery(uint64_t start) {
  if (icldph_rpm_op_time_hdl != nullptr) instcomm_histogram_record(icldph_rpm_op_time_hdl, 0, start);
  instcomm_counter_bump(icldph_rpm_op_counter_hdl, 0);
}

}  // namespace

std::optional<std::string> FilesQueryCommand(const char *package, const char *root, const char *out_file,
                                             std::string_view mark) {
  const std::optional<std::string> query = FilesQuery(root, FileFormat(mark), {package});
  if (!query) return std::nullopt;
  return *query + " > " + ShellQuotePath(out_file);
}

Status InsertListedFiles(inst_file_table *table, const char *package, int fd, uint64_t begin, uint64_t end,
                         std::string_view mark, const char *root, uint32_t domain, uint32_t card_type,
                         const CardInstances &instances, const std::string &command, char **err, ViewIndex *index,
                         std::vector<Shadowed> *shadowed) {
  FileRecords records(mark, fd, begin, end);
  std::string_view record;
  ListedFile f;  // one for all records: no allocation per record
  // The test marker is looked for once a package, not once a record.
  const bool parse_marker = RootMarkerPresent(kMarkerParse);
  while (records.Next(&record)) {
    if (!ParseFileRecord(record, &f)) {
      INST_DEBUG(1, "Error! can't parse line, %d, %.*s ", 0, static_cast<int>(record.size()), record.data());
      inst_errmsg_add_error(err, "Failed to parse the output of the command '%s' (%s)\n", command.c_str(),
                            strerror(errno));
      return Status::Failed();
    }
    if ((f.mode & kTypeMask) == kDirectory) {
      INST_DEBUG(5, "Skipping directory %s", f.path.c_str());
      continue;
    }
    if (parse_marker && TakeRootMarker(kMarkerParse)) {
      INST_DEBUG(1, "Error! can't parse line, %d, %s ", 1, f.path.c_str());
      inst_errmsg_add_error(err, "Failed to parse the output of the command '%s' (%s)\n", command.c_str(),
                            strerror(errno));
      if (RootMarkerPresent(kMarkerParseAssert)) exit(1);
      return Status::Failed();
    }
    INST_DEBUG(5, "Parsed %d, %s, %d, %d, %s ", f.md5.empty() ? 2 : 3, f.path.c_str(), static_cast<int>(f.mode), 0,
               f.md5.c_str());
    Status status = instances.status;
    if (!status.ok()) {
      instcomm_log("DEBUG INFO: Issue reading card instance from instance file\n");
      INST_DEBUG(2, "Issue reading card instance from instance file\n\n");
    } else {
      status = InsertFile(package, table, f.path.c_str(), f.md5.c_str(), root, domain, card_type, instances, index,
                          shadowed);
    }
    if (!status.ok()) {
      INST_DEBUG(1, "Error! Can't insert file, %lx", static_cast<unsigned long>(status.code()));
      inst_errmsg_add_error(err, "An internal error occurred while inserting %s to file table\n", package);
      return status;
    }
  }
  if (records.failed()) {
    INST_DEBUG(1, "Error! Failed to read the output of %s", command.c_str());
    inst_errmsg_add_error(err, "Failed to run the command '%s' (%s)\n", command.c_str(), strerror(errno));
    return Status::Failed();
  }
  return Status::OK();
}

namespace {

// The fields of a header record "@@PKG name version release installtime
// record" that opens a package's files; stamp is the last five, joined by
// blanks.
struct PackageHeader {
  std::string_view name, version, release;
  std::string stamp;
};

// A file record begins with its mode's digits.
bool IsHeader(std::string_view record) { return record.substr(0, kHeaderWord.size()) == kHeaderWord; }

// False when the header lacks one of its fields or has more, or one is empty.
bool SplitHeader(std::string_view record, std::string_view mark, PackageHeader *h) {
  std::vector<std::string_view> f;
  if (!SplitFields(record, mark, kHeaderFields, &f) || f[0] != kHeaderWord) return false;
  const auto number = [](std::string_view w) {
    return !w.empty() && w.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (f[1].empty() || f[2].empty() || f[3].empty() || !number(f[4]) || !number(f[5])) return false;
  h->name = f[1];
  h->version = f[2];
  h->release = f[3];
  h->stamp = StampOf(f[1], f[2], f[3], f[4], f[5]);
  return true;
}

// Checks a batch's output record by record and notes where each package's
// records lie; nothing of the files is kept.
class BatchScan {
 public:
  BatchScan(const std::vector<std::string> &packages, std::string_view mark, BatchFiles *out)
      : packages_(packages), mark_(mark), out_(out) {
    out->known.assign(packages.size(), false);
    out->file_records = 0;
    out->ranges.assign(packages.size(), {0, 0});
    out->stamps.assign(packages.size(), {});
  }

  // One record; after is where the next one starts.
  bool Record(std::string_view record, uint64_t after) {
    if (IsHeader(record)) {
      // It must be the next package asked for, named by name, name-version or
      // name-version-release.
      if (!SplitHeader(record, mark_, &h_) || next_ >= packages_.size()) return false;
      const std::string name(h_.name);
      const std::string nv = name + "-" + std::string(h_.version);
      const std::string nvr = nv + "-" + std::string(h_.release);
      const std::string &want = packages_[next_];
      if (want != name && want != nv && want != nvr) return false;
      current_ = next_++;
      out_->known[current_] = true;
      out_->ranges[current_] = {after, after};
      out_->stamps[current_] = h_.stamp;
      return true;
    }
    if (current_ >= packages_.size() || !ParseFileRecord(record, &file_)) return false;
    out_->ranges[current_].second = after;
    ++out_->file_records;
    return true;
  }

  bool Finish() const { return next_ == packages_.size(); }

 private:
  const std::vector<std::string> &packages_;
  std::string_view mark_;
  BatchFiles *out_;
  size_t current_ = ~size_t{0};
  size_t next_ = 0;
  PackageHeader h_;
  ListedFile file_;
};

// Checks the listing of every installed package's files record by record,
// notes where each package's records lie, then finds each package asked for
// in it as rpm -q finds a package by its label: by name, else by
// name-version, else by name-version-release, and only where that gives
// exactly one package.
class AllScan {
 public:
  explicit AllScan(std::string_view mark) : mark_(mark) {}

  bool Record(std::string_view record, uint64_t after) {
    if (IsHeader(record)) {
      if (!SplitHeader(record, mark_, &h_)) return false;
      labels_.Add(h_.name, h_.version, h_.release);
      sections_.push_back({after, after, 0, h_.stamp});
      return true;
    }
    if (sections_.empty() || !ParseFileRecord(record, &file_)) return false;
    sections_.back().end = after;
    ++sections_.back().records;
    return true;
  }

  bool Finish(const std::vector<std::string> &packages, BatchFiles *out) const {
    out->known.assign(packages.size(), false);
    out->ranges.assign(packages.size(), {0, 0});
    out->stamps.assign(packages.size(), {});
    out->file_records = 0;
    for (size_t i = 0; i < packages.size(); ++i) {
      const std::optional<size_t> at = labels_.FindOne(packages[i]);
      if (!at) return false;
      const Section &found = sections_[*at];
      out->known[i] = true;
      out->ranges[i] = {found.begin, found.end};
      out->stamps[i] = found.stamp;
      out->file_records += found.records;
    }
    return true;
  }

 private:
  struct Section {
    uint64_t begin, end;
    size_t records;
    std::string stamp;
  };
  std::string_view mark_;
  PackageHeader h_;
  std::vector<Section> sections_;
  rpm::LabelIndex labels_;
  ListedFile file_;
};

// Feeds scan every record; false at the first it refuses, or when the
// records are not whole.
template <class Records, class Scan>
bool ScanRecords(Records *records, Scan *scan) {
  std::string_view record;
  while (records->Next(&record)) {
    if (!scan->Record(record, records->offset_after())) return false;
  }
  return !records->failed();
}

// Those of text, a listing made with mark.
template <class Scan>
bool ScanText(std::string_view text, std::string_view mark, Scan *scan) {
  ListingRecords<TextLines> records(mark, text);
  return ScanRecords(&records, scan);
}

// The same for the records of fd.
template <class Scan>
bool ScanFile(int fd, std::string_view mark, Scan *scan) {
  FileRecords records(mark, fd, 0);
  return ScanRecords(&records, scan);
}

}  // namespace

bool ParseAllOutput(std::string_view text, std::string_view mark, const std::vector<std::string> &packages,
                    BatchFiles *out) {
  AllScan scan(mark);
  return ScanText(text, mark, &scan) && scan.Finish(packages, out);
}

bool ParseBatchOutput(std::string_view text, std::string_view mark, const std::vector<std::string> &packages,
                      BatchFiles *out) {
  BatchScan scan(packages, mark, out);
  return ScanText(text, mark, &scan) && scan.Finish();
}

namespace {

// No packages, no query.
std::optional<std::vector<std::string>> FilesBatchArgv(const std::vector<std::string> &packages, const char *root,
                                                       std::string_view mark) {
  if (packages.empty()) return std::nullopt;
  return RootQueryArgv(root, "-q", {"--queryformat", BatchFormat(mark)}, packages);
}

// The files of every installed package: a load path names most of them, and
// listing a header costs about half of finding it by its label.
std::optional<std::vector<std::string>> AllFilesArgv(const std::vector<std::string> & /*packages*/, const char *root,
                                                     std::string_view mark) {
  return RootQueryArgv(root, "-qa", {"--queryformat", BatchFormat(mark)}, {});
}

// From this many packages on, the stamps of every installed package are
// listed and each package found in the listing by its label: finding many
// labels one by one costs several times a listed header.
constexpr size_t kStampsListAllFrom = 8;

// The stamps of installed packages, each asked by its label as the files are;
// no packages, no query.
std::optional<std::vector<std::string>> StampsArgv(const std::vector<std::string> &packages, const char *root,
                                                   std::string_view mark) {
  if (packages.empty()) return std::nullopt;
  if (packages.size() >= kStampsListAllFrom) {
    return RootQueryArgv(root, "-qa", {"--queryformat", StampFormat(mark)}, {});
  }
  return RootQueryArgv(root, "-q", {"--queryformat", StampFormat(mark)}, packages);
}

}  // namespace

const AheadQuery kFilesQuery = {"files of packages", FilesBatchArgv};
const AheadQuery kAllFilesQuery = {"files of every package", AllFilesArgv};
const AheadQuery kStampsQuery = {"stamps of packages", StampsArgv};

bool QueryStamps(const std::vector<std::string> &packages, const char *root, std::vector<std::string> *stamps) {
  stamps->clear();
  if (packages.empty()) return true;
  OutputFile output;
  if (!MakeQueryOutput(&output)) return false;
  const AheadAsk query(kStampsQuery, packages, root);
  if (!query.ok()) return false;
  INST_DEBUG(2, "RPM CMD START: %s", QuotedCommandLine(query.words()).c_str());
  // A package that is not installed fails the query: no stamps then.
  if (!query.RunInto(output.fd.get())) return false;
  BatchFiles out;
  if (packages.size() >= kStampsListAllFrom) {
    AllScan scan(query.mark());
    if (!ScanFile(output.fd.get(), query.mark(), &scan) || !scan.Finish(packages, &out) || out.file_records != 0)
      return false;
  } else {
    BatchScan scan(packages, query.mark(), &out);
    if (!ScanFile(output.fd.get(), query.mark(), &scan) || !scan.Finish() || out.file_records != 0) return false;
  }
  *stamps = std::move(out.stamps);
  return true;
}

bool QueryFilesBatch(const std::vector<std::string> &packages, const char *root, BatchFiles *out) {
  if (packages.empty()) return false;
  // The listing of every installed package, when it was started ahead and
  // names each package once.
  const AheadAsk all_query(kAllFilesQuery, {}, root);
  if (!all_query.ok()) return false;
  if (UniqueFd all = all_query.Take(); all.valid()) {
    AllScan scan(all_query.mark());
    if (ScanFile(all.get(), all_query.mark(), &scan) && scan.Finish(packages, out)) {
      out->mark = all_query.mark();
      out->command = QuotedCommandLine(all_query.words());
      out->output_name = "memfd:rpm_output";
      out->output = std::move(all);
      INST_DEBUG(2, "RPM CMD END: %s", out->command.c_str());
      return true;
    }
  }
  OutputFile output;
  if (!MakeQueryOutput(&output)) return false;
  const AheadAsk query(kFilesQuery, packages, root);
  if (!query.ok()) return false;
  const std::string cmd = QuotedCommandLine(query.words());
  out->command = cmd;
  out->output_name = output.name;
  INST_DEBUG(2, "RPM CMD START: %s", cmd.c_str());
  // A package that is not installed fails the whole command; the caller then
  // asks package by package, which gives each its own status.
  if (!query.RunInto(output.fd.get())) return false;
  // The output is read where it lies, a record at a time, now and when each
  // package is loaded.
  out->output = std::move(output.fd);
  out->mark = query.mark();
  BatchScan scan(packages, query.mark(), out);
  return ScanFile(out->output.get(), query.mark(), &scan) && scan.Finish();
}

}  // namespace inst::ldpath

using inst::Status;
using namespace inst::ldpath;

extern "C" uint64_t instcomm_ldpath_load_files_from_rpm(inst_file_table *table, const char *package, const char *root,
                                                        int32_t domain, uint32_t card_type, char **err) {
  const char *const fn = __func__;
  char *text = nullptr;
  const uint64_t status = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    INST_DEBUG(2, "Entering function %s, RPM package %s", fn, package != nullptr ? package : "null");
    OutputFile output;
    if (!MakeOutputFile(&output)) {
      const int e = errno;
      inst_errmsg_add_error(&text, "Failed to run the command '%s' (%s)\n", "rpm -q", strerror(e));
      return Status::Errno(e);
    }
    if (table == nullptr || package == nullptr) {
      INST_DEBUG(1, "Error! Parameter is NULL, %s, %d", fn, __LINE__);
      if (table == nullptr) {
        inst_errmsg_add_error(&text, "Hit unexpected NULL pointer while loading files from the RPM %s\n",
                              package != nullptr ? package : "null");
      } else {
        inst_errmsg_add_error(&text, "Hit unexpected NULL pointer while loading files from RPM\n");
      }
      return Status::Invalid();
    }
    const std::string mark = inst::rpm::ListingMark();
    const std::optional<std::string> query = FilesQueryCommand(package, root, output.name.c_str(), mark);
    if (!query) {
      inst_errmsg_add_error(&text, "Install root %s refused: rpm would expand the '%%' in it\n",
                            root != nullptr ? root : "");
      return Status::Invalid();
    }
    const std::string &cmd = *query;
    INST_DEBUG(2, "RPM CMD START: %s", cmd.c_str());
    LogLine("RPM CMD START: %s\n", cmd.c_str());
    const uint64_t start = icldph_rpm_op_time_hdl != nullptr ? tick_get_stamp_fast() : 0;
    ClearRootDb(root, true);
    if (instcomm_rpm_retry_on_failure(cmd.c_str(), 1) != 0) {
      INST_DEBUG(2, "Error! Failed to get RPM info\n\n");
      return Status::Failed();
    }
    // The whole output is checked before any file goes into the table; it is
    // read in pieces, twice, and never held whole.
    FileRecords records(mark, output.fd.get(), 0);
    std::string_view record;
    ListedFile file;
    bool parsed = true;
    while (parsed && records.Next(&record)) parsed = ParseFileRecord(record, &file);
    if (parsed && records.failed()) {
      parsed = false;
      record = "(no whole record)";
    }
    Status st;
    if (records.read_failed()) {
      INST_DEBUG(1, "Error! Failed to open %s", output.name.c_str());
      inst_errmsg_add_error(&text, "Failed to run the command '%s' (%s)\n", cmd.c_str(), strerror(errno));
      st = Status::Failed();
    } else if (!parsed) {
      INST_DEBUG(1, "Error! can't parse line, %d, %.*s ", 0, static_cast<int>(record.size()), record.data());
      inst_errmsg_add_error(&text, "Failed to parse the output of the command '%s' (%s)\n", cmd.c_str(),
                            strerror(errno));
      if (RootMarkerPresent(kMarkerParseAssert)) exit(1);
      st = Status::Failed();
    } else {
      CardInstances instances;
      if (NewFormat()) instances.status = ReadCardInstances(root, &instances);
      st = InsertListedFiles(table, package, output.fd.get(), 0, inst::LineReader::kToEnd, mark, root,
                             static_cast<uint32_t>(domain), card_type, instances, cmd, &text);
    }
    CountQuery(start);
    INST_DEBUG(2, "RPM CMD END: %s", cmd.c_str());
    return st;
  });
  inst_errmsg_hand_over(err, text);
  INST_DEBUG(2, "Leaving  function %s, rc = %lx", fn, static_cast<unsigned long>(status));
  return status;
}
