// The package metadata record: allocation of its buffers, clearing, freeing and
// the debug dump.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/c_boundary.h"
#include "instcomm_status.h"
#include "rpm/mdata_internal.h"
#include "rpm/rpm_log.h"
#include "runner/runner_settings.h"

namespace {

// A metadata record is allocated, filled, dumped and freed here. NewFullRecord gives it zeroed
// text buffers of fixed size, FillRecord writes the parsed values into them and allocates the
// lists, and the cleanup function releases everything. The field tables drive both allocation and
// freeing, so a text buffer must be listed there to be released. Since a record starts zeroed and
// its counts follow its entries, one that was only partly built can go through the same cleanup.
constexpr const char kDebugMarker[] = "/tmp/debug_rpm_install";

// Ties a text member to its buffer size, which includes the terminating NUL.
struct TextField {
  char *rpm_mdata::*member;
  size_t size;
  // Shown to people only: a long value is cut to its field. Every other value
  // is read by the install and must fit whole.
  bool display_only = false;
};

// These fields can be allocated on their own by instcomm_alloc_pkg_group_mdata. None may also
// stand in kOtherFields: its first buffer would be lost and the second freed twice.
constexpr TextField kGroupFields[] = {
    {&rpm_mdata::platform, RPM_MDATA_PLATFORM_SIZE},    {&rpm_mdata::card_type, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::package_type, RPM_MDATA_FIELD_SIZE},   {&rpm_mdata::package_presence, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::pipd, RPM_MDATA_FIELD_SIZE},           {&rpm_mdata::restart_type, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::install_method, RPM_MDATA_FIELD_SIZE},
};

// A buffer gets its size from here, while FillRecord bounds its writes by the size in
// kQueryFields, so the two tables must agree on each field.
constexpr TextField kOtherFields[] = {
    {&rpm_mdata::name, RPM_MDATA_NAME_SIZE},
    {&rpm_mdata::version, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::release, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::tp_release, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::arch, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::license, RPM_MDATA_LICENSE_SIZE, true},
    {&rpm_mdata::vendor, RPM_MDATA_VENDOR_SIZE, true},
    {&rpm_mdata::description, RPM_MDATA_DESCRIPTION_SIZE, true},
    {&rpm_mdata::build_user, RPM_MDATA_BUILD_SIZE, true},
    {&rpm_mdata::build_host, RPM_MDATA_BUILD_SIZE, true},
    {&rpm_mdata::summary, RPM_MDATA_SUMMARY_SIZE, true},
    {&rpm_mdata::os, RPM_MDATA_OS_SIZE},
    {&rpm_mdata::parent_version, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::prefixes, RPM_MDATA_PREFIXES_SIZE},
    {&rpm_mdata::suppcards, RPM_MDATA_FIELD_SIZE},
};

// Scalar fields in the order of the query's keys (BUILDTIME has no text).
constexpr TextField kQueryFields[inst::rpm::kMdataKeyCount] = {
    {&rpm_mdata::suppcards, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::prefixes, RPM_MDATA_PREFIXES_SIZE},
    {&rpm_mdata::name, RPM_MDATA_NAME_SIZE},
    {&rpm_mdata::version, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::release, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::os, RPM_MDATA_OS_SIZE},
    {&rpm_mdata::package_type, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::package_presence, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::restart_type, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::install_method, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::parent_version, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::pipd, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::platform, RPM_MDATA_PLATFORM_SIZE},
    {&rpm_mdata::arch, RPM_MDATA_FIELD_SIZE},
    {nullptr, 0},
    {&rpm_mdata::tp_release, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::build_host, RPM_MDATA_BUILD_SIZE, true},
    {&rpm_mdata::build_user, RPM_MDATA_BUILD_SIZE, true},
    {&rpm_mdata::card_type, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::license, RPM_MDATA_LICENSE_SIZE, true},
    {&rpm_mdata::vendor, RPM_MDATA_VENDOR_SIZE, true},
    {&rpm_mdata::summary, RPM_MDATA_SUMMARY_SIZE, true},
    {&rpm_mdata::description, RPM_MDATA_DESCRIPTION_SIZE, true},
};

// Matched anywhere in a line, not only at its start. A word that ends in '-' needs the hyphen too,
// so "okmykv-" does not cover "okmykvv-".
constexpr const char *kFamilyWords[] = {"okmykv-", "drupel-", "rovozaza-", "selmo-", "lumo",  "okmykvv-",  "quinta",
                                        "halcor",  "orbel",   "pelmet",    "virtek", "tovel", "okmykvwbd-"};

// Overwrites the pointers without freeing them, so the fields must not hold buffers yet. On
// failure the buffers already made stay in the record for the caller to release. Zeroed memory
// makes each new field an empty string.
template <size_t N>
bool AllocFields(rpm_mdata *md, const TextField (&fields)[N]) {
  for (const TextField &f : fields) {
    md->*f.member = static_cast<char *>(calloc(1, f.size));
    if (md->*f.member == nullptr) return false;
  }
  return true;
}

// Leaves the list empty, so freeing it again does nothing.
void FreeStrList(rpm_mdata_str_list &l) {
  if (l.list != nullptr) {
    for (uint32_t i = 0; i < l.count; ++i) free(l.list[i]);
    free(l.list);
  }
  l.list = nullptr;
  l.count = 0;
}

// Heap copies of lines into a string list; false when out of memory (the list
// then holds what was copied).
template <class Pred>
bool CopyLines(const std::vector<std::string> &lines, rpm_mdata_str_list &l, Pred keep) {
  // Counts first so that the array has exactly the needed size. keep must answer the same in both
  // passes, or the second would write past the end.
  size_t n = 0;
  for (const std::string &s : lines) n += keep(s) ? 1 : 0;
  // With nothing to keep, the list stays as it was: NULL and 0 in a fresh record.
  if (n == 0) return true;
  l.list = static_cast<char **>(calloc(n, sizeof(char *)));
  if (l.list == nullptr) return false;
  for (const std::string &s : lines) {
    if (!keep(s)) continue;
    // The copy keeps the line feed that the parser left on the line.
    char *copy = strdup(s.c_str());
    if (copy == nullptr) return false;
    // The count grows only once the copy exists, so FreeStrList sees just the filled entries after
    // a failure.
    l.list[l.count++] = copy;
  }
  return true;
}

// Passing NULL to a %s conversion is undefined, so the dump prints a word in its place.
const char *Or(const char *s) { return s != nullptr ? s : "NULL"; }

void Emit(bool also_log, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats into one fixed buffer; text longer than RPM_DEBUG_INFO_SIZE - 1 characters is cut.
void Emit(bool also_log, const char *fmt, ...) {
  char line[RPM_DEBUG_INFO_SIZE];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  RPM_PRINT_DEBUG(line);
  // The finished line goes in as an argument, so a '%' in a package's text is not read as a
  // conversion.
  if (also_log) RPM_LOG("s", "%s", line);
}

void PrintList(const char *label, const rpm_mdata_str_list &l) {
  Emit(false, "%s.count=%d\n", label, static_cast<int>(l.count));
  // A nonzero count with a NULL list prints only the count.
  for (uint32_t i = 0; i < l.count && l.list != nullptr; ++i) {
    Emit(false, "%s[%d]=%s\n", label, static_cast<int>(i), Or(l.list[i]));
  }
}

}  // namespace

namespace inst::rpm {

MdataPtr NewFullRecord(Status *st) {
  rpm_mdata *md = static_cast<rpm_mdata *>(calloc(1, sizeof(rpm_mdata)));
  if (md == nullptr) {
    *st = Status::NoMemory();
    return nullptr;
  }
  *st = Status::Code(instcomm_alloc_pkg_mdata_all(&md));
  // When the allocation failed, it has already freed the record and set md to NULL, so the
  // returned pointer is empty and nothing is freed twice.
  return MdataPtr(md);
}

// The result is NUL-terminated whenever there is a buffer: with cap 8, "abcdefghij" becomes
// "abcdefg". The cut counts bytes and may fall inside a multibyte character.
void SetText(char *buf, size_t cap, std::string_view value) {
  if (buf == nullptr || cap == 0) return;
  const size_t n = value.size() < cap - 1 ? value.size() : cap - 1;
  memcpy(buf, value.data(), n);
  buf[n] = '\0';
}

bool IsManualInputPkg(std::string_view line) {
  for (const char *w : kFamilyWords) {
    if (line.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Needs a fresh record: the lists are overwritten or appended to without being freed first. After
// an error the record is partly filled and still belongs to the caller, who frees it as usual.
// pkg_arg is read only when there are conflicts.
uint64_t FillRecord(rpm_mdata *md, const ParsedMdata &p, const char *pkg_arg) {
  const uint64_t nomem = instcomm_status_error(INSTCOMM_E_NOMEM);
  for (size_t i = 0; i < kMdataKeyCount; ++i) {
    const TextField &f = kQueryFields[i];
    // BUILDTIME has no text buffer; its parsed number is stored after the loop.
    if (f.member == nullptr) continue;
    // A value cut to its field would be read as another one (a card list
    // that lost its last cards): the record is refused instead.
    if (!f.display_only && p.values[i].size() >= f.size) {
      // One byte is kept for the NUL, so a field of 64 bytes holds 63 characters and a value of 64
      // is refused. The message gives the usable length.
      RPM_LOG("sdd", "RPMERROR: %s value of %d characters does not fit its field of %d\n", kMdataKeys[i],
              static_cast<int>(p.values[i].size()), static_cast<int>(f.size - 1));
      return instcomm_status_error(INSTCOMM_E_FAILED);
    }
    // Only a display-only value can still be cut here.
    SetText(md->*f.member, f.size, p.values[i]);
  }
  md->buildtime = p.buildtime;
  auto all = [](const std::string &) { return true; };
  auto kept = [](const std::string &s) { return IsManualInputPkg(s); };
  // The requires and obsoletes lines are each copied twice, once in full and once filtered. The
  // two lists share no strings, so each can be freed on its own.
  if (!CopyLines(p.requires_lines, md->prerequisites_all, all) ||
      !CopyLines(p.requires_lines, md->prerequisites, kept) || !CopyLines(p.obsoletes_lines, md->supercedes_all, all) ||
      !CopyLines(p.obsoletes_lines, md->supercedes, kept)) {
    return nomem;
  }
  if (!p.provides_lines.empty()) {
    // One entry for every line, with no filter. Zeroed entries matter here, because cleanup may
    // meet one whose strings were not all copied.
    md->provides = static_cast<provide_info *>(calloc(p.provides_lines.size(), sizeof(provide_info)));
    if (md->provides == nullptr) return nomem;
    std::string name, relop, version;
    for (const std::string &line : p.provides_lines) {
      SplitProvideLine(line, name, relop, version);
      // Counted before its strings are copied, so that cleanup also reaches an entry left
      // half-filled by a failed strdup.
      provide_info &e = md->provides[md->provides_count++];
      // A missing token becomes an allocated empty string, not NULL.
      e.name = strdup(name.c_str());
      e.version = strdup(version.c_str());
      e.relop = strdup(relop.c_str());
      if (e.name == nullptr || e.version == nullptr || e.relop == nullptr) return nomem;
    }
  }
  if (!p.conflicts_lines.empty()) {
    // "/repo/foo.rpm" gives "foo.rpm"; an argument without a slash is used whole.
    const char *slash = strrchr(pkg_arg, '/');
    const char *base = slash != nullptr ? slash + 1 : pkg_arg;
    md->conflicts = static_cast<conflicts_info *>(calloc(p.conflicts_lines.size(), sizeof(conflicts_info)));
    if (md->conflicts == nullptr) return nomem;
    for (const std::string &line : p.conflicts_lines) {
      conflicts_info &e = md->conflicts[md->conflicts_count++];
      std::string_view v = line;
      // Unlike the string lists, a conflict name drops its line feed. It is otherwise the whole
      // line, operator and version included: "foo < 2.0\n" becomes "foo < 2.0".
      if (!v.empty() && v.back() == '\n') v.remove_suffix(1);
      // The shortened view has no NUL at its end, so the length must be given.
      e.name = strndup(v.data(), v.size());
      e.package = strdup(base);
      if (e.name == nullptr || e.package == nullptr) return nomem;
    }
  }
  return 0;
}

namespace {
thread_local int t_debug_scope = -1;  // -1: no scope; else the scope's answer
}  // namespace

bool MdataDebugOn() {
  // Outside a scope, each call looks at the marker again.
  if (t_debug_scope >= 0) return t_debug_scope != 0;
  return inst::runner::RootMarkerPresent(kDebugMarker);
}

DebugScope::DebugScope() : saved_(t_debug_scope) {
  // Only the outermost scope looks at the marker; a nested one keeps the answer already found, so
  // the setting cannot change midway.
  if (saved_ < 0) t_debug_scope = inst::runner::RootMarkerPresent(kDebugMarker) ? 1 : 0;
}

// A nested scope puts back the same answer, the outermost puts back -1. Scopes must therefore end
// in reverse order on the thread that began them.
DebugScope::~DebugScope() { t_debug_scope = saved_; }

void DebugLine(const char *fmt, ...) {
  // Checked before formatting, so a quiet run skips that work, though the caller's arguments are
  // still evaluated.
  if (!MdataDebugOn()) return;
  char line[RPM_DEBUG_INFO_SIZE];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  RPM_PRINT_DEBUGI(line);
}

}  // namespace inst::rpm

extern "C" {

// Takes an existing zeroed record. When memory runs out the whole record is freed, not just this
// group, and *md becomes NULL.
uint64_t instcomm_alloc_pkg_group_mdata(rpm_mdata **md) {
  const inst::CancelHold exported;
  if (md == nullptr || *md == nullptr) return instcomm_status_error(INSTCOMM_E_INVALID);
  if (!AllocFields(*md, kGroupFields)) {
    instcomm_rpm_cleanup_package_mdata(md);
    return instcomm_status_error(INSTCOMM_E_NOMEM);
  }
  return 0;
}

uint64_t instcomm_alloc_pkg_mdata_all(rpm_mdata **md) {
  const inst::CancelHold exported;
  if (md == nullptr || *md == nullptr) return instcomm_status_error(INSTCOMM_E_INVALID);
  // On failure the record is already gone, so nothing below may touch *md.
  if (const uint64_t st = instcomm_alloc_pkg_group_mdata(md); st != 0) return st;
  if (!AllocFields(*md, kOtherFields)) {
    instcomm_rpm_cleanup_package_mdata(md);
    return instcomm_status_error(INSTCOMM_E_NOMEM);
  }
  return 0;
}

// Clears without freeing, so it is for a record that owns nothing yet; buffers it already held
// would be lost.
void init_package_mdata(rpm_mdata *md) {
  const inst::CancelHold exported;
  if (md != nullptr) memset(md, 0, sizeof *md);
}

// Accepts NULL and a pointer to NULL, and clears the caller's pointer, so a second call does
// nothing. Every pointer in the record must be NULL or come from malloc's family, which is why
// records have to start zeroed.
void instcomm_rpm_cleanup_package_mdata(rpm_mdata **mdp) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  if (mdp == nullptr) return;
  rpm_mdata *md = *mdp;
  *mdp = nullptr;
  if (md == nullptr) return;
  // free ignores NULL, so fields that were never allocated need no test.
  for (const TextField &f : kGroupFields) free(md->*f.member);
  for (const TextField &f : kOtherFields) free(md->*f.member);
  FreeStrList(md->prerequisites_all);
  FreeStrList(md->prerequisites);
  FreeStrList(md->supercedes_all);
  FreeStrList(md->supercedes);
  if (md->provides != nullptr) {
    // The last entry may be half-filled after a failed FillRecord; its missing strings are NULL.
    for (uint32_t i = 0; i < md->provides_count; ++i) {
      free(md->provides[i].name);
      free(md->provides[i].version);
      free(md->provides[i].relop);
    }
    free(md->provides);
  }
  if (md->conflicts != nullptr) {
    for (uint32_t i = 0; i < md->conflicts_count; ++i) {
      free(md->conflicts[i].name);
      free(md->conflicts[i].package);
    }
    free(md->conflicts);
  }
  // The record itself is freed too, so it must be a heap allocation, not a local variable.
  free(md);
}

// Prints nothing unless debugging is on, and copes with a NULL record and NULL fields.
void print_package_mdata(const rpm_mdata *md) {
  inst::CallGuardedVoid([&] {
    if (!inst::rpm::MdataDebugOn()) return;
    if (md == nullptr) {
      Emit(false, "pkg_mdata is NULL\n");
      return;
    }
    // All the values of one call share a single line buffer, so a long early value can push later
    // ones out of the output.
    Emit(true,
         "%s: Package name=%s, version=%s, release=%s, arch=%s, license=%s, vendor=%s, build_user=%s, "
         "build_host=%s\n",
         "print_package_mdata", Or(md->name), Or(md->version), Or(md->release), Or(md->arch), Or(md->license),
         Or(md->vendor), Or(md->build_user), Or(md->build_host));
    Emit(true,
         "platform=%s, card_type=%s, package_type=%s, package_presence=%s, package_PIPD=%s, restart_type=%s, "
         "install_method=%s\n",
         Or(md->platform), Or(md->card_type), Or(md->package_type), Or(md->package_presence), Or(md->pipd),
         Or(md->restart_type), Or(md->install_method));
    Emit(true, "os=%s, suppcards=%s, parent_version=%s, prefixes=%s\n", Or(md->os), Or(md->suppcards),
         Or(md->parent_version), Or(md->prefixes));
    // From here on the text goes to the debug print only, not to the log, as the false argument
    // says.
    Emit(false, "summary=%s\n", Or(md->summary));
    Emit(false, "description=%s\n", Or(md->description));
    PrintList("prerequisites_all", md->prerequisites_all);
    PrintList("prerequisites", md->prerequisites);
    PrintList("supercedes_all", md->supercedes_all);
    PrintList("supercedes", md->supercedes);
    Emit(false, "provides_count=%d\n", static_cast<int>(md->provides_count));
    for (uint32_t i = 0; i < md->provides_count && md->provides != nullptr; ++i) {
      const provide_info &p = md->provides[i];
      Emit(false, "provides[%d]=Name %s Relational O %s version %s\n", static_cast<int>(i), Or(p.name), Or(p.relop),
           Or(p.version));
    }
  });
}

}  // extern "C"
