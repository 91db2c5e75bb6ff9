// The symlink farm of a domain: every link of its view must lead to an
// existing target. Also the farm folders of a VM type and the comparison of
// two package lists.
#include <errno.h>
#include <ftw.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "inst_strlist.h"
#include "instcomm_rpm.h"
#include "instcomm_verify.h"
#include "runner/argv_runner.h"
#include "rpmcmd/known_archs.h"
#include "rpm/rpm_shared.h"
#include "verify/pkg_names.h"
#include "verify/verify_report.h"

namespace inst::verify {
namespace {

// Checks symbolic links and compares package lists. SymlinkVerify first asks the installation
// scripts about service pack links, then gets the farm folders from instcomm_find_symlink_farms,
// collects the links below them with nftw and tests that each target exists. A broken link is a
// finding, not an error: it raises the anomaly flag in either mode, writes a report line in verify
// mode only, and leaves the returned status OK. The list functions hand out heap arrays that the
// caller must release.
constexpr const char kSymlinkFn[] = "instcomm_symlink_verify";
constexpr Status kNoReport = Status::Error(INSTCOMM_E_NO_REPORT_FILE);

// Links found by the walk in progress (nftw takes no context).
thread_local std::vector<std::string> *t_links = nullptr;

// Returning 0 keeps nftw going; a nonzero value would end the walk early and make LinksUnder
// report failure. With FTW_PHYS, links arrive as FTW_SL even when their target is gone.
int CollectLink(const char *path, const struct stat *, int type, struct FTW *) {
  if (type == FTW_SL || type == FTW_SLN) t_links->emplace_back(path);
  return 0;
}

// Every symbolic link under dir, links to folders not followed. false when dir
// cannot be walked.
bool LinksUnder(const std::string &dir, std::vector<std::string> &links) {
  // The pointer is set just for the duration of the walk, and being thread-local it keeps walks on
  // different threads apart. Links are appended, so one vector can gather several farms.
  t_links = &links;
  const int rc = nftw(dir.c_str(), CollectLink, 32, FTW_PHYS);
  t_links = nullptr;
  return rc == 0;
}

// The link's target, or nullopt-like false when it cannot be read.
bool ReadLink(const std::string &link, std::string &target) {
  std::vector<char> buf(PATH_MAX + 1);
  for (;;) {
    // readlink neither terminates the text nor reports truncation. A result that fills the buffer
    // may therefore be cut short, so the buffer is doubled and the link read again; only a shorter
    // result is accepted.
    const ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buf.size()) {
      target.assign(buf.data(), static_cast<size_t>(n));
      return true;
    }
    buf.resize(buf.size() * 2);
  }
}

// A relative target is taken from the link's own folder.
std::string Resolved(const std::string &link, const std::string &target) {
  // For example, link "/a/bin/rel" with target "../lib/x" gives "/a/bin/../lib/x". The ".." is
  // left for the kernel to resolve, and a link name without a slash is taken from ".".
  if (!target.empty() && target[0] == '/') return target;
  const size_t slash = link.rfind('/');
  return (slash == std::string::npos ? std::string(".") : link.substr(0, slash)) + "/" + target;
}

Status SymlinkVerify(uint32_t vm_type) {
  const bool verify = VerifyMode();
  // Verify mode needs an open report, so this is refused before any check runs. Normal mode goes
  // on without one.
  if (verify && gl_verify.report == nullptr) {
    INST_TRACE("s", "ERROR:in %s , we do not have file handle to write output to ", kSymlinkFn);
    INST_TRACE("sD", "ERROR: in %s, got error rc = %ld", kSymlinkFn, static_cast<long>(kNoReport.code()));
    return kNoReport;
  }
  auto report = [&](const std::string &text) {
    if (verify) Report(text);
  };
  report("SYMLINK VERIFICATION START\n");
  bool clean = true;
  Status result;
  const inst::runner::ArgvRun sp = inst::runner::RunArgv(
      {"/bin/bash", "-c", "source /opt/vexil/tessarin/bin/install-functions.sh; verify_sp_symlinks"});
  // The scripts' output, at most 511 characters of it, becomes the finding's text. The status
  // stored here does not outlast the farm lookup below, which sets result again on both of its
  // paths; the finding itself survives in clean and the anomaly flag.
  if (sp.status != 0) {
    INST_TRACE("", "SPERROR: SP symlink verification failed\n");
    std::string out = sp.out.substr(0, 511);
    report(Format("%s : target for symlink does  not exist\n", out.c_str()));
    clean = false;
    Anomaly();
    result = Status::Code(sp.status);
  }
  char **farms = nullptr;
  int32_t farm_count = 0;
  // An unknown VM type comes back as OK with a null list and a count of 0, so the count has to be
  // tested as well as the status. Type 1, for instance, ends here as Failed.
  if (instcomm_find_symlink_farms(vm_type, &farms, &farm_count) != 0 || farms == nullptr || farm_count <= 0) {
    INST_TRACE("", "could not get list of symlink farms\n");
    result = Status::Failed();
  } else {
    std::vector<std::string> links;
    result = Status::OK();
    // The first farm that cannot be walked stops the loop, and the failed result also skips the
    // link checks below, so links gathered up to then yield no findings.
    for (int32_t i = 0; i < farm_count && result.ok(); ++i) {
      if (!LinksUnder(farms[i], links)) {
        result = Status::Failed();
        INST_TRACE("D", "find  cmd returned rc=%ld\n", static_cast<long>(result.code()));
      }
    }
    // The farm list can go before the links are checked, because links holds its own copies of the
    // paths.
    inst_free_string_list(static_cast<uint32_t>(farm_count), &farms);
    for (size_t i = 0; i < links.size() && result.ok(); ++i) {
      const std::string &link = links[i];
      // Names go out escaped: a newline in one must not make report lines.
      const std::string shown = ReportName(link);
      std::string target;
      if (!ReadLink(link, target)) {
        // One unreadable link is a finding; the others are still checked.
        INST_TRACE("s", "readlink returned ERROR for symlink %s\n", shown.c_str());
        report(Format("%s : target for symlink does  not exist\n", shown.c_str()));
        clean = false;
        Anomaly();
        continue;
      }
      const std::string path = Resolved(link, target);
      // access follows links, so a link to another link passes only if the whole chain ends at
      // something that exists.
      if (access(path.c_str(), F_OK) == 0) continue;
      INST_TRACE("ss", "target corresponding to %s doesn't exist %s \n", shown.c_str(), ReportName(target).c_str());
      INST_TRACE("s", "checked %s as well\n", ReportName(path).c_str());
      report(Format("%s : target for symlink does  not exist\n", shown.c_str()));
      clean = false;
      Anomaly();
    }
  }
  // Outside verify mode this trace is written even on success, with rc = 0. In verify mode a
  // failed run gets no verdict, just the START and END lines.
  if (!result.ok() || !verify) {
    INST_TRACE("sD", "ERROR: in %s, got error rc = %ld", kSymlinkFn, static_cast<long>(result.code()));
  } else {
    report(clean ? "No inconsistencies found \n " : "Above inconsistencies were found\n");
  }
  report("SYMLINK VERIFICATION END\n");
  return result;
}

}  // namespace
}  // namespace inst::verify

