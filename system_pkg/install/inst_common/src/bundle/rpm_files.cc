// The files an RPM package file carries, and the short text about a bundle
// that installation front ends show.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bundle/bundle_util.h"
#include "base/c_boundary.h"
#include "instcomm_bundle.h"
#include "instcomm_rpm.h"
#include "instcomm_status.h"
#include "instcomm_util.h"
#include "base/regular_file.h"
#include "rpmcmd/rpm_args.h"
#include "rpmcmd/rpm_query.h"
#include "base/shell_quote.h"

namespace {

using inst::Status;

constexpr const char kListFile[] = "/install/tmp/rpmfileslist.txt";
// Both the first capacity and the growth step of the file list: the 1001st name enlarges it from
// 1000 to 2000 slots.
constexpr size_t kGrowBy = 1000;

// Appends text to out (size bytes), always terminated.
void Append(char *out, int size, const std::string &text) {
  // The search for the terminator is bounded by size, so a buffer without one is not read past its
  // end.
  const size_t len = strnlen(out, static_cast<size_t>(size));
  // Once only the terminator fits, further text is dropped silently. In a 12-byte buffer this
  // happens at length 11.
  if (len + 1 >= static_cast<size_t>(size)) return;
  snprintf(out + len, static_cast<size_t>(size) - len, "%s", text.c_str());
}

// Unpacks the bundle into a temporary directory, appends the name and version lines of
// bundle_info.txt in file order, then adds the build user and host of the first RPM. Text already
// in out is kept, so the caller must pass a terminated string. A bundle without readable
// meta-data, or without an RPM, still returns OK with whatever was gathered by then.
Status PkgInfo(const char *pkg, const char *dir, char *out, int size) {
  const char *fn = "instcomm_get_pkg_info";
  const std::string path = std::string(dir) + "/" + pkg;
  if (access(path.c_str(), F_OK) != 0) {
    BUNDLE_LOG("s", "ERROR: Package %s not found\n", path.c_str());
    return Status::Failed();
  }
  inst::WorkDir work(inst::bundle::ReportLeftDir);
  const std::string tmpl = inst::bundle::BundleDirTemplate();
  if (const int e = work.Make(tmpl); e != 0) {
    BUNDLE_LOG("ssds", "%s: mkdtemp %s (errno=%d: %s)\n", fn, tmpl.c_str(), e, strerror(e));
    return Status::Errno(e);
  }
  char *err = nullptr;
  const Status st = Status::Code(instcomm_extract_rpm_packages_from_bundle(path.c_str(), work.path().c_str(), &err));
  // Released on both outcomes; free accepts the null pointer that remains if no message was set.
  free(err);
  if (!st.ok()) {
    BUNDLE_LOG("sD", "%s: Failed to extract rpm, %ld \n", fn, static_cast<long>(st.code()));
    return st;
  }
  const std::string mdata = work.path() + "/bundle_info.txt";
  std::string text;
  if (!inst::bundle::IsRegularFile(mdata)) {
    BUNDLE_LOG("ss", "%s: no meta-data file found for bundle %s\n", fn, mdata.c_str());
    return Status::OK();
  }
  if (inst::ReadRegularFile(mdata.c_str(), text, 1u << 20) != 0) {
    BUNDLE_LOG("s", "failed to open %s\n", mdata.c_str());
    return Status::OK();
  }
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    // The line keeps its newline, which becomes the separator in the output. For "Name: b1\nOS: x"
    // the newline is at 8, so the first line has 9 characters and the next starts at 9. A last
    // line without a newline runs to the end of the text.
    const std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end + 1 - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    // The prefix must stand at the start of the line. Comparing from position 0 is also valid for
    // lines shorter than the prefix.
    if (line.compare(0, 8, "Version:") == 0 || line.compare(0, 5, "Name:") == 0) Append(out, size, line);
  }
  // The first RPM file in byte order of the names.
  const auto names = inst::bundle::RegularFilesIn(work.path());
  std::string first;
  // A directory that could not be listed is treated like an empty one, which ends in OK without
  // build details.
  for (const std::string &n : names ? *names : std::vector<std::string>{}) {
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".rpm") == 0) {
      first = work.path() + "/" + n;
      break;
    }
  }
  if (first.empty()) return Status::OK();
  rpm_mdata *m = nullptr;
  // When this fails, the name and version lines are already in out although an error is returned.
  if (const uint64_t s = instcomm_rpm_get_rpm_mdata_from_file(first.c_str(), &m); s != 0) {
    BUNDLE_LOG("s", "failed to get mdata %s\n", first.c_str());
    return Status::Code(s);
  }
  const char *user = m != nullptr && m->build_user != nullptr ? m->build_user : "NULL";
  const char *host = m != nullptr && m->build_host != nullptr ? m->build_host : "NULL";
  Append(out, size, std::string("Build User:") + user + "\nBuild Host:" + host);
  // user and host may point into this record, so it is released only after Append has copied them.
  instcomm_rpm_cleanup_package_mdata(&m);
  return Status::OK();
}

}  // namespace

