// Caller-owned metadata of package files, the "rpm -qi" lines of an installed
// package, and the service packs that name an RPM.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "base/inst_debug.h"
#include "inst_errmsg.h"
#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "rpm/mdata_cache.h"
#include "rpm/mdata_internal.h"
#include "rpm/rpm_log.h"
#include "runner/runner_settings.h"
#include "rpmcmd/rpm_args.h"
#include "runner/rpm_policy.h"
#include "rpmcmd/rpm_query.h"
#include "base/shell_quote.h"
#include "base/unique_fd.h"

namespace {

using inst::Status;

// Gives C callers their own heap copies of package data that the library gathers through rpm. For
// package files, the exported calls check their arguments, fill the shared metadata cache with one
// batch, then look each path up and deep-copy the cached record, so a caller's record doesn't
// depend on the cache. The global format flag decides whether package types come from the cached
// record or from a separate GROUP query. The installed-package call bypasses the cache and returns
// raw query lines from a work file, while the service pack call only searches the list it is
// handed. Results reach the output pointers only once they are complete.
struct TextCopy {
  char *rpm_mdata::*member;
  size_t size;
};

// Each entry pairs a text member with the size SetText is given for it, so the size must be the
// one that member's buffer really has. A text member missing here is not carried into the caller's
// copy; build time, string lists and dependencies are copied separately in CopiesOfFiles.
constexpr TextCopy kCopied[] = {
    {&rpm_mdata::name, RPM_MDATA_NAME_SIZE},
    {&rpm_mdata::version, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::release, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::tp_release, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::arch, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::vendor, RPM_MDATA_VENDOR_SIZE},
    {&rpm_mdata::package_type, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::package_presence, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::pipd, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::restart_type, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::install_method, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::platform, RPM_MDATA_PLATFORM_SIZE},
    {&rpm_mdata::card_type, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::build_host, RPM_MDATA_BUILD_SIZE},
    {&rpm_mdata::build_user, RPM_MDATA_BUILD_SIZE},
    {&rpm_mdata::license, RPM_MDATA_LICENSE_SIZE},
    {&rpm_mdata::summary, RPM_MDATA_SUMMARY_SIZE},
    {&rpm_mdata::description, RPM_MDATA_DESCRIPTION_SIZE},
    // A copy carries the rest of the record as well.
    {&rpm_mdata::os, RPM_MDATA_OS_SIZE},
    {&rpm_mdata::parent_version, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::suppcards, RPM_MDATA_FIELD_SIZE},
    {&rpm_mdata::prefixes, RPM_MDATA_PREFIXES_SIZE},
};

// Deep-copies one list into a target that must start out empty. A zero count succeeds and leaves
// the target untouched; a nonzero count with a null list, or a null entry, is Invalid.
Status CopyStrList(const rpm_mdata_str_list &from, rpm_mdata_str_list &to) {
  if (from.count == 0) return Status::OK();
  if (from.list == nullptr) return Status::Invalid();
  to.list = static_cast<char **>(calloc(from.count, sizeof(char *)));
  if (to.list == nullptr) return Status::NoMemory();
  for (uint32_t i = 0; i < from.count; ++i) {
    if (from.list[i] == nullptr) return Status::Invalid();
    if ((to.list[i] = strdup(from.list[i])) == nullptr) return Status::NoMemory();
    // The count rises only after the string is stored, so it covers exactly the filled slots if a
    // later strdup fails. With three strings and a failure on the third, count stays 2.
    to.count = i + 1;
  }
  return Status::OK();
}

// Deep-copies provides and conflicts into a record that has none yet. Unlike CopyStrList, a
// nonzero count with a null array is taken as having no entries, and null strings become "". The
// only failure it returns is NoMemory.
Status CopyDeps(const rpm_mdata &from, rpm_mdata &to) {
  if (from.provides_count != 0 && from.provides != nullptr) {
    to.provides = static_cast<provide_info *>(calloc(from.provides_count, sizeof(provide_info)));
    if (to.provides == nullptr) return Status::NoMemory();
    for (uint32_t i = 0; i < from.provides_count; ++i) {
      const provide_info &f = from.provides[i];
      // The count is raised before the strings are made, so an entry whose strdup failed is still
      // counted and the strings it did get stay reachable. Its other pointers are null.
      provide_info &t = to.provides[to.provides_count++];
      t.name = strdup(f.name != nullptr ? f.name : "");
      t.version = strdup(f.version != nullptr ? f.version : "");
      t.relop = strdup(f.relop != nullptr ? f.relop : "");
      if (t.name == nullptr || t.version == nullptr || t.relop == nullptr) return Status::NoMemory();
    }
  }
  if (from.conflicts_count != 0 && from.conflicts != nullptr) {
    to.conflicts = static_cast<conflicts_info *>(calloc(from.conflicts_count, sizeof(conflicts_info)));
    if (to.conflicts == nullptr) return Status::NoMemory();
    for (uint32_t i = 0; i < from.conflicts_count; ++i) {
      const conflicts_info &f = from.conflicts[i];
      conflicts_info &t = to.conflicts[to.conflicts_count++];
      t.name = strdup(f.name != nullptr ? f.name : "");
      t.package = strdup(f.package != nullptr ? f.package : "");
      if (t.name == nullptr || t.package == nullptr) return Status::NoMemory();
    }
  }
  return Status::OK();
}

// Releases librpm's global state when the hosting process has librpm loaded;
// the library itself does not load it.
void ReleaseLibrpmState() {
  // RTLD_NOLOAD yields a handle only if the library is already in the process, but still takes a
  // reference on it, which the dlclose below gives back.
  void *lib = dlopen("librpm.so.9", RTLD_LAZY | RTLD_NOLOAD);
  if (lib == nullptr) return;
  using TsFree = void *(*)(void *);
  using FreeMacros = void (*)(void *);
  using FreeRpmrc = void (*)(void);
  // Each symbol is looked up by itself, so one that is absent is skipped and the others still run.
  if (auto f = reinterpret_cast<TsFree>(dlsym(lib, "rpmtsFree")); f != nullptr) (void)f(nullptr);
  if (auto f = reinterpret_cast<FreeMacros>(dlsym(lib, "rpmFreeMacros")); f != nullptr) f(nullptr);
  if (auto f = reinterpret_cast<FreeRpmrc>(dlsym(lib, "rpmFreeRpmrc")); f != nullptr) f();
  dlclose(lib);
}

// The old package format's type of each package file: item 4 of its GROUP
// ("SMU", "PACKAGE"), "" where the GROUP has none. False when rpm could not say.
bool OldFormatTypes(uint32_t count, char **paths, std::vector<std::string> &types) {
  // The doubled backslash passes \n as two characters, which rpm's query format turns into a
  // newline after each GROUP. That gives one output line per package, in the order of the paths.
  const inst::rpm::RpmCommandArgs args(inst::rpm::RpmQueryArgv("-qp", {"--qf", "%{GROUP}\\n"}, {}),
                                       std::vector<std::string>(paths, paths + count));
  if (!args.ok()) return false;
  inst::runner::RpmJob job;
  job.argv = args.words();
  job.sync_after = false;
  inst::runner::RpmOutput output;
  job.out = &output;
  if (inst::runner::RpmRun(job) != 0) return false;
  types.clear();
  for (size_t at = 0; at < output.text.size();) {
    size_t nl = output.text.find('\n', at);
    // Output that doesn't end in a newline still yields its last line. An empty line yields an
    // entry too, which keeps the later types at their positions.
    if (nl == std::string::npos) nl = output.text.size();
    const std::string group = output.text.substr(at, nl - at);
    char *item = nullptr;
    // The vector makes its own string from item, so item can be freed right after.
    types.emplace_back(instcomm_rpm_get_group_item(group.c_str(), RPM_GROUP_ITEM_TYPE, &item) == 0 ? item : "");
    free(item);
    at = nl + 1;
  }
  // Types are matched to paths by position alone, so a differing number of lines makes the whole
  // result unusable. Three paths answered by "A\nB\n" give two types and return false.
  return types.size() == count;
}

// Builds all the copies before publishing any. Until the end the records belong to the local
// vector, so every early return frees those already made and leaves *out unwritten.
Status CopiesOfFiles(uint32_t count, char **paths, rpm_mdata ***out, char **text) {
  std::vector<inst::rpm::MdataPtr> copies(count);
  // The old format's records carry what its rules read: name, version and the
  // type from the GROUP, beside the rest of the query.
  std::vector<std::string> old_types;
  // With the new format the query is skipped and old_types stays empty, which the copy loop below
  // uses as its sign to keep the cached package type.
  if (g_inst_pkg_fmt_info.new_fmt == 0 && !OldFormatTypes(count, paths, old_types)) {
    RPM_LOG("s", "RPMERROR: %s Failed to fetch the package types\n", "instcomm_rpm_get_rpm_mdata_from_files");
    return Status::Invalid();
  }
  {
    // One rpm run for every file the cache lacks; the lookups below then hit.
    inst::rpm::PrefetchPackageFiles(std::vector<std::string>(paths, paths + count));
    for (uint32_t i = 0; i < count; ++i) {
      Status st;
      inst::rpm::MdataPtr copy = inst::rpm::NewFullRecord(&st);
      if (!copy) {
        RPM_LOG("sD", "RPMERROR: %s Failed to allocate pkg mdata rc = %ld\n", "instcomm_rpm_get_rpm_mdata_from_files",
                static_cast<long>(st.code()));
        inst_errmsg_add_error(text, "Failed to allocate memory");
        return st;
      }
      RPM_LOG("s", "RPMINFO: Name %s\n", paths[i]);
      rpm_mdata *cached = nullptr;
      // The record found stays the cache's property: it is only read here and must not be freed or
      // handed to the caller.
      st = Status::Code(search_in_list(paths[i], 0, &cached, nullptr));
      if (!st.ok() || cached == nullptr) {
        // A lookup that succeeds without giving a record must not be returned as success, since
        // *out would be left unset.
        if (st.ok()) st = Status::Invalid();
        RPM_LOG("sD", "RPMERROR: %s Failed to fetch rpm mdatainfo rc = %ld\n", "instcomm_rpm_get_rpm_mdata_from_files",
                static_cast<long>(st.code()));
        return st;
      }
      for (const TextCopy &c : kCopied) inst::rpm::SetText(copy.get()->*c.member, c.size, cached->*c.member);
      // Runs after the table copy because it overwrites the package type set there. Index i is the
      // path's position, as in old_types.
      if (!old_types.empty()) inst::rpm::SetText(copy->package_type, RPM_MDATA_FIELD_SIZE, old_types[i].c_str());
      copy->buildtime = cached->buildtime;
      const rpm_mdata &m = *copy;
      RPM_LOG("ssssssssssssssssss",
              "RPMINFO: Name %s \n Version %s \n Release %s\ntp_release %s\n arch %s\n vendor %s\n package_type "
              "%s\npackage_presence %s\n PIPD %s\n restart_type %s\ninstall_method %s\n platform %s\n card_type "
              "%s\nbuild_host %s\n build_user %s\n license %s\nsummary %s\n description %s\n",
              m.name, m.version, m.release, m.tp_release, m.arch, m.vendor, m.package_type, m.package_presence, m.pipd,
              m.restart_type, m.install_method, m.platform, m.card_type, m.build_host, m.build_user, m.license,
              m.summary, m.description);
      // These member pointers are to const lists, so the target needs the cast below; the record
      // behind it is not const.
      const rpm_mdata_str_list rpm_mdata::*lists[] = {&rpm_mdata::prerequisites_all, &rpm_mdata::prerequisites,
                                                      &rpm_mdata::supercedes_all, &rpm_mdata::supercedes};
      for (auto l : lists) {
        st = CopyStrList(cached->*l, const_cast<rpm_mdata_str_list &>(copy.get()->*l));
        if (!st.ok()) {
          // Only an allocation failure adds text for the caller; a malformed cached list is
          // reported by its status alone.
          if (st == Status::NoMemory()) inst_errmsg_add_error(text, "Failed to allocate memory");
          return st;
        }
      }
      if (!(st = CopyDeps(*cached, *copy)).ok()) {
        inst_errmsg_add_error(text, "Failed to allocate memory");
        return st;
      }
      print_package_mdata(copy.get());
      copies[i] = std::move(copy);
    }
  }
  // The array is allocated while the vector still owns the records, so a failure here frees them
  // all.
  rpm_mdata **array = static_cast<rpm_mdata **>(calloc(count, sizeof(rpm_mdata *)));
  if (array == nullptr) {
    RPM_TRACE("", "Failed to create package meta-data list: no enough memory space\n");
    inst_errmsg_add_error(text, "Failed to allocate memory");
    return Status::PlainErrno(ENOMEM);
  }
  // Nothing can fail from here on, so ownership of all records passes to the array together.
  for (uint32_t i = 0; i < count; ++i) array[i] = copies[i].release();
  *out = array;
  return Status::OK();
}

}  // namespace

