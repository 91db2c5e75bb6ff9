// MD5 digests of files: in process through OpenSSL, and through md5sum.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "instcomm_fileutil.h"
#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "base/c_boundary.h"
#include "runner/shell_quote.h"
#include "runner/trace_site.h"

namespace {
constexpr uint32_t kTraceBase = INSTCOMM_TP_BASE_CONTENTS + 50;
constexpr uint32_t kTraceEnd = INSTCOMM_TP_BASE_CONTENTS + 70;

struct CtxFree {
  void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
struct FileClose {
  void operator()(FILE *f) const { fclose(f); }
};

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

extern "C" uint64_t calculate_md5sum(char *out, int out_size, const char *path) {
  const uint64_t failed = instcomm_status_error(INSTCOMM_E_FAILED);
  if (out == nullptr || path == nullptr) return instcomm_status_error(INSTCOMM_E_INVALID);
  if (out_size <= 32) {
    INST_TRACE("", "Buffer too small to hold md5sum value\n");
    return failed;
  }
  // A file still being received carries the ".tmp" suffix.
  if (EndsWith(path, ".tmp")) {
    INST_TRACE("s", "%s : File yet to be downloaded fully.Skipping md5sum calculation \n", path);
    return failed;
  }
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    INST_TRACE("", "MD5_Init() failed\n");
    return failed;
  }
  std::unique_ptr<FILE, FileClose> f(fopen(path, "rb"));
  if (!f) {
    INST_TRACE("sss", "ERR: %s: %s - %s\n", "calculate_md5sum", path, strerror(errno));
    return failed;
  }
  unsigned char buf[4096];
  for (;;) {
    const size_t n = fread(buf, 1, sizeof buf, f.get());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buf, n) != 1) {
      INST_TRACE("", "MD5_Update() failed\n");
      return failed;
    }
    if (n < sizeof buf) break;
  }
  // A read error is not the end of the file: no digest of a partial file.
  if (ferror(f.get())) {
    INST_TRACE("sss", "ERR: %s: %s - %s\n", "calculate_md5sum", path, strerror(errno));
    return failed;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 16) {
    INST_TRACE("", "MD5_Final() failed\n");
    return failed;
  }
  for (unsigned int i = 0; i < len; ++i) snprintf(out + 2 * i, 3, "%02x", digest[i]);
  INST_TRACE("ss", "MD5SUM: %s - %s\n", path, out);
  return 0;
}

extern "C" int inst_get_md5(const char *path, char *out, int out_size) {
  if (path == nullptr || out == nullptr || out_size <= 0) return -1;
  return inst::CallGuarded(-1, -1, [&] {
    char buf[512];
    const std::string q = inst::runner::ShellQuotePath(path);
    if (inst_runcmd_outbuff(buf, sizeof buf, "nice -20 md5sum %s", q.c_str()) != 0) return -1;
    // md5sum marks a line whose name needed escaping with a leading backslash.
    const char *word = buf[0] == '\\' ? buf + 1 : buf;
    const size_t len = strcspn(word, " ");
    snprintf(out, static_cast<size_t>(out_size), "%.*s", static_cast<int>(len), word);
    return 0;
  });
}

INST_TRACE_RANGE_CHECK();
