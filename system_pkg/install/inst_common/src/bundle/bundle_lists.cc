// RPM lists of directories and bundles, and the RPMs of a directory with their
// digests. Only regular files count (a link left by a bundle never does); the
// digests are computed in process.
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "bundle/bundle_lists.h"
#include "bundle/bundle_util.h"
#include "base/c_boundary.h"
#include "base/regular_file.h"
#include "inst_errmsg.h"
#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "instcomm_bundle.h"
#include "instcomm_status.h"

namespace inst::bundle {

// Appends to paths without clearing it, giving each name its directory: "x.rpm" in "/tmp/a"
// becomes "/tmp/a/x.rpm". No match at all is still OK; only a directory that can't be read is an
// error, reported through the errno that RegularFilesIn left.
Status MatchingFiles(const std::string &dir, uint32_t card_type, std::vector<std::string> &paths) {
  const auto names = RegularFilesIn(dir);
  if (!names) return Status::Errno(errno);
  for (const std::string &n : *names) {
    if (is_package_matching(n.c_str(), card_type) != 0) paths.push_back(dir + "/" + n);
  }
  return Status::OK();
}

// Fills two lists that run in step: md5s[i] is the digest of names[i], and the names carry no
// directory. A file is chosen by its content through HasRpmLead, not by its name or card type.
// After an error the lists may hold the entries finished so far, so they are to be used only on
// OK.
Status RpmsWithMd5(const std::string &dir, std::vector<std::string> &names, std::vector<std::string> &md5s,
                   char **text_err) {
  const char *fn = "instcomm_get_rpm_packages_with_md5";
  const auto entries = RegularFilesIn(dir);
  if (!entries) {
    // Saved at once, because the logging calls that follow may change errno.
    const int e = errno;
    BUNDLE_LOG("ssds", "%s: Error! Can't open directory %s (errno=%d: %s)\n", fn, dir.c_str(), e, strerror(e));
    inst_errmsg_add_error(text_err, "Failed to opendir() %s (%s)\n", dir.c_str(), strerror(e));
    return Status::Errno(e);
  }
  for (const std::string &n : *entries) {
    const std::string path = dir + "/" + n;
    if (!HasRpmLead(path)) continue;
    const auto md5 = Md5OfFiles({path});
    if (!md5) {
      const int e = errno;
      BUNDLE_LOG("ssds", "%s: failed to generate md5 of %s: %d(%s)\n", fn, path.c_str(), e, strerror(e));
      inst_errmsg_add_error(text_err, "Failed to compute the MD5 checksum of %s (%s)\n", path.c_str(), strerror(e));
      // If errno was 0, EIO takes its place, so that this failure does not carry the error number
      // for success.
      return Status::Errno(e != 0 ? e : EIO);
    }
    // Both lists grow only after the digest is known, which keeps their lengths equal.
    names.push_back(n);
    md5s.push_back(*md5);
  }
  // Unlike in MatchingFiles, finding nothing is an error here. The directory may hold files; none
  // of them had an RPM lead.
  if (names.empty()) {
    BUNDLE_LOG("ss", "%s: no RPM found in directory %s\n", fn, dir.c_str());
    inst_errmsg_add_error(text_err, "Failed to find any RPM in directory %s\n", dir.c_str());
    return Status::Errno(ENOENT);
  }
  return Status::OK();
}

}  // namespace inst::bundle

