// The process-wide verification state and the repository report handed back.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/c_boundary.h"
#include "base/regular_file.h"
#include "verify/verify_report.h"

inst_verify_info gl_verify;

namespace inst::verify {

void Report(const std::string &text) {
  if (gl_verify.report == nullptr) return;
  (void)fputs(text.c_str(), gl_verify.report);
  (void)fflush(gl_verify.report);
}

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
    constexpr const char kReport[] = "/tmp/instagt_verification_result.txt";
    if (text == nullptr) return inst::Status::Invalid();
    // Read whole and as it stands: a runner's output chunks would lose line
    // breaks.
    std::string content;
    if (const int err = inst::ReadRegularFile(kReport, content); err != 0) {
      INST_TRACE("s", "failed to open the file %s\n", kReport);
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