using inst::Status;

extern "C" uint64_t instcomm_find_symlink_farms(uint32_t vm_type, char ***list, int32_t *count) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    constexpr const char kFn[] = "instcomm_find_symlink_farms";
    if (list == nullptr || count == nullptr) {
      VERIFY_NULL_LOG(kFn);
      return Status::Invalid();
    }
    // Only types 2 and 3 have a farm. Any other type is answered with an empty list and OK, which
    // callers must tell apart from a found farm by the count.
    const char *farm = vm_type == 2 ? tessarin_symlink_farm : vm_type == 3 ? ykv_symlink_farm : nullptr;
    if (farm == nullptr) {
      INST_TRACE("s", "ERROR: in %s, unknown VM type\n", kFn);
      *list = nullptr;
      *count = 0;
      return Status::OK();
    }
    // The array and its string are separate heap blocks, so the caller can release both with
    // inst_free_string_list. If strdup fails, out[0] is null and freeing the array alone is
    // enough.
    char **out = static_cast<char **>(calloc(1, sizeof(char *)));
    if (out != nullptr) out[0] = strdup(farm);
    if (out == nullptr || out[0] == nullptr) {
      free(out);
      if (vm_type == 2) {
        INST_TRACE("s", "ERROR: in %s, could not allocate memoryfor path", kFn);
      } else {
        INST_TRACE("", "ERROR: could not allocate memory for path");
      }
      return Status::NoMemory();
    }
    *list = out;
    *count = 1;
    return Status::OK();
  });
}

extern "C" uint64_t instcomm_symlink_verify(uint32_t vm_type) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] { return inst::verify::SymlinkVerify(vm_type); });
}

// Gives the entries of a that have no match in b, in a's order. The result array is new but its
// strings still belong to a, so the caller frees just the array and must keep a alive while using
// it.
extern "C" uint64_t instcomm_compare_package_sets(char ***a, int32_t a_count, char ***b, int32_t b_count,
                                                  char ***result, int32_t *result_count) {
  constexpr Status kAllBits = Status::Code(~uint64_t{0});
  return inst::CallGuarded(kAllBits, [&]() -> Status {
    // An empty list may have a null array, but a list with a positive count may not.
    if (a == nullptr || b == nullptr || result == nullptr || result_count == nullptr || a_count < 0 || b_count < 0 ||
        (a_count > 0 && *a == nullptr) || (b_count > 0 && *b == nullptr)) {
      VERIFY_NULL_LOG("instcomm_compare_package_sets");
      return Status::Invalid();
    }
    // The extra slot keeps the request above zero bytes when a is empty, so a null return can only
    // mean that memory ran out.
    char **out = static_cast<char **>(calloc(static_cast<size_t>(a_count) + 1, sizeof(char *)));
    if (out == nullptr) {
      INST_TRACE("s", "cannot allocate memory in %s\n", "instcomm_compare_package_sets");
      return kAllBits;
    }
    // Names once ".rpm" and the architecture are cut on both sides, by the
    // rule of SamePackage: a substring test would let "foo-1.0-r1" stand for
    // "foo-1.0-r10".
    const std::vector<std::string> archs = inst::rpm::KnownArchs();
    int32_t n = 0;
    for (int32_t i = 0; i < a_count; ++i) {
      // Null entries on either side are skipped. With a = {a-1-r1, b-1-r1.noarch, c-1-r1} and b =
      // {b-1-r1, a-1-r1.x86_64}, only c-1-r1 is stored and n ends at 1.
      if ((*a)[i] == nullptr) continue;
      bool found = false;
      for (int32_t j = 0; j < b_count && !found; ++j) {
        found = (*b)[j] != nullptr && inst::verify::SamePackage((*a)[i], (*b)[j], archs);
      }
      if (!found) out[n++] = (*a)[i];
    }
    // With nothing left over, *result and *result_count are not written, so callers must set them
    // to null and 0 beforehand.
    if (n == 0) {
      free(out);
      return Status::OK();
    }
    *result = out;
    *result_count = n;
    return Status::OK();
  });
}
