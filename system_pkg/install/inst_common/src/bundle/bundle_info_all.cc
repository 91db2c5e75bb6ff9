// What a package file is and carries: a lone RPM from its own metadata, a
// bundle from its "bundle_info.txt" and the RPMs really in it. Also the digest
// of a bundle's RPMs and the comparison of a bundle with what it declares.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bundle/bundle_internal.h"
#include "bundle/bundle_lists.h"
#include "bundle/bundle_util.h"
#include "base/c_boundary.h"
#include "inst_errmsg.h"
#include "inst_strlist.h"
#include "instcomm_bundle.h"
#include "instcomm_fileutil.h"
#include "instcomm_rpm.h"
#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "platform/strcopy.h"
#include "runner/argv_runner.h"
#include "base/shell_quote.h"

namespace {

using inst::Status;
using inst::bundle::Dup;

// The helpers below log under the name of the exported function that called them.
constexpr const char kFn[] = "instcomm_get_bundle_info_all";

using InfoPtr = inst::bundle::BundleInfoPtr;

// What the caller asked for, filled as the call goes and handed over at the end.
struct Outputs {
  // Required. A service pack returns before this is written, so the caller's initial value
  // survives; otherwise 1 means a package was recognised and 0 that there is no bundle metadata.
  uint8_t *found;
  // Optional, but works only together with rpm_names: without either of them no list is handed
  // over.
  uint32_t *rpm_count;
  char ***rpm_names;
  // Optional; entry i is the digest of rpm_names entry i, and the one count serves both lists.
  char ***rpm_md5s;
  // Optional. A lone RPM gives the digest line of its file, a bundle the digest of its RPMs taken
  // together, or null when it has none to hash.
  char **bundle_md5;
  // Required. Set as the last step, so a non-null record means that the other outputs were filled
  // before it.
  bundle_info **info;
  // Optional. The build time for a lone RPM, the modification time of "bundle_info.txt" for a
  // bundle.
  uint64_t *time;
  // The list can be freed only with its count, so names without a count are treated as not asked
  // for.
  bool want_names() const { return rpm_count != nullptr && rpm_names != nullptr; }
  bool want_md5s() const { return want_names() && rpm_md5s != nullptr; }
};

// Hands the lists over (names always, digests when asked); throws bad_alloc
// with nothing handed over.
void HandOverLists(const Outputs &o, const std::vector<std::string> &names, const std::vector<std::string> &md5s) {
  if (!o.want_names()) return;
  // Both copies are made before the first output is assigned; that order is what keeps the outputs
  // whole when memory runs out.
  char **n = inst::bundle::DupList(names);
  char **m = nullptr;
  if (o.want_md5s()) {
    try {
      m = inst::bundle::DupList(md5s);
    } catch (...) {
      // The first copy has no owner but this local pointer, so it must be released here before the
      // exception goes on.
      inst_free_string_list(static_cast<uint32_t>(names.size()), &n);
      throw;
    }
    *o.rpm_md5s = m;
  }
  *o.rpm_names = n;
  *o.rpm_count = static_cast<uint32_t>(names.size());
}

// A copy that fits its buffer, or false (the buffer then stays empty).
bool CopyField(char *dst, size_t size, const char *src) {
  // The terminator has to fit too: a buffer of 4 takes "abc" but refuses "abcd". A null source is
  // copied as an empty string and counts as success.
  return strncpy_s(dst, size, src != nullptr ? src : "", size) == 0;
}

// Fills a record from the RPM's metadata, adds the file itself as the single package, then hands
// everything over. A digest that cannot be computed is the one failure that still delivers the
// record and the list: the status is then Failed and the digest empty.
Status LoneRpm(const char *path, const Outputs &o, char **text_err) {
  BUNDLE_LOG("s", "RPMINFO: Name %s\n", path);
  rpm_mdata *m = nullptr;
  Status st = Status::Code(search_in_list(path, 0, &m, nullptr));
  if (!st.ok() || m == nullptr) {
    BUNDLE_LOG("s", "RPMERROR: Failed to fetch rpm mdata info %s\n", kFn);
    BUNDLE_LOG("sD", "RPMERROR: %s failed to get rpm informationrc=%ld\n", kFn, static_cast<long>(st.code()));
    inst_errmsg_add_error(text_err, "Failed to get RPM information\n");
    // A search that succeeds but yields no metadata has no error code of its own, so it is
    // reported as Invalid.
    return !st.ok() ? st : Status::Invalid();
  }
  bundle_info *raw = nullptr;
  if (inst_common_alloc_bundle_info_for_rpm(&raw) != 0) {
    BUNDLE_LOG("sD", "RPMERROR: %s failed to alloc memory for bundle_info rc = %ld\n", kFn,
               static_cast<long>(Status::NoMemory().code()));
    return Status::NoMemory();
  }
  // From here on each early return and each exception releases the record.
  InfoPtr b(raw);
  // Keeps a destination next to its size and its log text, so that one loop can apply the same
  // rule to all fields.
  struct Copy {
    char *dst;
    size_t size;
    const char *src;
    const char *what;
  };
  // Ten of the record's eleven texts. The md5 is not among them and keeps its zeroed buffer, since
  // the digest of a lone RPM goes into its package entry. The sizes must be those the buffers were
  // allocated with.
  const Copy copies[] = {
      {b->name, BUNDLE_RPM_NAME_SIZE, m->name, "RPMERROR: Failed to copy rpm name\n"},
      {b->version, BUNDLE_RPM_FIELD_SIZE, m->version, "RPMERROR: Failed to copy rpm version\n"},
      {b->release, BUNDLE_RPM_FIELD_SIZE, m->release, "RPMERROR: Failed to copy rpm release\n"},
      {b->os, BUNDLE_RPM_OS_SIZE, m->os, "RPMERROR: Failed to copy rpm os\n"},
      {b->package_type, BUNDLE_RPM_FIELD_SIZE, m->package_type, "RPMERROR: Failed to copy package type\n"},
      {b->package_presence, BUNDLE_RPM_FIELD_SIZE, m->package_presence, "RPMERROR: Failed to copy package presence\n"},
      {b->restart_type, BUNDLE_RPM_FIELD_SIZE, m->restart_type, "RPMERROR: Failed to copy restart type\n"},
      {b->install_method, BUNDLE_RPM_FIELD_SIZE, m->install_method, "RPMERROR: Failed to copy install method\n"},
      {b->platform, BUNDLE_RPM_PLATFORM_SIZE, m->platform, "RPMERROR: Failed to copy platform\n"},
      {b->parent_version, BUNDLE_RPM_FIELD_SIZE, m->parent_version, "RPMERROR: Failed to copy parent version\n"},
  };
  for (const Copy &c : copies) {
    if (!CopyField(c.dst, c.size, c.src)) {
      // A field too long for the record is a failure, not an empty answer.
      BUNDLE_LOG("s", "%s", c.what);
      inst_errmsg_add_error(text_err, "Metadata of the RPM %s does not fit its record\n", path);
      return Status::Failed();
    }
  }
  char pipd[BUNDLE_RPM_PIPD_SIZE] = "";
  char arch[BUNDLE_RPM_ARCH_SIZE] = "";
  // A pipd that does not fit is only logged and the entry gets an empty one, whereas an arch that
  // does not fit ends the call.
  if (!CopyField(pipd, sizeof pipd, m->pipd)) BUNDLE_LOG("", "RPMERROR: Failed to copy pipd\n");
  if (!CopyField(arch, sizeof arch, m->arch)) {
    BUNDLE_LOG("", "RPMERROR: Failed to copy rpm arch\n");
    inst_errmsg_add_error(text_err, "Metadata of the RPM %s does not fit its record\n", path);
    return Status::Failed();
  }
  *o.found = 1;
  print_bundle_info(b.get());
  print_package_mdata(m);
  // The entry was allocated with the record while the count was 0; now that it is being filled,
  // the count may say so.
  b->package_count = 1;
  bundle_pkg_info &e = b->packages[0];
  // The entry takes the bare file name, while the list handed over below takes the path as given:
  // "/tmp/x/a.rpm" becomes "a.rpm" here. A path without a slash is used whole.
  e.name = Dup(strrchr(path, '/') != nullptr ? strrchr(path, '/') + 1 : path);
  // The digest as md5sum prints it: 32 hex digits, two blanks, the path.
  st = Status::OK();
  if (const auto md5 = inst::bundle::Md5OfFiles({path})) {
    e.md5 = Dup(*md5 + "  " + path);
  } else {
    BUNDLE_LOG("s", "ERROR: failed to compute the MD5 checksum of %s\n", path);
    // Remembered rather than returned, so the metadata already read still reaches the caller.
    st = Status::Failed();
  }
  if (o.time != nullptr) *o.time = m->buildtime;
  e.card_type = Dup("all");
  e.pi_pd = Dup(pipd);
  e.arch = Dup(arch);
  // An empty text stands in for a missing digest, which keeps the digest list as long as the name
  // list. The separate digest output is left alone in that case.
  const std::string digest = e.md5 != nullptr ? e.md5 : "";
  if (o.bundle_md5 != nullptr && e.md5 != nullptr) *o.bundle_md5 = Dup(digest);
  try {
    HandOverLists(o, {path}, {digest});
  } catch (...) {
    // The digest was already stored for the caller when the lists failed. It is taken back so that
    // an out-of-memory result leaves nothing to free.
    if (o.bundle_md5 != nullptr) {
      free(*o.bundle_md5);
      *o.bundle_md5 = nullptr;
    }
    throw;
  }
  *o.info = b.release();
  return st;
}

// Whether tar lists a "bundle_info.txt" in the file.
bool ListsBundleInfo(const char *path) {
  // The arguments go to tar as a list, so the path needs no quoting here, unlike the command line
  // built in InfoAll.
  const inst::runner::ArgvRun run = inst::runner::RunArgv({"tar", "-tf", path});
  size_t pos = 0;
  const std::string &out = run.out;
  while (pos < out.size()) {
    const size_t end = out.find('\n', pos);
    const std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // Matches the name anywhere in the line, so "./bundle_info.txt" counts and so does one in a
    // subdirectory. Bundle checks the exact place after extraction.
    if (line.find("bundle_info.txt") != std::string::npos) return true;
    // A last line without a newline sets pos to the size, which ends the loop after that line has
    // been looked at.
    pos = end == std::string::npos ? out.size() : end + 1;
  }
  // Output without the name gives false whatever the reason, so a file that tar cannot list is
  // treated like an archive without metadata.
  return false;
}

// Lists, extracts, reads the metadata, collects the RPMs, hashes them and then hands over. Until
// the hand-over nothing but *found is written, so after a failure the caller has no lists, digest
// or record to free.
Status Bundle(const char *path, const char *dir, const Outputs &o, char **text_err) {
  (void)instcomm_remove("/install/tmp/bundle/");
  (void)instcomm_remove("/misc/disk1/bundle/");
  // Asked before anything is unpacked, so an archive without metadata costs no work directory and
  // no extraction.
  if (!ListsBundleInfo(path)) {
    BUNDLE_LOG("sss", "%s: Meta-data file %s is not found for bundle package %s\n", kFn, "bundle_info.txt", path);
    *o.found = 0;
    // Not being a bundle is an answer, not an error: the status is OK and *found is 0.
    return Status::OK();
  }
  // Declared outside the branch so that it lives until the function returns; the directory it
  // makes is gone after the call. With a directory of the caller's it is never used, and the
  // extracted files stay there.
  inst::WorkDir own(inst::bundle::ReportLeftDir);
  std::string work;
  if (dir != nullptr) {
    // A directory named by the caller must already exist; it is not created here.
    if (access(dir, F_OK) != 0) {
      const int e = errno;
      BUNDLE_LOG("s", "Failed to access directory %s\n", dir);
      inst_errmsg_add_error(text_err, "Failed to access() directory %s (%s)\n", dir, strerror(e));
      return Status::Failed();
    }
    work = dir;
  } else {
    const std::string tmpl = inst::bundle::BundleDirTemplate();
    if (const int e = own.Make(tmpl); e != 0) {
      // A full disk gets its own status code, so a caller can tell it from the errno values
      // returned below.
      if (e == ENOSPC) {
        BUNDLE_LOG("s", "Disk space errror at %s \n", tmpl.c_str());
        return Status::Error(INSTCOMM_E_NO_SPACE);
      }
      BUNDLE_LOG("ssds", "%s: mkdtemp %s (errno=%d: %s)\n", kFn, tmpl.c_str(), e, strerror(e));
      inst_errmsg_add_error(text_err, "Failed to mkdtemp() directory %s (%s)\n", tmpl.c_str(), strerror(e));
      return Status::Errno(e);
    }
    work = own.path();
  }
  BUNDLE_LOG("ss", "%s() tmp_bundle_dir = %s \n", kFn, work.c_str());
  Status st = Status::Code(instcomm_extract_rpm_packages_from_bundle(path, work.c_str(), text_err));
  if (!st.ok()) {
    BUNDLE_LOG("ssD", "%s: failed to extract RPM packages from bundle %s, rc=%ld\n", kFn, path,
               static_cast<long>(st.code()));
    // The extraction may already have added its own text; this line follows it and names the
    // bundle.
    inst_errmsg_add_error(text_err, "Failed to extract RPM packages from bundle %s\n", path);
    return st;
  }
  const std::string mdata = work + "/bundle_info.txt";
  // The listing matched the name anywhere in a path; here it has to be a regular file directly in
  // the work directory. If it is not, the status is still OK with *found 0, but an error text goes
  // along.
  if (!inst::bundle::IsRegularFile(mdata)) {
    BUNDLE_LOG("ssss", "%s: no meta-data file found for bundle %s (expected at %s)\n", kFn, path, mdata.c_str());
    *o.found = 0;
    inst_errmsg_add_error(text_err, "Failed to access() file %s (%s)\n", mdata.c_str(), strerror(ENOENT));
    return Status::OK();
  }
  *o.found = 1;
  struct stat sb;
  // Taken while the file exists, because a work directory made here disappears on return. The
  // modification time serves as the time of the bundle.
  if (lstat(mdata.c_str(), &sb) != 0) {
    const int e = errno;
    BUNDLE_LOG("sd", "ERROR: Failed to stat bundle meta-data file %s: errno=%d\n", mdata.c_str(), e);
    inst_errmsg_add_error(text_err, "Failed to stat() file %s (%s)\n", mdata.c_str(), strerror(e));
    return Status::Errno(e);
  }
  bundle_info *raw = nullptr;
  if (st = Status::Code(instcomm_get_bundle_info_from_mdata_file(mdata.c_str(), &raw, text_err)); !st.ok()) {
    BUNDLE_LOG("ssD", "%s: failed to get information from bundle meta-data file %s: rc=%ld\n", kFn, mdata.c_str(),
               static_cast<long>(st.code()));
    inst_errmsg_add_error(text_err, "Failed to get meta-data information from file %s\n", mdata.c_str());
    return st;
  }
  InfoPtr info(raw);
  std::vector<std::string> names, md5s;
  // The type is compared as written, so the spelling must be exactly this one. Such a bundle skips
  // the listing, leaves names empty and so skips the digest as well.
  const bool host_iso = info->package_type != nullptr && strcmp(info->package_type, "HOST-ISO") == 0;
  if (!host_iso) {
    // Fills both vectors in step: md5s[i] belongs to names[i], which the log line, the hand-over
    // and is_bundle_valid rely on.
    if (st = inst::bundle::RpmsWithMd5(work, names, md5s, text_err); !st.ok()) {
      BUNDLE_LOG("sssD", "%s: failed to get RPMs included in bundle %s from directory %s: rc=%ld\n", kFn, path,
                 work.c_str(), static_cast<long>(st.code()));
      inst_errmsg_add_error(text_err, "Failed to get MD5 information for all RPMs in the bundle %s\n", work.c_str());
      return st;
    }
    // No RPMs is only logged; the call goes on and returns the record with empty lists.
    if (names.empty()) {
      BUNDLE_LOG("sssD", "%s: got 0 RPM from bundle %s (in directory %s): rc=%ld\n", kFn, path, work.c_str(),
                 static_cast<long>(st.code()));
    } else {
      std::string line = std::string(kFn) + ": rpm_count=" + std::to_string(names.size()) + ", rpm_list=(";
      // Stops adding entries once the line has reached 1023 characters. At 1000 one more entry is
      // added, giving perhaps 1090, and the cut below brings it back to 1023.
      for (size_t i = 0; i < names.size() && line.size() < 1023; ++i) {
        line += "file " + std::to_string(i) + ": name=" + names[i] + ", md5=" + md5s[i] + ", ";
      }
      if (line.size() > 1023) line.resize(1023);
      BUNDLE_LOG("s", "%s)\n", line.c_str());
    }
  }
  char *bundle_md5 = nullptr;
  // The digest function fails for a directory without RPMs, so it must not be called when none
  // were found.
  if (o.bundle_md5 != nullptr && !names.empty()) {
    if (st = Status::Code(instcomm_compute_bundle_md5_in_dir(work.c_str(), &bundle_md5, text_err)); !st.ok()) {
      BUNDLE_LOG("sssD", "%s: failed to get md5 of bundle %s from directory %s: rc=%ld\n", kFn, path, work.c_str(),
                 static_cast<long>(st.code()));
      inst_errmsg_add_error(text_err, "Failed to compute MD5 checksum for RPMs in the bundle %s\n", work.c_str());
      return st;
    }
  }
  // Holds the digest while the next call may throw. When none was computed it holds null, and null
  // is what the caller then gets.
  std::unique_ptr<char, decltype(&free)> md5_owner(bundle_md5, &free);
  // The last step that can throw. The assignments after it cannot fail, so the caller gets all the
  // outputs or none of them.
  HandOverLists(o, names, md5s);
  if (o.bundle_md5 != nullptr) *o.bundle_md5 = md5_owner.release();
  if (o.time != nullptr) *o.time = static_cast<uint64_t>(sb.st_mtime);
  *o.info = info.release();
  return Status::OK();
}

// Sorts the file by what the "file" command says of it. RPM is asked first; tar and CD-ROM go to
// Bundle; text goes there too unless it is a service pack; anything else is refused.
Status InfoAll(const char *path, const char *dir, const Outputs &o, char **text_err) {
  if (access(path, F_OK) != 0) {
    const int e = errno;
    BUNDLE_LOG("ss", "%s: Error! file %s doesn't exist\n", kFn, path);
    inst_errmsg_add_error(text_err, "Failed to access() file %s (%s)\n", path, strerror(e));
    return Status::PlainErrno(EINVAL);
  }
  char out[1024] = "";
  // -L judges a symbolic link by its target. -b leaves the file name out of the answer, so a path
  // that contains "RPM" or "text" cannot sway the searches below. Errors are joined to the output
  // so that the message can quote them.
  const std::string cmd = "file -Lb " + inst::runner::ShellQuotePath(path) + " 2>&1";
  if (inst_runcmd(out, sizeof out, "%s", cmd.c_str()) != 0) {
    BUNDLE_LOG("s", "ERROR: failed to execute %s\n", cmd.c_str());
    inst_errmsg_add_error(text_err, "Failed to run the command '%s' (%s)\n", cmd.c_str(), out);
    return Status::Failed();
  }
  if (strstr(out, "RPM") != nullptr) return LoneRpm(path, o, text_err);
  if (strstr(out, "tar archive") == nullptr && strstr(out, "CD-ROM") == nullptr) {
    // Text that is no service pack falls through to Bundle, where the tar listing finds nothing
    // and the answer is *found 0.
    if (strstr(out, "text") == nullptr) {
      BUNDLE_LOG("s", "ERROR: invalid file type %s\n", out);
      inst_errmsg_add_error(text_err, "File %s has an invalid file type: %s\n", path, out);
      return Status::PlainErrno(EINVAL);
    }
    if (instcomm_is_sp(path) != 0) {
      BUNDLE_LOG("s", "INFO: File(%s) type is SP, so returning\n", path);
      // Returns with none of the outputs written, *found included.
      return Status::OK();
    }
  }
  return Bundle(path, dir, o, text_err);
}

}  // namespace

