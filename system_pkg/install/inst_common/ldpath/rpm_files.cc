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

// The path goes last, so a name with blanks is read whole; the digest is empty
// for directories, links and %ghost files.
constexpr const char kFileFormat[] = "[%{FILEMODES} %{FILEMD5S} %{FILENAMES}\\n]";
constexpr const char kBatchHeader[] = "@@PKG ";
// A package's header line carries its install time and its record number in
// the database: with the name, version and release they tell one installation
// of a package from another (its stamp). The install time alone counts
// seconds, and a package erased and installed again within one second keeps
// it; rpm never gives a record number twice.
#define INST_PACKAGE_HEADER "@@PKG %{NAME} %{VERSION} %{RELEASE} %{INSTALLTIME} %{DBINSTANCE}\\n"
constexpr const char kBatchFormat[] = INST_PACKAGE_HEADER "[%{FILEMODES} %{FILEMD5S} %{FILENAMES}\\n]";
constexpr const char kStampFormat[] = INST_PACKAGE_HEADER;
#undef INST_PACKAGE_HEADER
constexpr uint32_t kTypeMask = 0xF000;
constexpr uint32_t kDirectory = 0x4000;

using rpm::RpmQueryArgv;
using runner::QuotedCommandLine;
using runner::ShellQuote;
using runner::ShellQuotePath;

// The files query of packages, by package format and root; none when the
// root is refused.
std::optional<std::string> FilesQuery(const char *root, const char *format, const std::vector<std::string> &packages) {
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

// "<mode> <digest> <path>"
bool ParseFileLine(std::string_view line, ListedFile *f) {
  size_t i = 0;
  uint64_t mode = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    mode = mode * 10 + static_cast<uint64_t>(line[i] - '0');
    if (mode > 0xFFFFFFFFu) return false;
    ++i;
  }
  if (i == 0 || i >= line.size() || line[i] != ' ') return false;
  const size_t digest_end = line.find(' ', i + 1);
  if (digest_end == std::string_view::npos || digest_end + 1 >= line.size()) return false;
  f->mode = static_cast<uint32_t>(mode);
  f->md5.assign(line.substr(i + 1, digest_end - i - 1));
  f->path.assign(line.substr(digest_end + 1));
  return f->path[0] == '/';
}

namespace {

void CountQuery(uint64_t start) {
  if (icldph_rpm_op_time_hdl != nullptr) instcomm_histogram_record(icldph_rpm_op_time_hdl, 0, start);
  instcomm_counter_bump(icldph_rpm_op_counter_hdl, 0);
}

}  // namespace

std::optional<std::string> FilesQueryCommand(const char *package, const char *root, const char *out_file) {
  const std::optional<std::string> query = FilesQuery(root, kFileFormat, {package});
  if (!query) return std::nullopt;
  return *query + " > " + ShellQuotePath(out_file);
}

