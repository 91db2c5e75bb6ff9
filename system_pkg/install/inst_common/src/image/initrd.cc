#include "image/initrd.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <new>
#include <thread>

#include "base/unique_fd.h"
#include "image/cpio_scan.h"
#include "base/regular_file.h"

namespace inst::image {
namespace {

struct ReadFree {
  void operator()(archive *a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive *a) const { archive_write_free(a); }
};

// cpio -idm: times kept, modes as the archive gives them (set-id bits
// aside). Owners are not taken from an untrusted image, and the secure flags
// make libarchive itself refuse links on the way, ".." and absolute names,
// whatever is already on disk.
constexpr int kExtractFlags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                              ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;

constexpr const char kNotNewc[] = "not a cpio archive of the newc format";

// cpio's own matching: fnmatch without flags, so '*' crosses '/'.
bool Wanted(const std::vector<std::string> &patterns, const char *name) {
  if (patterns.empty()) return true;
  for (const std::string &p : patterns) {
    if (fnmatch(p.c_str(), name, 0) == 0) return true;
  }
  return false;
}

// libarchive's message with the system's text of its errno (EILSEQ is its own
// mark of a damaged archive), so a full disk reads "No space left on device"
// in the log as cpio wrote it.
std::string Message(archive *a, const std::string &member) {
  const char *text = archive_error_string(a);
  std::string m = member + ": " + (text != nullptr ? text : "unknown error");
  const int e = archive_errno(a);
  if (e > 0 && e != EILSEQ && m.find(strerror(e)) == std::string::npos) {
    m += ": ";
    m += strerror(e);
  }
  return m;
}

class Unpacker {
 public:
  explicit Unpacker(const std::string &log_path) : log_path_(log_path) {}
  // Only on a thread of its own, which it leaves in dir.
  InitrdUnpack Run(const std::string &initrd, const std::vector<std::string> &patterns, const std::string &dir);

 private:
  void Log(const std::string &line) {
    UniqueFd fd(open(log_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    const std::string text = "initrd unpack: " + line + "\n";
    if (fd.valid() && write(fd.get(), text.data(), text.size()) < 0) return;
  }
  InitrdUnpack &Refuse(std::string why) {
    Log(why);
    u_.outcome = InitrdUnpack::kRefused;
    u_.why = std::move(why);
    return u_;
  }
  InitrdUnpack &Fail(const std::string &message) {
    Log(message);
    u_.outcome = InitrdUnpack::kCommandFailed;
    u_.wait_status = -1;
    return u_;
  }
  bool CopyData(archive *rd, archive *wr, const std::string &member);

  const std::string &log_path_;
  InitrdUnpack u_;
};

bool Unpacker::CopyData(archive *rd, archive *wr, const std::string &member) {
  const void *buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  int r;
  while ((r = archive_read_data_block(rd, &buf, &size, &offset)) == ARCHIVE_OK) {
    if (archive_write_data_block(wr, buf, size, offset) < ARCHIVE_OK) {
      Fail(Message(wr, member));
      return false;
    }
  }
  if (r != ARCHIVE_EOF) {
    Refuse("damaged archive: " + Message(rd, member));
    return false;
  }
  return true;
}

InitrdUnpack Unpacker::Run(const std::string &initrd, const std::vector<std::string> &patterns,
                           const std::string &dir) {
  u_.command = "unpack " + initrd + " into " + dir + " (";
  for (size_t i = 0; i < patterns.size(); ++i) u_.command += (i > 0 ? " " : "") + patterns[i];
  u_.command += ")";
  // libarchive writes relative to the working directory (it has no other
  // root, and an absolute prefix would fail the absolute-path refusal). This
  // thread takes a working directory and umask of its own first: the
  // process's stay where they are for its other threads, whatever happens
  // here.
  if (unshare(CLONE_FS) != 0) {
    return Fail(std::string("cannot take a working directory of its own: ") + strerror(errno));
  }
  // Only a regular file: a link in an image may point at a device of this
  // machine that never ends.
  UniqueFd in = OpenRegularFile(initrd.c_str());
  if (!in.valid()) return Refuse(initrd + " is no regular file to read: " + strerror(errno));
  std::unique_ptr<archive, ReadFree> rd(archive_read_new());
  std::unique_ptr<archive, WriteFree> wr(archive_write_disk_new());
  if (rd == nullptr || wr == nullptr) throw std::bad_alloc();
  archive_read_support_filter_gzip(rd.get());
  archive_read_support_filter_xz(rd.get());
  archive_read_support_format_cpio(rd.get());
  archive_write_disk_set_options(wr.get(), kExtractFlags);
  if (archive_read_open_fd(rd.get(), in.get(), 64 * 1024) != ARCHIVE_OK) return Refuse(kNotNewc);
  if (chdir(dir.c_str()) != 0) return Fail("cannot enter " + dir + ": " + strerror(errno));
  MemberGuard guard;
  for (bool first = true;; first = false) {
    archive_entry *e = nullptr;
    int r = archive_read_next_header(rd.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return Refuse(first ? std::string(kNotNewc) : "damaged archive: " + Message(rd.get(), ""));
    }
    const int format = archive_format(rd.get());
    if (format != ARCHIVE_FORMAT_CPIO_SVR4_NOCRC && format != ARCHIVE_FORMAT_CPIO_SVR4_CRC) return Refuse(kNotNewc);
    const char *name = archive_entry_pathname(e);
    const std::string member = name != nullptr ? name : "";
    // Every member, asked for or not: an archive that tries to leave is
    // refused as a whole.
    const char *hard = archive_entry_hardlink(e);
    if (!guard.Admit(member, archive_entry_filetype(e) == AE_IFLNK) || (hard != nullptr && !guard.Admit(hard, false))) {
      return Refuse("member " + member + " would be written outside the directory");
    }
    if (!Wanted(patterns, member.c_str())) continue;
    archive_entry_set_perm(e, archive_entry_perm(e) & ~static_cast<mode_t>(S_ISUID | S_ISGID));
    r = archive_write_header(wr.get(), e);
    if (r < ARCHIVE_WARN) return Fail(Message(wr.get(), member));
    if (r == ARCHIVE_WARN) Log(Message(wr.get(), member));
    if (!CopyData(rd.get(), wr.get(), member)) return u_;
    r = archive_write_finish_entry(wr.get());
    if (r < ARCHIVE_WARN) return Fail(Message(wr.get(), member));
    if (r == ARCHIVE_WARN) Log(Message(wr.get(), member));
  }
  // Folder times and modes are set last.
  if (archive_write_close(wr.get()) < ARCHIVE_WARN) return Fail(Message(wr.get(), dir));
  u_.outcome = InitrdUnpack::kDone;
  u_.wait_status = 0;
  return u_;
}

}  // namespace

InitrdUnpack UnpackInitrd(const std::string &initrd, const std::vector<std::string> &patterns, const std::string &dir,
                          const std::string &log_path) {
  InitrdUnpack u;
  std::exception_ptr error;
  std::thread worker([&] {
    try {
      Unpacker unpacker(log_path);
      u = unpacker.Run(initrd, patterns, dir);
    } catch (...) {
      error = std::current_exception();
    }
  });
  worker.join();
  if (error) std::rethrow_exception(error);
  return u;
}

}  // namespace inst::image