extern "C" {

// path, found and info must be given; the other outputs may be null. Set them all to null or 0
// before the call, since several returns leave them as they were. The caller owns whatever is
// handed over, including the text in *err.
uint64_t instcomm_get_bundle_info_all(const char *path, const char *dir, uint8_t *found, uint32_t *rpm_count,
                                      char ***rpm_names, char ***rpm_md5s, char **bundle_md5, bundle_info **info,
                                      uint64_t *time, char **err) {
  char *text_err = nullptr;
  // Holds the caller's pointers, not copies of their targets, so the const object can still be
  // written through.
  const Outputs o{found, rpm_count, rpm_names, rpm_md5s, bundle_md5, info, time};
  const uint64_t st = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (path == nullptr || found == nullptr || info == nullptr) {
      BUNDLE_LOG("sd", "Unexpected NULL pointer found in function %s:%d\n", kFn, __LINE__);
      return Status::Invalid();
    }
    return InfoAll(path, dir, o, &text_err);
  });
  if (st == Status::NoMemory().code()) inst_errmsg_add_error(&text_err, "Failed to allocate memory\n");
  inst_errmsg_hand_over(err, text_err);
  return st;
}

// Hashes the ".rpm" files directly in dir as one stream, so the result depends on the order in
// which RegularFilesIn names them. *md5 is set on success alone.
uint64_t instcomm_compute_bundle_md5_in_dir(const char *dir, char **md5, char **err) {
  const char *fn = "instcomm_compute_bundle_md5_in_dir";
  char *text_err = nullptr;
  const uint64_t st = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (dir == nullptr || md5 == nullptr) {
      BUNDLE_LOG("sd", "Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__);
      return Status::Invalid();
    }
    if (access(dir, F_OK) != 0) {
      const int e = errno;
      BUNDLE_LOG("ss", "%s: Failed to access directory %s\n", fn, dir);
      inst_errmsg_add_error(&text_err, "Failed to access() directory %s (%s)\n", dir, strerror(e));
      // Whatever errno says, a directory that cannot be reached is reported as a wrong argument;
      // the real reason is in the text.
      return Status::PlainErrno(EINVAL);
    }
    const auto names = inst::bundle::RegularFilesIn(dir);
    // errno is read at once, before another call can change it.
    if (!names) return Status::Errno(errno);
    std::vector<std::string> rpms;
    for (const std::string &n : *names) {
      // The length test keeps out a file called just ".rpm", while "a.rpm" with five characters
      // passes. The suffix must be in lower case.
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".rpm") == 0) rpms.push_back(std::string(dir) + "/" + n);
    }
    // Without RPMs there is no digest to give, so an empty list fails in the same way as files
    // that cannot be hashed.
    const auto digest = rpms.empty() ? std::nullopt : inst::bundle::Md5OfFiles(rpms);
    if (!digest) {
      BUNDLE_LOG("ss", "%s: failed to generate md5 of the RPMs of %s\n", fn, dir);
      inst_errmsg_add_error(&text_err, "Failed to compute the MD5 checksum of the RPMs in %s\n", dir);
      return Status::Failed();
    }
    *md5 = Dup(*digest);
    return Status::OK();
  });
  if (st == Status::NoMemory().code()) inst_errmsg_add_error(&text_err, "Failed to allocate memory\n");
  inst_errmsg_hand_over(err, text_err);
  return st;
}

