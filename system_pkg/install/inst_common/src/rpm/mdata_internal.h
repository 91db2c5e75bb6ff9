// What the metadata record, its cache and its users share inside the library.
#ifndef INST_RPM_MDATA_INTERNAL_H
#define INST_RPM_MDATA_INTERNAL_H

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "instcomm_rpm.h"
#include "rpm/mdata_parse.h"
#include "rpmcmd/rpm_query.h"
#include "runner/db_locks.h"
#include "base/status.h"
#include "base/work_dir.h"

namespace inst::rpm {

struct MdataFree {
  void operator()(rpm_mdata *md) const { instcomm_rpm_cleanup_package_mdata(&md); }
};
using MdataPtr = std::unique_ptr<rpm_mdata, MdataFree>;

// A fresh record with every text buffer allocated; *st 0x802 when out of
// memory (then NULL).
MdataPtr NewFullRecord(Status *st);

// Copies value into a text buffer of cap bytes, cut to fit.
void SetText(char *buf, size_t cap, std::string_view value);

// Fills a record of NewFullRecord from a parsed query record: every scalar,
// the four string lists (kept lines by the name filter), provides and
// conflicts (their package being the final path component of pkg_arg).
// 0x801 when a scalar value does not fit its field.
uint64_t FillRecord(rpm_mdata *md, const ParsedMdata &p, const char *pkg_arg);

// The lines that name one of the system's own packages.
bool IsManualInputPkg(std::string_view line);

// Whether "/tmp/debug_rpm_install" turns the metadata debug dumps on.
bool MdataDebugOn();

// Within its life on this thread, MdataDebugOn answers what it found when the
// scope began: one look at the marker for a whole lookup.
class DebugScope {
 public:
  DebugScope();
  ~DebugScope();
  DebugScope(const DebugScope &) = delete;
  DebugScope &operator=(const DebugScope &) = delete;

 private:
  int saved_;
};

// "RPMDEBUG: <text>" to the trace and the install log while debugging is on.
void DebugLine(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The template of a metadata query's private work directory (an
// inst::WorkDir): under the install tmpfs or "/tmp".
std::string QueryDirTemplate();

// The installation tool chain's rpm query wrapper: rpm with the custom tags.
inline constexpr char kWrapper[] = "/opt/vexil/tessarin/bin/rpm_query_wrapper";

// Where a query runs: the wrapper, or for an installed package under root the
// wrapper copied into the root and run there, in the chroot form RpmQueryArgv
// builds. A root that begins with '-' goes as "./-..." so chroot cannot read
// it as an option.
struct QueryProgram {
  std::string root;
  std::string program = kWrapper;
};
QueryProgram ProgramFor(bool installed, const char *root);

// rpm's standard error, line by line, as "RPMWARNING: rpm: " lines of the log.
void LogErrorOutput(const std::string &text);

// Copies the query wrapper into root's "root/" for a run there by chroot: the
// root's own wrapper (V2) when it has one, else this system's (V1).
void PutWrapperIntoRoot(const std::string &root);

// Reads a whole file that is no larger than max_size. False when it cannot be
// opened or read, or is too large (*too_large set).
bool ReadWholeFile(const std::string &path, size_t max_size, std::string &out, bool *too_large = nullptr);

// RpmQueryArgv under root; a root it refuses is told to the install log.
std::optional<std::vector<std::string>> RootQueryArgv(const char *root, RootForm form, std::string_view query,
                                                      const std::vector<std::string> &options,
                                                      const std::vector<std::string> &operands,
                                                      std::string_view program = "rpm");

// Removes the rpm database environment files that `where` names, but only when
// no process holds them (another rpm may be using them).
void RemoveDbEnvFilesIfUnheld(const inst::runner::DbLockFiles &where);

}  // namespace inst::rpm

#endif
