// Reading one bundle into a bundle_info_ext record: its information, the
// requirement records of its RPMs and its time.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bundle/bundle_lists.h"
#include "bundle/bundle_util.h"
#include "base/c_boundary.h"
#include "inst_errmsg.h"
#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "instcomm_bundle.h"
#include "instcomm_fileutil.h"
#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "base/shell_quote.h"

extern "C" {
// 1 while a reader of the second form reads requirement records.
uint8_t lock = 0;
}

namespace {

using inst::Status;

using InfoPtr = inst::bundle::BundleInfoPtr;

// What is read, handed to the record only when everything succeeded.
struct ExtParts {
  InfoPtr info;
  // Owned here together with rpm_count until Fill takes both. The destructor passes the two to the
  // same free call, so a change to one must keep the other in step.
  pkg_require_info *requires_ = nullptr;
  uint32_t rpm_count = 0;
  // Seconds since the epoch. It comes from the unpacked meta-data file in the old format. In the
  // new format it is the time instcomm_get_bundle_info_all reports, or the bundle file's own
  // modification time in the second form.
  int64_t time = 0;
  ~ExtParts() { free_pkg_require_info(&requires_, rpm_count); }
};

// Copies a package file into dir.
Status CopyInto(const char *path, const std::string &dir, char **text_err) {
  // The command text serves only the log and the error text; the copy itself is done in process by
  // CopyFile, and no shell runs.
  const std::string cmd = "cp -- " + inst::runner::ShellQuotePath(path) + " " + inst::runner::ShellQuotePath(dir) + "/";
  if (const int e = inst::CopyFile(path, dir); e != 0) {
    BUNDLE_LOG("s", "Failed to execute %s\n", cmd.c_str());
    if (text_err != nullptr) {
      inst_errmsg_add_error(text_err, "Failed to run the command '%s' (%s)\n", cmd.c_str(), strerror(e));
    }
    return Status::Errno(e);
  }
  return Status::OK();
}

// Old package format: the record from the unpacked "bundle_info.txt" and its
// modification time.
Status FromMetadataFile(const char *fn, const char *path, const std::string &dir, ExtParts &p, char **text_err) {
  const std::string mdata = dir + "/bundle_info.txt";
  // The check gives only yes or no, so the error text below names ENOENT whatever the cause was,
  // for example when the path is a directory.
  if (!inst::bundle::IsRegularFile(mdata)) {
    BUNDLE_LOG("ssss", "%s: no meta-data file found for bundle %s (expected at %s)\n", fn, path, mdata.c_str());
    // ReadExt2 passes a null text_err, so each error text in this function has to be guarded.
    if (text_err != nullptr) {
      inst_errmsg_add_error(text_err, "Failed to access() file %s (%s)\n", mdata.c_str(), strerror(ENOENT));
    }
    return Status::Failed();
  }
  bundle_info *raw = nullptr;
  if (const Status st = Status::Code(instcomm_get_bundle_info_from_mdata_file(mdata.c_str(), &raw, text_err));
      !st.ok()) {
    BUNDLE_LOG("ssD", "%s: failed to get information from bundle meta-data file %s: rc=%ld\n", fn, mdata.c_str(),
               static_cast<long>(st.code()));
    if (text_err != nullptr)
      inst_errmsg_add_error(text_err, "Failed to get metadata information from %s\n", mdata.c_str());
    return st;
  }
  // From here the record is owned by p, so the failing lstat below does not leak it.
  p.info.reset(raw);
  struct stat sb;
  if (lstat(mdata.c_str(), &sb) != 0) {
    // errno is saved first because the logging call may change it before strerror reads it.
    const int e = errno;
    BUNDLE_LOG("ssd", "%s: failed to stat bundle meta-data file %s: errno=%d\n", fn, mdata.c_str(), e);
    if (text_err != nullptr)
      inst_errmsg_add_error(text_err, "Failed to stat() file %s (%s)\n", mdata.c_str(), strerror(e));
    return Status::Failed();
  }
  // tar restores modification times from the archive, so this is the time stored in the bundle,
  // not the time of unpacking.
  p.time = static_cast<int64_t>(sb.st_mtime);
  return Status::OK();
}

// The RPMs of dir, logged as one line, and their requirement records.
Status Requirements(const char *fn, const std::string &dir, ExtParts &p, bool serialise, char **text_err) {
  // These strings own the path text. argv below only points into them, so the vector must not
  // change or go away before the requirement call returns.
  std::vector<std::string> rpms;
  if (const Status st = inst::bundle::MatchingFiles(dir, 254, rpms); !st.ok()) {
    BUNDLE_LOG("ss", "%s: failed to get RPM's from dir %s\n", fn, dir.c_str());
    return st;
  }
  std::string line = std::string(fn) + ": num_rpms=" + std::to_string(rpms.size()) + ", rpm_list=(";
  // The size is tested before an entry is added, so the last one may overshoot: a line of 1000
  // characters plus an entry of 60 gives 1060, which is then cut to 1023. num_rpms still tells the
  // full count.
  for (size_t i = 0; i < rpms.size() && line.size() < 1023; ++i) {
    line += "pkg_list[" + std::to_string(i) + "]=" + rpms[i] + ", ";
  }
  if (line.size() > 1023) line.resize(1023);
  BUNDLE_LOG("s", "%s)\n", line.c_str());
  // A bundle without RPMs is no failure: requires_ stays null and rpm_count 0, and the record is
  // still filled.
  if (rpms.empty()) return Status::OK();
  std::vector<char *> argv;
  for (auto &r : rpms) argv.push_back(r.data());
  if (serialise) {
    // The exchange returns the old value, so 0 means this thread has just taken the lock and 1
    // means another holds it. Acquire order makes the previous holder's writes visible here.
    while (__atomic_exchange_n(&lock, 1, __ATOMIC_ACQUIRE) != 0) {
      BUNDLE_LOG("", "Lock held by another thread. Sleeping for 1s before retry...\n");
      inst::SleepCancellably(std::chrono::seconds(1));
    }
    BUNDLE_LOG("", "Acquired lock, reading RPM specific information\n");
  }
  // The status is kept and not acted on until the lock is released. An early return between the
  // two would leave lock at 1, and later readers of the second form would wait forever.
  const Status st = Status::Code(instcomm_get_require_info_from_files(static_cast<uint32_t>(argv.size()), argv.data(),
                                                                      nullptr, &p.requires_, text_err));
  if (serialise) {
    BUNDLE_LOG("", "Released Lock...\n");
    // Release order pairs with the acquire in the loop above.
    __atomic_store_n(&lock, 0, __ATOMIC_RELEASE);
  }
  if (!st.ok()) {
    BUNDLE_LOG("s", "%s: failed to get require info\n", fn);
    return st;
  }
  // The count is set only once the records were read, so requires_ and rpm_count describe the same
  // array when Fill hands them on.
  p.rpm_count = static_cast<uint32_t>(argv.size());
  return Status::OK();
}

// Moves what was read into the record.
Status Fill(const char *path, bundle_info_ext *rec, ExtParts &p) {
  // The name is the part after the last slash: "/a/b/x.tar" gives "x.tar", and "x.tar" stays as it
  // is.
  const char *slash = strrchr(path, '/');
  // The copy of the name is the one step here that can fail, so it comes first; until it succeeds
  // p still owns everything. What rec held before is overwritten without being freed, so callers
  // pass a record that owns nothing.
  rec->name = strdup(slash != nullptr ? slash + 1 : path);
  if (rec->name == nullptr) return Status::NoMemory();
  rec->info = p.info.release();
  // Leaving null and 0 behind keeps the destructor of p from freeing what the record now owns.
  rec->requires_ = std::exchange(p.requires_, nullptr);
  rec->rpm_count = std::exchange(p.rpm_count, 0);
  rec->time = p.time;
  return Status::OK();
}

// Reads a bundle through a work directory made for this call. Both formats first bring the package
// files into that directory, then Requirements reads them there, and rec is touched only by the
// final Fill. text_err must not be null, as it is used here without a check.
Status ReadExt(const char *path, bundle_info_ext *rec, char **text_err) {
  const char *fn = "instcomm_get_bundle_info_ext";
  if (access(path, F_OK) != 0) {
    const int e = errno;
    BUNDLE_LOG("ss", "%s: Error! file %s doesn't exist\n", fn, path);
    inst_errmsg_add_error(text_err, "Failed to access() file %s (%s)\n", path, strerror(e));
    // The status is EINVAL whatever access reported; the real reason is in the error text only.
    return Status::PlainErrno(EINVAL);
  }
  (void)instcomm_remove("/install/tmp/bundle/");
  (void)instcomm_remove("/misc/disk1/bundle/");
  inst::WorkDir work(inst::bundle::ReportLeftDir);
  const std::string tmpl = inst::bundle::BundleDirTemplate();
  if (const int e = work.Make(tmpl); e != 0) {
    BUNDLE_LOG("ssds", "%s: mkdtemp %s (errno=%d: %s)\n", fn, tmpl.c_str(), e, strerror(e));
    inst_errmsg_add_error(text_err, "Failed to mkdtemp() file %s (%s)\n", tmpl.c_str(), strerror(e));
    return Status::Errno(e);
  }
  ExtParts p;
  Status st;
  // The two formats differ in where information and time come from. The new one copies the package
  // and asks for both in one call; the old one unpacks the bundle and reads them from
  // bundle_info.txt.
  if (g_inst_pkg_fmt_info.new_fmt == 1) {
    // Requirements lists the work directory and not path, so the package has to be there as well.
    if (st = CopyInto(path, work.path(), text_err); !st.ok()) return st;
    uint8_t found = 0;
    uint64_t t = 0;
    bundle_info *raw = nullptr;
    st = Status::Code(instcomm_get_bundle_info_all(path, work.path().c_str(), &found, nullptr, nullptr, nullptr,
                                                   nullptr, &raw, &t, text_err));
    // Ownership is taken before the status is looked at, so a record handed out along with a
    // failure is freed too.
    p.info.reset(raw);
    if (!st.ok() || !p.info) {
      BUNDLE_LOG("", "failed to get bundle_info\n");
      // A success without a record counts as a failure, since the caller would otherwise get a
      // null info.
      return !st.ok() ? st : Status::Failed();
    }
    p.time = static_cast<int64_t>(t);
  } else {
    st = Status::Code(instcomm_extract_rpm_packages_from_bundle(path, work.path().c_str(), text_err));
    if (!st.ok()) {
      BUNDLE_LOG("ssD", "%s: failed to extract RPM packages from bundle %s, rc=%ld\n", fn, path,
                 static_cast<long>(st.code()));
      return st;
    }
    if (st = FromMetadataFile(fn, path, work.path(), p, text_err); !st.ok()) return st;
  }
  // This form does not take the lock: it neither waits for readers of the second form nor holds
  // them up.
  if (st = Requirements(fn, work.path(), p, false, text_err); !st.ok()) return st;
  return Fill(path, rec, p);
}

// Removes the entries of dir whose names do not begin with '.'.
void ClearDir(const char *dir) {
  const inst::UniqueDir d(opendir(dir));
  if (!d) return;
  // Names are gathered first and removed afterwards, so the directory does not change while
  // readdir walks it.
  std::vector<std::string> names;
  while (const dirent *e = readdir(d.get())) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  for (const auto &n : names) {
    // A failed removal is logged and the loop goes on, so one stubborn entry does not keep the
    // others.
    if (instcomm_remove((std::string(dir) + "/" + n).c_str()) != 0) {
      BUNDLE_LOG("ss", "%s: failed to delete temp directory %s\n", "instcomm_get_bundle_info_ext2", dir);
    }
  }
}

// Reads a bundle through a directory the caller names. There is no error text for the caller;
// failures show in the status and the log. On every return after the first check dir is emptied,
// including entries that were there before the call, so callers should hand in a directory kept
// for this use.
Status ReadExt2(const char *path, const char *dir, bundle_info_ext *rec) {
  const char *fn = "instcomm_get_bundle_info_ext2";
  if (access(path, F_OK) != 0) {
    BUNDLE_LOG("ss", "%s: Error! file %s doesn't exist\n", fn, path);
    return Status::PlainErrno(EINVAL);
  }
  struct Clear {
    const char *dir;
    ~Clear() { ClearDir(dir); }
  } clear{dir};
  // The guard is set up before this call so that a half-finished unpack is cleared as well.
  Status st = Status::Code(instcomm_extract_rpm_packages_from_bundle2(path, dir));
  if (!st.ok()) {
    BUNDLE_LOG("ssD", "%s: failed to extract RPM packages from bundle %s, rc=%ld\n", fn, path,
               static_cast<long>(st.code()));
    return st;
  }
  ExtParts p;
  if (g_inst_pkg_fmt_info.new_fmt == 1) {
    uint8_t found = 0;
    bundle_info *raw = nullptr;
    // The text is collected only because the call takes a place for it, and is dropped at once.
    char *err = nullptr;
    st = Status::Code(
        instcomm_get_bundle_info_all(path, dir, &found, nullptr, nullptr, nullptr, nullptr, &raw, nullptr, &err));
    free(err);
    p.info.reset(raw);
    if (!st.ok() || !p.info) {
      BUNDLE_LOG("", "failed to get bundle_info\n");
      return !st.ok() ? st : Status::Failed();
    }
    struct stat sb;
    // No time was asked of the call above, so it is taken from the bundle file. stat follows a
    // link, giving the time of the file it points at.
    if (stat(path, &sb) != 0) {
      BUNDLE_LOG("ssd", "%s: failed to stat bundle file %s: errno=%d\n", fn, path, errno);
      return Status::Failed();
    }
    p.time = static_cast<int64_t>(sb.st_mtime);
  } else if (st = FromMetadataFile(fn, path, dir, p, nullptr); !st.ok()) {
    return st;
  }
  char *err = nullptr;
  // true makes readers of this form take turns at the requirement records.
  st = Requirements(fn, dir, p, true, &err);
  free(err);
  if (!st.ok()) return st;
  return Fill(path, rec, p);
}

}  // namespace

extern "C" {

uint64_t instcomm_get_bundle_info_ext(const char *path, bundle_info_ext *rec, char **err) {
  // It lives outside the guarded call, so texts added before a failure can still be handed over
  // afterwards.
  char *text_err = nullptr;
  const uint64_t st = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (path == nullptr || rec == nullptr) {
      BUNDLE_LOG("sd", "Unexpected NULL pointer found in function %s:%d\n", "instcomm_get_bundle_info_ext", __LINE__);
      return Status::Invalid();
    }
    return ReadExt(path, rec, &text_err);
  });
  inst_errmsg_hand_over(err, text_err);
  return st;
}

// Same record as the first form, but unpacked into the caller's dir and without an error text.
uint64_t instcomm_get_bundle_info_ext2(const char *path, const char *dir, bundle_info_ext *rec) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (path == nullptr || dir == nullptr || rec == nullptr) {
      BUNDLE_LOG("sd", "Unexpected NULL pointer found in function %s:%d\n", "instcomm_get_bundle_info_ext2", __LINE__);
      return Status::Invalid();
    }
    return ReadExt2(path, dir, rec);
  });
}

}  // extern "C"