// Compares what was found with what the record declares, position by position, so both lists must
// be in the same order. Some package types are accepted before any of that.
bool is_bundle_valid(uint32_t count, char **names, char **md5s, bundle_info *info) {
  const char *fn = "is_bundle_valid";
  if (info == nullptr) {
    BUNDLE_LOG("s", "%s: bundle info is NULL\n", fn);
    return false;
  }
  if (info->package_type != nullptr) {
    // Changes the caller's record in place, so "smu" is accepted here and later readers of the
    // record see "SMU".
    instcomm_convert_to_uppercase(info->package_type);
    BUNDLE_LOG("s", "bundle_pkg_type = %s\n", info->package_type);
    // These two types are valid by type alone: neither count, names nor digests are looked at.
    if (strcmp(info->package_type, "SMU") == 0 || strcmp(info->package_type, "PACKAGE") == 0) return true;
  }
  // Nothing found and nothing declared agree, so the list pointers, which may be null then, are
  // not needed.
  if (count == 0 && info->package_count == 0) return true;
  if (count != info->package_count) {
    BUNDLE_LOG("sdd", "%s: RPM number mismtach! run-time RPM count=%d, build-time RPM count=%d\n", fn,
               static_cast<int>(count), static_cast<int>(info->package_count));
    return false;
  }
  if (info->packages == nullptr) {
    BUNDLE_LOG("s", "%s: bundle package list is NULL\n", fn);
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const bundle_pkg_info &e = info->packages[i];
    // Picks the format of the first null pointer. The arrays are tested before they are indexed,
    // and the four formats take the same two values, so one log call serves them all.
    const char *missing = e.name == nullptr                         ? "%s: name of bundle package %d is NULL\n"
                          : e.md5 == nullptr                        ? "%s: md5 of bundle package %d is NULL\n"
                          : names == nullptr || names[i] == nullptr ? "%s: name of RPM %d is NULL\n"
                          : md5s == nullptr || md5s[i] == nullptr   ? "%s: md5 of RPM %d is NULL\n"
                                                                    : nullptr;
    if (missing != nullptr) {
      BUNDLE_LOG("sd", missing, fn, static_cast<int>(i));
      return false;
    }
    // Compares over the length of the declared name, so the RPM's name may go on after it: a
    // declared "a-1.0" accepts "a-1.0-1.noarch.rpm", but not the other way round.
    if (strncmp(names[i], e.name, strlen(e.name)) != 0) {
      BUNDLE_LOG("sss", "%s: RPM name mismtach! run-time RPM name=%s, build-time RPM name=%s\n", fn, names[i], e.name);
      return false;
    }
    // Same rule for digests: a bare declared digest also matches one that is followed by blanks
    // and a path.
    if (strncmp(md5s[i], e.md5, strlen(e.md5)) != 0) {
      BUNDLE_LOG("sss", "%s: RPM md5 mismtach! run-time RPM md5=%s, build-time RPM md5=%s\n", fn, md5s[i], e.md5);
      return false;
    }
  }
  return true;
}

}  // extern "C"