namespace {

using inst::Status;

constexpr char kInfoFile[] = "bundle_info.txt";

// Moves every regular file of from into to. Any name that to already holds
// stops the move before anything is moved, whatever the file is: a file named
// like another bundle's RPM must not replace it, nor be listed a second time.
// Only "bundle_info.txt", which every bundle carries, replaces what is there.
Status MoveFiles(const char *fn, const std::string &from, const std::string &to, const std::string &bundle,
                 char **text_err) {
  const auto names = inst::bundle::RegularFilesIn(from);
  if (!names) return Status::Errno(errno);
  // Shared by the check before the move and by the rename itself, so a clash gives the same
  // message and status whichever of them finds it.
  auto refuse = [&](const std::string &n) {
    BUNDLE_LOG("sss", "%s: file %s of bundle %s is already in the directory\n", fn, n.c_str(), bundle.c_str());
    inst_errmsg_add_error(text_err, "Bundle %s carries %s, which another bundle already brought\n", bundle.c_str(),
                          n.c_str());
    return Status::Failed();
  };
  struct stat sb;
  for (const std::string &n : *names) {
    // lstat does not follow links, so even a dangling link in the target directory counts as a
    // name already taken.
    if (n != kInfoFile && lstat((to + "/" + n).c_str(), &sb) == 0) return refuse(n);
  }
  for (const std::string &n : *names) {
    const std::string dst = to + "/" + n;
    // No replacing even of a name that appeared since the check; a file
    // system without that kind of rename has the check above only.
    const std::string src = from + "/" + n;
    const unsigned flags = n == kInfoFile ? 0u : RENAME_NOREPLACE;
    int rc = renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), flags);
    if (rc != 0 && errno == EINVAL && flags != 0) rc = rename(src.c_str(), dst.c_str());
    if (rc != 0) {
      // Taken before logging can change it. It comes from whichever rename ran last: the plain one
      // if the first was refused with EINVAL.
      const int e = errno;
      // RENAME_NOREPLACE reports a taken name as EEXIST. Files moved earlier in this loop stay in
      // the target directory.
      if (e == EEXIST) return refuse(n);
      BUNDLE_LOG("sss", "%s: failed to move %s into %s\n", fn, n.c_str(), to.c_str());
      inst_errmsg_add_error(text_err, "Failed to move %s into %s (%s)\n", n.c_str(), to.c_str(), strerror(e));
      return Status::Errno(e);
    }
  }
  return Status::OK();
}

// Handles the bundles one after the other and collects two lists in step: owners[i] is the bundle
// that brought rpm_paths[i]. If bundle A lists two RPMs and bundle B one, owners is A, A, B. A
// failure at a later bundle leaves the files of earlier ones in dir, while the three output
// pointers remain unwritten.
Status ListFromBundles(char **bundles, uint32_t n, const char *dir, uint32_t *count, char ***rpms, char ***rpm_bundles,
                       uint32_t card_type, char **text_err) {
  const char *fn = "instcomm_get_rpm_list_from_bundle_list";
  std::vector<std::string> rpm_paths, owners;
  for (uint32_t i = 0; i < n; ++i) {
    // Each bundle is unpacked apart first, inside dir so the move is a rename.
    inst::WorkDir work(inst::bundle::ReportLeftDir);
    // Make returns an error number, with 0 for success, so e is used directly instead of errno.
    if (const int e = work.Make(std::string(dir) + "/.bundle.XXXXXX"); e != 0) {
      BUNDLE_LOG("sd", "%s: mkdtemp failed, %d \n", fn, e);
      inst_errmsg_add_error(text_err, "Failed to mkdtemp() directory %s (%s)\n", dir, strerror(e));
      return Status::Errno(e);
    }
    Status st = Status::Code(instcomm_extract_rpm_packages_from_bundle(bundles[i], work.path().c_str(), text_err));
    if (!st.ok()) {
      BUNDLE_LOG("ssD", "%s: failed to extract RPM packages from bundle %s, rc=%ld\n", fn, bundles[i],
                 static_cast<long>(st.code()));
      inst_errmsg_add_error(text_err, "Failed to extract RPM packages from %s\n", bundles[i]);
      return st;
    }
    std::vector<std::string> listed;
    // Has to come before MoveFiles, which takes the files out of the work directory. Listing here
    // instead of in dir also keeps the RPMs of earlier bundles out, so each path gets the right
    // owner.
    if (st = inst::bundle::MatchingFiles(work.path(), card_type, listed); !st.ok()) {
      BUNDLE_LOG("ssD", "%s: failed to get RPM package list from directory %s, rc=%ld\n", fn, work.path().c_str(),
                 static_cast<long>(st.code()));
      inst_errmsg_add_error(text_err, "Failed to get package list from directory %s\n", work.path().c_str());
      return st;
    }
    // Moves every regular file, including RPMs for other card types; those end up in dir but not
    // in the returned list.
    if (st = MoveFiles(fn, work.path(), dir, bundles[i], text_err); !st.ok()) return st;
    for (const std::string &p : listed) {
      // Swaps the work directory for dir. With dir "/d", "/d/.bundle.Ab12Cd/x.rpm" loses its first
      // 18 characters, and the remaining "/x.rpm" gives "/d/x.rpm".
      rpm_paths.push_back(std::string(dir) + p.substr(work.path().size()));
      owners.push_back(bundles[i]);
    }
  }
  fprintf(stderr, "%s: bundle_count=%d\n", fn, static_cast<int>(n));
  for (uint32_t i = 0; i < n; ++i) fprintf(stderr, "bundle_list[%d]=%s\n", static_cast<int>(i), bundles[i]);
  if (!rpm_paths.empty()) {
    fprintf(stderr, "%s: got RPM list from given bundles: rpm_count=%d\n", fn, static_cast<int>(rpm_paths.size()));
    for (size_t i = 0; i < rpm_paths.size(); ++i) {
      fprintf(stderr, "rpm_list[%d]=%s\n", static_cast<int>(i), rpm_paths[i].c_str());
    }
  } else {
    fprintf(stderr, "%s: tried to get RPM list from given bundles: rpm_count=%d, rpm_list is %s\n", fn, 0, "NULL");
  }
  // The copies are plain C arrays that no destructor frees. If the second copy throws, the first
  // is released here and the exception goes on to the guarded call. The outputs are set only once
  // both exist, so the caller gets both lists or neither.
  char **r = inst::bundle::DupList(rpm_paths);
  char **b = nullptr;
  try {
    b = inst::bundle::DupList(owners);
  } catch (...) {
    inst_free_string_list(static_cast<uint32_t>(rpm_paths.size()), &r);
    throw;
  }
  *rpms = r;
  *rpm_bundles = b;
  *count = static_cast<uint32_t>(rpm_paths.size());
  return Status::OK();
}

}  // namespace