extern "C" {

// Checks the list first, so its error code wins over the EINVAL for a null out. The caller then
// owns the array and each record in it.
uint64_t instcomm_rpm_get_rpm_mdata_from_files(uint32_t count, char **paths, rpm_mdata ***out, char **err) {
  if (const uint32_t bad = check_package_list(count, paths); bad != 0 || out == nullptr) {
    RPM_TRACE("s", "Invalid argument(s) passed to function %s\n", __func__);
    return bad != 0 ? bad : Status::PlainErrno(EINVAL).code();
  }
  // Declared outside the guarded call, so that message text already added survives whichever way
  // that call ends.
  char *text = nullptr;
  const uint64_t st = inst::CallGuarded(Status::PlainErrno(ENOMEM), Status::Failed(),
                                        [&] { return CopiesOfFiles(count, paths, out, &text); });
  // Runs after failures as well as successes, but only for the old format.
  if (g_inst_pkg_fmt_info.new_fmt == 0) ReleaseLibrpmState();
  // An ENOMEM status can arrive without any text. The null test keeps the message from being added
  // twice when CopiesOfFiles has already set it.
  if (st == Status::PlainErrno(ENOMEM).code() && text == nullptr)
    inst_errmsg_add_error(&text, "Failed to allocate memory");
  // The text is the caller's now, or freed.
  inst_errmsg_hand_over(err, text);
  return st;
}

// Wraps the path in a list of one and uses the list call. The error text is dropped, so the caller
// learns only the status, and *out is unchanged on failure.
uint64_t instcomm_rpm_get_rpm_mdata_from_file(const char *path, rpm_mdata **out) {
  const inst::ExportedCall exported;
  if (out == nullptr) return Status::PlainErrno(EINVAL).code();
  char *p = const_cast<char *>(path);
  rpm_mdata **array = nullptr;
  char *err = nullptr;
  const uint64_t st = instcomm_rpm_get_rpm_mdata_from_files(1, &p, &array, &err);
  free(err);
  if (st != 0) {
    RPM_LOG("sD", "Failed to get meta-data from RPM %s, rc=%ld\n", path != nullptr ? path : "(null)",
            static_cast<long>(st));
    return st;
  }
  *out = array[0];
  // Frees just the one-slot array; the record it pointed to now belongs to the caller.
  free(array);
  return 0;
}

// Runs rpm -qi through a shell with its output sent to a work file, then returns the lines as
// separately allocated strings. Every failure gives the same Failed status and leaves *lines and
// *count unwritten.
uint64_t instcomm_rpm_get_rpm_mdata_for_installed_pkg(const char *pkg, const char *root, char ***lines,
                                                      int32_t *count) {
  const Status failed = Status::Failed();
  INST_DEBUG(2, "Entering function %s, root %s\n", __func__, root != nullptr ? root : "null");
  const uint64_t st = inst::CallGuarded(failed, [&] {
    // A name starting with '-' is refused because rpm would read it as an option instead of a
    // package.
    if (pkg == nullptr || lines == nullptr || count == nullptr || pkg[0] == '-') return failed;
    using inst::runner::ShellQuote;
    using inst::runner::ShellQuotePath;
    const bool new_fmt = g_inst_pkg_fmt_info.new_fmt != 0;
    // A work file of this call's own, empty before the run, so nothing of an
    // earlier call can come first.
    inst::WorkDir work;
    if (work.Make(inst::rpm::QueryDirTemplate()) != 0) return failed;
    const std::string file = work.File("show_which_detail.txt");
    const inst::rpm::RootForm form = new_fmt ? inst::rpm::RootForm::kChroot : inst::rpm::RootForm::kRootOption;
    const auto argv = inst::rpm::RootQueryArgv(root, form, "-qi", {}, {pkg});
    if (!argv) return failed;
    // The redirection needs a shell, so the rpm words and the file path are quoted to reach it
    // unchanged.
    const std::string cmd = inst::runner::QuotedCommandLine(*argv) + " >> " + ShellQuotePath(file);
    INST_DEBUG(2, "RPM CMD START:  %s\n", cmd.c_str());
    if (instcomm_rpm_retry_on_failure(cmd.c_str(), 1) != 0) {
      INST_DEBUG(1, "Error! system command failed\n\n");
      return failed;
    }
    std::string text;
    if (!inst::rpm::ReadWholeFile(file, 64u << 20, text)) {
      INST_DEBUG(1, "Error! fopen failed\n\n");
      return failed;
    }
    std::vector<std::string> out;
    size_t pos = 0;
    // Splits at newlines and keeps blank lines, but a final newline adds no extra entry:
    // "a\n\nb\n" gives "a", "" and "b".
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      out.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    if (out.empty()) {
      INST_DEBUG(1, "Error! No metadata read\n\n");
      return failed;
    }
    char **array = static_cast<char **>(calloc(out.size(), sizeof(char *)));
    if (array == nullptr) {
      INST_DEBUG(1, "Error! failed to allocate memory\n\n");
      return failed;
    }
    for (size_t i = 0; i < out.size(); ++i) {
      if ((array[i] = strdup(out[i].c_str())) == nullptr) {
        INST_DEBUG(1, "Error! failed to allocate memory\n\n");
        // Passes i, the number of strings stored so far, because slot i is the one whose strdup
        // failed.
        inst_free_string_list(static_cast<uint32_t>(i), &array);
        return failed;
      }
    }
    *lines = array;
    *count = static_cast<int32_t>(out.size());
    return Status::OK();
  });
  INST_DEBUG(2, "Leaving  function %s, rc = %lx\n", __func__, static_cast<unsigned long>(st));
  return st;
}

// Fills two parallel arrays, names[i] and details[i], with one pair per matching service pack in
// list order. A null or empty pack list returns OK without touching the outputs, so callers should
// set them beforehand. When packs exist but none match, the outputs are set, with count 0 and both
// arrays still allocated for the caller to free.
uint64_t instcomm_get_sp_names_from_rpm(const service_pack *sp, const char *rpm, char ***names, uint32_t *count,
                                        sp_detail **details) {
  // func captures the name here because __func__ inside the lambda would name the lambda's own
  // call operator.
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&, func = __func__] {
    if (names == nullptr || count == nullptr || details == nullptr) return Status::Invalid();
    if (sp == nullptr) {
      if (inst::runner::RootMarkerPresent("/tmp/enable_sp_debugs")) RPM_LOG("s", "SPDEBUG: %s No SP info\n", func);
      return Status::OK();
    }
    const bool dbg = inst::runner::RootMarkerPresent("/tmp/enable_sp_debugs");
    if (dbg) RPM_LOG("sd", "SPDEBUG: %s Found %d sp's in input list\n", func, static_cast<int>(sp->count));
    if (sp->count == 0 || sp->sp_details == nullptr) return Status::OK();
    // One slot per pack is enough, since a pack is added at most once.
    char **name_list = static_cast<char **>(calloc(sp->count, sizeof(char *)));
    sp_detail *dups = static_cast<sp_detail *>(calloc(sp->count, sizeof(sp_detail)));
    uint32_t n = 0;
    // Frees only the n complete pairs and then the arrays. An entry still being built at index n
    // must be cleaned up before this is called.
    auto release_all = [&] {
      for (uint32_t i = 0; i < n; ++i) marsh_sp_detail_free_ext(&dups[i], free, nullptr, 0);
      inst_free_string_list(n, &name_list);
      free(name_list);
      free(dups);
    };
    if (name_list == nullptr || dups == nullptr) {
      free(name_list);
      free(dups);
      return Status::NoMemory();
    }
    for (uint32_t i = 0; i < sp->count; ++i) {
      const sp_detail &d = sp->sp_details[i];
      const char *sp_name = d.name != nullptr ? d.name : "(null)";
      if (dbg) {
        RPM_LOG("ss", "SPDEBUG:Checking if rpm %s belongs to SP %s\n", rpm != nullptr ? rpm : "(null)", sp_name);
        RPM_LOG("d", "SPDEBUG: No of rpms : %d\n", static_cast<int>(d.rpm_count));
      }
      for (uint32_t j = 0; j < d.rpm_count && d.rpms != nullptr; ++j) {
        const char *entry = d.rpms[j] != nullptr ? d.rpms[j] : "";
        if (dbg)
          RPM_LOG("dss", "SPDEBUG: RPM %d %s comparing with %s\n", static_cast<int>(j), entry,
                  rpm != nullptr ? rpm : "(null)");
        // This is a substring test, so "abc" matches both "abc-1.0" and "xabc-2.0". A null rpm
        // skips the test, and every pack with at least one listed RPM matches on its first entry.
        if (rpm != nullptr && strstr(entry, rpm) == nullptr) continue;
        if (dbg) RPM_LOG("", "SPDEBUG: Match found\n");
        name_list[n] = strdup(sp_name);
        if (name_list[n] == nullptr) {
          release_all();
          return Status::NoMemory();
        }
        if (marsh_sp_detail_duplicate(&dups[n], &d, malloc, 0) != 0) {
          if (dbg) RPM_LOG("s", "SPDEBUG: %s Failed to duplicate sp_detail\n", func);
          // The failed duplicate may be partly filled, and release_all stops before index n, so
          // this entry and its name are released here.
          marsh_sp_detail_free_ext(&dups[n], free, nullptr, 0);
          free(name_list[n]);
          name_list[n] = nullptr;
          release_all();
          return Status::NoMemory();
        }
        // Advances only when both the name and the details are in place, which keeps the arrays in
        // step.
        ++n;
        if (dbg) RPM_LOG("d", "SPDEBUG: MATCHED count %d\n", static_cast<int>(n));
        // The first match settles this pack; going on would list it again for each further
        // matching RPM and could overrun the arrays.
        break;
      }
    }
    *names = name_list;
    *count = n;
    *details = dups;
    return Status::OK();
  });
}

}  // extern "C"
