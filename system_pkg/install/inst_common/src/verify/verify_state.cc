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
#include "base/regular_file.h"
#include "base/unique_fd.h"
#include "verify/verify_report.h"

inst_verify_info gl_verify;

namespace inst::verify {
namespace {

constexpr const char kOwnReport[] = "/tmp/instagt_verification_result.txt";

// The report file the last own-report verification made; the reader hands back
// no other.
struct ReportId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool set = false;
};
std::mutex g_report_mu;
ReportId g_report;

void Remember(const ReportId &id) {
  std::lock_guard<std::mutex> lock(g_report_mu);
  g_report = id;
}

bool IsOwnReport(const struct stat &st) {
  std::lock_guard<std::mutex> lock(g_report_mu);
  return g_report.set && g_report.dev == st.st_dev && g_report.ino == st.st_ino;
}

}  // namespace

FILE *CreateOwnReport() {
  Remember({});
  // No O_TRUNC before the checks: a second name of another file must not be
  // emptied.
  UniqueFd fd(open(kOwnReport, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644));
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
  FILE *f = fdopen(fd.get(), "w");
  if (f == nullptr) return nullptr;
  (void)fd.release();
  Remember({st.st_dev, st.st_ino, true});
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
  gl_verify.verify_mode = 0;
  gl_verify.report = nullptr;
  gl_verify.vm_type = 0;
  memset(gl_verify.text, 0, sizeof gl_verify.text);
  gl_verify.aux_word = 0;
  gl_verify.aux_flag = 0;
  gl_verify.anomaly_found = 0;
}

extern "C" uint8_t instcomm_is_anomoly_found(void) { return gl_verify.anomaly_found; }

extern "C" void instcomm_set_anomoly_found(uint8_t value) { gl_verify.anomaly_found = value; }

extern "C" uint64_t verify_generate_err_string(char **text) {
  return inst::CallGuarded(Status::Failed(), [&]() -> Status {
    using inst::verify::kOwnReport;
    if (text == nullptr) return inst::Status::Invalid();
    // Read as it was written: not through a link, not waiting on a FIFO, and
    // only the file the last own-report verification made; whatever else
    // stands at the name is no report.
    inst::UniqueFd fd = inst::OpenRegularFile(kOwnReport, O_NOFOLLOW);
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !inst::verify::IsOwnReport(st)) {
      INST_TRACE("s", "failed to open the file %s\n", kOwnReport);
      return Status::Failed();
    }
    // Read whole and as it stands: a runner's output chunks would lose line
    // breaks.
    std::string content;
    if (inst::ReadOpenedFile(fd.get(), content) != 0) {
      INST_TRACE("s", "failed to read %s\n", kOwnReport);
      return Status::Failed();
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