Status InsertListedFiles(inst_file_table *table, const char *package, int fd, uint64_t begin, uint64_t end,
                         const char *root, uint32_t domain, uint32_t card_type, const CardInstances &instances,
                         const std::string &command, char **err, ViewIndex *index, std::vector<Shadowed> *shadowed) {
  inst::LineReader lines(fd, begin, end);
  std::string_view line;
  uint64_t offset = 0;
  ListedFile f;  // one record for all lines: no allocation per line
  // The test marker is looked for once a package, not once a line.
  const bool parse_marker = RootMarkerPresent(kMarkerParse);
  while (lines.Next(&line, &offset)) {
    if (!ParseFileLine(line, &f)) {
      INST_DEBUG(1, "Error! can't parse line, %d, %.*s ", 0, static_cast<int>(line.size()), line.data());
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
  if (lines.failed()) {
    INST_DEBUG(1, "Error! Failed to read the output of %s", command.c_str());
    inst_errmsg_add_error(err, "Failed to run the command '%s' (%s)\n", command.c_str(), strerror(errno));
    return Status::Failed();
  }
  return Status::OK();
}

namespace {

// The words of a header line "@@PKG name version release installtime record"
// that opens a package's files; stamp is all five.
struct PackageHeader {
  std::string_view name, version, release, stamp;
};

bool IsHeader(std::string_view line) { return line.substr(0, sizeof kBatchHeader - 1) == kBatchHeader; }

// False when the header lacks one of its words or has more.
bool SplitHeader(std::string_view line, PackageHeader *h) {
  const std::string_view words = line.substr(sizeof kBatchHeader - 1);
  const size_t s1 = words.find(' ');
  const size_t s2 = s1 == std::string_view::npos ? s1 : words.find(' ', s1 + 1);
  const size_t s3 = s2 == std::string_view::npos ? s2 : words.find(' ', s2 + 1);
  const size_t s4 = s3 == std::string_view::npos ? s3 : words.find(' ', s3 + 1);
  if (s4 == std::string_view::npos || words.find(' ', s4 + 1) != std::string_view::npos) return false;
  const auto number = [](std::string_view w) {
    return !w.empty() && w.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!number(words.substr(s3 + 1, s4 - s3 - 1)) || !number(words.substr(s4 + 1))) return false;
  *h = {words.substr(0, s1), words.substr(s1 + 1, s2 - s1 - 1), words.substr(s2 + 1, s3 - s2 - 1), words};
  return true;
}

// Checks a batch's output line by line and notes where each package's lines
// lie; nothing of the files is kept.
class BatchScan {
 public:
  BatchScan(const std::vector<std::string> &packages, BatchFiles *out) : packages_(packages), out_(out) {
    out->known.assign(packages.size(), false);
    out->file_lines = 0;
    out->ranges.assign(packages.size(), {0, 0});
    out->stamps.assign(packages.size(), {});
  }

  // line starts at offset; after is where the next line starts.
  bool Line(std::string_view line, uint64_t after) {
    if (IsHeader(line)) {
      // It must be the next package asked for, named by name, name-version or
      // name-version-release.
      PackageHeader h;
      if (!SplitHeader(line, &h) || next_ >= packages_.size()) return false;
      const std::string name(h.name);
      const std::string nv = name + "-" + std::string(h.version);
      const std::string nvr = nv + "-" + std::string(h.release);
      const std::string &want = packages_[next_];
      if (want != name && want != nv && want != nvr) return false;
      current_ = next_++;
      out_->known[current_] = true;
      out_->ranges[current_] = {after, after};
      out_->stamps[current_].assign(h.stamp);
      return true;
    }
    if (current_ >= packages_.size() || !ParseFileLine(line, &file_)) return false;
    out_->ranges[current_].second = after;
    ++out_->file_lines;
    return true;
  }

  bool Finish() const { return next_ == packages_.size(); }

 private:
  const std::vector<std::string> &packages_;
  BatchFiles *out_;
  size_t current_ = ~size_t{0};
  size_t next_ = 0;
  ListedFile file_;
};

// Checks the listing of every installed package's files line by line, notes
// where each package's lines lie, then finds each package asked for in it as
// rpm -q finds a package by its label: by name, else by name-version, else by
// name-version-release, and only where that gives exactly one package.
class AllScan {
 public:
  bool Line(std::string_view line, uint64_t after) {
    if (IsHeader(line)) {
      PackageHeader h;
      if (!SplitHeader(line, &h)) return false;
      labels_.Add(h.name, h.version, h.release);
      sections_.push_back({after, after, 0, std::string(h.stamp)});
      return true;
    }
    if (sections_.empty() || !ParseFileLine(line, &file_)) return false;
    sections_.back().end = after;
    ++sections_.back().lines;
    return true;
  }

  bool Finish(const std::vector<std::string> &packages, BatchFiles *out) const {
    out->known.assign(packages.size(), false);
    out->ranges.assign(packages.size(), {0, 0});
    out->stamps.assign(packages.size(), {});
    out->file_lines = 0;
    for (size_t i = 0; i < packages.size(); ++i) {
      const std::optional<size_t> at = labels_.FindOne(packages[i]);
      if (!at) return false;
      const Section &found = sections_[*at];
      out->known[i] = true;
      out->ranges[i] = {found.begin, found.end};
      out->stamps[i] = found.stamp;
      out->file_lines += found.lines;
    }
    return true;
  }

 private:
  struct Section {
    uint64_t begin, end;
    size_t lines;
    std::string stamp;
  };
  std::vector<Section> sections_;
  rpm::LabelIndex labels_;
  ListedFile file_;
};

// Feeds scan every line of text; false at the first it refuses.
template <class Scan>
bool ScanText(std::string_view text, Scan *scan) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    const size_t stop = nl == std::string_view::npos ? text.size() : nl;
    const size_t after = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!scan->Line(text.substr(at, stop - at), after)) return false;
    at = after;
  }
  return true;
}