extern "C" {

// Tells from the file name alone whether an RPM is meant for card_type. With new_fmt at 1
// everything matches, even a null name, because that test comes before the null check.
uint8_t is_package_matching(const char *name, uint32_t card_type) {
  const inst::ExportedCall exported;
  if (g_inst_pkg_fmt_info.new_fmt == 1) return 1;
  // Looks for ".rpm" anywhere in the name, so "a.rpm.old" passes this step too.
  if (name == nullptr || strstr(name, ".rpm") == nullptr) return 0;
  auto any = [name](std::initializer_list<const char *> parts) {
    for (const char *p : parts) {
      if (strstr(name, p) != nullptr) return true;
    }
    return false;
  };
  switch (card_type) {
    case 0:
      // "lc" is matched without dots or separators, so these two letters count anywhere in the
      // name: "calc-1.rpm" matches card type 0.
      return any({"lc", ".all-", ".all_"}) ? 1 : 0;
    case 1:
      // The character after ".rp" matters: without it the ".rpm" ending itself would match and
      // every RPM would pass for this card type. "x.rp-1.rpm" matches, "x.rpm" does not.
      return any({".rp-", ".rp_", ".all-", ".all_"}) ? 1 : 0;
    case 2:
      return any({".sc-", ".sc_", ".all-", ".all_"}) ? 1 : 0;
    case 4:
      return any({".cc-", ".cc_", ".all-", ".all_"}) ? 1 : 0;
    case 254:
      // Any name that got past the ".rpm" test is accepted; a card type not listed here, such as
      // 3, accepts none.
      return 1;
    default:
      return 0;
  }
}

// Lists the matching RPMs of dir as full paths. A directory without a match gives OK and a count
// of 0; on failure paths and count are left as they were.
uint64_t instcomm_get_rpm_package_list_from_dir(const char *dir, uint32_t *count, char ***paths, uint32_t card_type,
                                                char **err) {
  char *text_err = nullptr;
  const uint64_t st = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (dir == nullptr || count == nullptr || paths == nullptr) return Status::Invalid();
    std::vector<std::string> list;
    if (const Status s = inst::bundle::MatchingFiles(dir, card_type, list); !s.ok()) {
      BUNDLE_LOG("ssD", "%s: failed to get file list from directory %s: rc=%ld\n",
                 "instcomm_get_rpm_package_list_from_dir", dir, static_cast<long>(s.code()));
      inst_errmsg_add_error(&text_err, "Failed to get list of files in the directory %s\n", dir);
      return s;
    }
    *paths = inst::bundle::DupList(list);
    *count = static_cast<uint32_t>(list.size());
    return Status::OK();
  });
  if (st == Status::NoMemory().code()) inst_errmsg_add_error(&text_err, "Failed to allocate memory\n");
  if (st == Status::Invalid().code()) {
    inst_errmsg_add_error(&text_err, "Hit an unexpected NULL pointer while getting RPM list from directory\n");
  }
  inst_errmsg_hand_over(err, text_err);
  return st;
}

