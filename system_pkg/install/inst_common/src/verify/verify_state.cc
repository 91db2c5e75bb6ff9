// The process-wide verification state and the repository report handed back.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "base/octal_escape.h"
#include "base/c_boundary.h"
#include "base/fork_locks.h"
#include "base/unique_fd.h"
#include "verify/verify_report.h"

inst_verify_info gl_verify;

namespace inst::verify {
namespace {

constexpr const char kOwnReport[] = "/tmp/instagt_verification_result.txt";

// The report file the last own-report verification made, held open from the
// write to the read: the reader hands back no other. Held, the file keeps its
// inode number, so no file made after a clean-up can take it over.
inst::ForkLock g_report_mu;
UniqueFd g_report;

void Remember(UniqueFd fd) {
  std::lock_guard<inst::ForkLock> lock(g_report_mu);
  g_report = std::move(fd);
}

// All of the held report, read with pread: its descriptor shares the offset of
// a stream that may still be writing.
bool ReadHeld(int fd, std::string &out) {
  constexpr size_t kMax = 64u << 20;
  char buf[16384];
  for (;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || out.size() + static_cast<size_t>(n) > kMax) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

FILE *CreateOwnReport() {
  Remember(UniqueFd());
  // No O_TRUNC before the checks: a second name of another file must not be
  // emptied.
  UniqueFd fd(open(kOwnReport, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644));
  if (!fd) {
    INST_TRACE("ss", "cannot create the report %s: %s\n", kOwnReport, strerror(errno));
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
    INST_TRACE("s", "refusing the report %s: not a regular file of ours with one name\n", kOwnReport);
    return nullptr;
  }
  const int fl = fcntl(fd.get(), F_GETFL);
  if (ftruncate(fd.get(), 0) != 0 || fl < 0 || fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    INST_TRACE("ss", "cannot empty the report %s: %s\n", kOwnReport, strerror(errno));
    return nullptr;
  }
  UniqueFd kept(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!kept) return nullptr;
  FILE *f = fdopen(fd.get(), "w");
  if (f == nullptr) return nullptr;
  (void)fd.release();
  Remember(std::move(kept));
  return f;
}

void Report(const std::string &text) {
  if (gl_verify.report == nullptr) return;
  (void)fputs(text.c_str(), gl_verify.report);
  (void)fflush(gl_verify.report);
}

std::string ReportName(std::string_view name) { return OctalEscaped(name); }

std::string Format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  const int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(out.data(), out.size(), fmt, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

}  // namespace inst::verify

using inst::Status;

extern "C" void instcomm_reset_gl_verify(void) {
  const inst::ExportedCall exported;
  gl_verify.verify_mode = 0;
  gl_verify.report = nullptr;
  gl_verify.vm_type = 0;
  memset(gl_verify.text, 0, sizeof gl_verify.text);
  gl_verify.aux_word = 0;
  gl_verify.aux_flag = 0;
  gl_verify.anomaly_found = 0;
}

extern "C" uint8_t instcomm_is_anomoly_found(void) {
  const inst::CancelHold exported;
  return gl_verify.anomaly_found;
}

extern "C" void instcomm_set_anomoly_found(uint8_t value) {
  const inst::CancelHold exported;
  gl_verify.anomaly_found = value;
}

extern "C" uint64_t verify_generate_err_string(char **text) {
  return inst::CallGuarded(Status::Failed(), [&]() -> Status {
    using inst::verify::kOwnReport;
    if (text == nullptr) return inst::Status::Invalid();
    // Only the file the last own-report verification made, read through the
    // descriptor it was written with, and only while the name still names it:
    // whatever else stands there (a link, a FIFO, a file made after a
    // clean-up) is no report.
    std::string content;
    {
      std::lock_guard<inst::ForkLock> lock(inst::verify::g_report_mu);
      const int fd = inst::verify::g_report.get();
      struct stat held {
      }, named{};
      if (fd < 0 || fstat(fd, &held) != 0 || lstat(kOwnReport, &named) != 0 || held.st_dev != named.st_dev ||
          held.st_ino != named.st_ino) {
        INST_TRACE("s", "failed to open the file %s\n", kOwnReport);
        return Status::Failed();
      }
      // Read whole and as it stands: a runner's output chunks would lose line
      // breaks.
      if (!inst::verify::ReadHeld(fd, content)) {
        INST_TRACE("s", "failed to read %s\n", kOwnReport);
        return Status::Failed();
      }
    }
    char *buf = static_cast<char *>(calloc(content.size() + 4, 1));
    if (buf == nullptr) {
      INST_TRACE("s", "failed to allocate memory in %s\n", "verify_generate_err_string");
      return Status::Failed();
    }
    memcpy(buf, content.data(), content.size());
    *text = buf;
    return Status::OK();
  });
}