extern "C" {

// Runs rpm's verbose file listing into a temporary file and keeps the path part of each entry that
// is not a directory. Returns before the list is allocated leave *count and *files untouched.
// After that both are set, even when memory runs out midway, so the caller has a list to free on
// that error too. An RPM without files gives a count of 0 and a non-null list.
uint64_t instcomm_extract_filesincluded_in_rpm(const char *path, int *count, char ***files) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    const char *fn = "instcomm_extract_filesincluded_in_rpm";
    if (path == nullptr || count == nullptr || files == nullptr) return Status::Invalid();
    if (access(path, F_OK) != 0) {
      BUNDLE_LOG("ss", "%s: Error! file %s doesn't exist\n", fn, path);
      return Status::Failed();
    }
    const inst::rpm::RpmFileArg arg(path);
    // The redirection is added after the arguments have been quoted; inside the quoting it would
    // be passed to rpm as a plain word.
    const std::string cmd =
        inst::runner::QuotedCommandLine(inst::rpm::RpmQueryArgv("-qlvp", {}, {arg.arg()})) + " > " + kListFile;
    BUNDLE_LOG("s", "cmd: %s\n", cmd.c_str());
    const instcomm_util_op op = instcomm_util_op_begin();
    const uint64_t st = instcomm_rpm_retry_on_failure(cmd.c_str(), 1);
    instcomm_util_op_end(ICU_RPM_OP_ROW_QUERY_FILES_IN_RPM, op);
    BUNDLE_LOG("D", "cmd returned: %lx\n", static_cast<unsigned long>(st));
    if (st != 0) {
      BUNDLE_LOG("ss", "%s: ERROR! failed to get the file list for the rpm  %s, Ignore the error.\n ", fn, path);
      return Status::Failed();
    }
    // The "e" sets close-on-exec, so programs started meanwhile do not inherit the file.
    inst::UniqueFile f(fopen(kListFile, "re"));
    if (!f) {
      BUNDLE_LOG("ds", "Error! tmp file creation failed, rc:%d (%s)\n", errno, strerror(errno));
      return Status::Failed();
    }
    size_t cap = kGrowBy, n = 0;
    char **list = static_cast<char **>(calloc(cap, sizeof(char *)));
    if (list == nullptr) {
      const int e = errno;
      BUNDLE_LOG("", "Error! Failed to allocate memory to thefile list\n");
      return Status::Errno(e);
    }
    Status result;
    char *line = nullptr;
    size_t line_cap = 0;
    ssize_t len;
    while ((len = getline(&line, &line_cap, f.get())) >= 0) {
      // Verbose lines begin with the mode string as ls prints it, so a leading 'd' marks a
      // directory.
      if (len == 0 || line[0] == 'd') continue;
      // The first '/' starts the path. A link keeps its " -> target" part, as in "/opt/req/lib.so
      // -> lib.so.1". Lines with no '/', such as rpm's note that a package contains no files, are
      // skipped.
      char *slash = strchr(line, '/');
      if (slash == nullptr) continue;
      // slash points into the same buffer, so cutting the newline here also trims the copy made
      // below.
      if (line[len - 1] == '\n') line[len - 1] = '\0';
      if (n == cap) {
        // The result goes into a separate variable because a failed realloc leaves the old block
        // allocated, and the names in it are still handed over.
        char **grown = static_cast<char **>(realloc(list, (cap + kGrowBy) * sizeof(char *)));
        if (grown == nullptr) {
          result = Status::Errno(errno);
          BUNDLE_LOG("sds", "%s: Error! Cannot expand thefiles list errno:%d (%s)\n", fn, errno, strerror(errno));
          break;
        }
        list = grown;
        cap += kGrowBy;
      }
      // getline reuses its buffer for the next line, so each path needs its own copy.
      list[n] = strdup(slash);
      if (list[n] == nullptr) {
        result = Status::Errno(errno);
        BUNDLE_LOG("", "Error! Failed to allocate mem whencopying the file included in rpm\n");
        break;
      }
      // Counted only after the copy succeeded, so the first n entries are never null.
      ++n;
    }
    free(line);
    *files = list;
    *count = static_cast<int>(n);
    return result;
  });
}

uint64_t instcomm_get_pkg_info(const char *pkg, const char *dir, char *out, int size) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    // size is cast to size_t further down, where a negative value would turn into a huge one.
    if (pkg == nullptr || dir == nullptr || out == nullptr || size <= 0) return Status::Invalid();
    return PkgInfo(pkg, dir, out, size);
  });
}

}  // extern "C"