// Returns bare file names and their digests as two arrays of the same length, sharing one count.
// Both arrays are handed over together or not at all.
uint64_t instcomm_get_rpm_packages_with_md5(const char *dir, uint32_t *count, char ***names, char ***md5s, char **err) {
  char *text_err = nullptr;
  const uint64_t st = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (dir == nullptr || count == nullptr || names == nullptr || md5s == nullptr) return Status::Invalid();
    // A missing directory is caught here and gives the general failure status; an error inside
    // RpmsWithMd5 gives an errno status instead, for example ENOENT when there is no RPM.
    if (access(dir, F_OK) != 0) {
      const int e = errno;
      BUNDLE_LOG("ss", "%s: Failed to access directory %s\n", "instcomm_get_rpm_packages_with_md5", dir);
      inst_errmsg_add_error(&text_err, "Failed to access() directory %s (%s)\n", dir, strerror(e));
      return Status::Failed();
    }
    std::vector<std::string> n, m;
    if (const Status s = inst::bundle::RpmsWithMd5(dir, n, m, &text_err); !s.ok()) return s;
    // Same order as in ListFromBundles: the first array must be freed by hand if copying the
    // second one throws.
    char **nl = inst::bundle::DupList(n);
    char **ml = nullptr;
    try {
      ml = inst::bundle::DupList(m);
    } catch (...) {
      inst_free_string_list(static_cast<uint32_t>(n.size()), &nl);
      throw;
    }
    *names = nl;
    *md5s = ml;
    *count = static_cast<uint32_t>(n.size());
    return Status::OK();
  });
  if (st == Status::NoMemory().code()) inst_errmsg_add_error(&text_err, "Failed to allocate memory\n");
  if (st == Status::Invalid().code()) {
    inst_errmsg_add_error(&text_err, "Hit an unexpected NULL pointer while getting RPM packages with MD5\n");
  }
  inst_errmsg_hand_over(err, text_err);
  return st;
}

uint64_t instcomm_get_rpm_list_from_bundle_list(char **bundles, uint32_t bundle_count, const char *dir, uint32_t *count,
                                                char ***rpms, char ***rpm_bundles, uint32_t card_type, char **err) {
  char *text_err = nullptr;
  const uint64_t st = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    bool args_ok =
        bundles != nullptr && dir != nullptr && count != nullptr && rpms != nullptr && rpm_bundles != nullptr;
    // Checks every entry before any bundle is unpacked, so a null in the last place leaves dir
    // untouched. args_ok in the loop condition keeps a null bundles array from being indexed.
    for (uint32_t i = 0; args_ok && i < bundle_count; ++i) args_ok = bundles[i] != nullptr;
    if (!args_ok) return Status::Invalid();
    // Comes after the pointer checks: no bundles with valid pointers gives Failed and no message,
    // while a null pointer gives Invalid even when the count is 0.
    if (bundle_count == 0) return Status::Failed();
    return ListFromBundles(bundles, bundle_count, dir, count, rpms, rpm_bundles, card_type, &text_err);
  });
  if (st == Status::NoMemory().code()) inst_errmsg_add_error(&text_err, "Failed to allocate memory\n");
  if (st == Status::Invalid().code()) {
    // "fromibundle" as the log readers match it.
    inst_errmsg_add_error(&text_err, "Hit an unexpected NULL pointer getting the RPM list fromibundle list\n");
  }
  inst_errmsg_hand_over(err, text_err);
  return st;
}

}  // extern "C"