// The same for the lines of fd.
template <class Scan>
bool ScanFile(int fd, Scan *scan) {
  inst::LineReader lines(fd, 0);
  std::string_view line;
  uint64_t offset = 0;
  while (lines.Next(&line, &offset)) {
    if (!scan->Line(line, lines.offset_after())) return false;
  }
  return !lines.failed();
}

}  // namespace

bool ParseAllOutput(std::string_view text, const std::vector<std::string> &packages, BatchFiles *out) {
  AllScan scan;
  return ScanText(text, &scan) && scan.Finish(packages, out);
}

bool ParseBatchOutput(std::string_view text, const std::vector<std::string> &packages, BatchFiles *out) {
  BatchScan scan(packages, out);
  return ScanText(text, &scan) && scan.Finish();
}

namespace {

// No packages, no query.
std::optional<std::vector<std::string>> FilesBatchArgv(const std::vector<std::string> &packages, const char *root) {
  if (packages.empty()) return std::nullopt;
  return RootQueryArgv(root, "-q", {"--queryformat", kBatchFormat}, packages);
}

// The files of every installed package: a load path names most of them, and
// listing a header costs about half of finding it by its label.
std::optional<std::vector<std::string>> AllFilesArgv(const std::vector<std::string> & /*packages*/, const char *root) {
  return RootQueryArgv(root, "-qa", {"--queryformat", kBatchFormat}, {});
}

// From this many packages on, the stamps of every installed package are
// listed and each package found in the listing by its label: finding many
// labels one by one costs several times a listed header.
constexpr size_t kStampsListAllFrom = 8;

// The stamps of installed packages, each asked by its label as the files are;
// no packages, no query.
std::optional<std::vector<std::string>> StampsArgv(const std::vector<std::string> &packages, const char *root) {
  if (packages.empty()) return std::nullopt;
  if (packages.size() >= kStampsListAllFrom) {
    return RootQueryArgv(root, "-qa", {"--queryformat", kStampFormat}, {});
  }
  return RootQueryArgv(root, "-q", {"--queryformat", kStampFormat}, packages);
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
    AllScan scan;
    if (!ScanFile(output.fd.get(), &scan) || !scan.Finish(packages, &out) || out.file_lines != 0) return false;
  } else {
    BatchScan scan(packages, &out);
    if (!ScanFile(output.fd.get(), &scan) || !scan.Finish() || out.file_lines != 0) return false;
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
    AllScan scan;
    if (ScanFile(all.get(), &scan) && scan.Finish(packages, out)) {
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
  // The output is read where it lies, a line at a time, now and when each
  // package is loaded.
  out->output = std::move(output.fd);
  BatchScan scan(packages, out);
  return ScanFile(out->output.get(), &scan) && scan.Finish();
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
    const std::optional<std::string> query = FilesQueryCommand(package, root, output.name.c_str());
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
    inst::LineReader lines(output.fd.get(), 0);
    std::string_view line;
    uint64_t offset = 0;
    ListedFile file;
    bool parsed = true;
    while (parsed && lines.Next(&line, &offset)) parsed = ParseFileLine(line, &file);
    Status st;
    if (lines.failed()) {
      INST_DEBUG(1, "Error! Failed to open %s", output.name.c_str());
      inst_errmsg_add_error(&text, "Failed to run the command '%s' (%s)\n", cmd.c_str(), strerror(errno));
      st = Status::Failed();
    } else if (!parsed) {
      INST_DEBUG(1, "Error! can't parse line, %d, %.*s ", 0, static_cast<int>(line.size()), line.data());
      inst_errmsg_add_error(&text, "Failed to parse the output of the command '%s' (%s)\n", cmd.c_str(),
                            strerror(errno));
      if (RootMarkerPresent(kMarkerParseAssert)) exit(1);
      st = Status::Failed();
    } else {
      CardInstances instances;
      if (NewFormat()) instances.status = ReadCardInstances(root, &instances);
      st = InsertListedFiles(table, package, output.fd.get(), 0, inst::LineReader::kToEnd, root,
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
