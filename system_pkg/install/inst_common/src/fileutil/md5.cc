// MD5 digests of files: in process through OpenSSL, and through md5sum.
#include "fileutil/md5.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "instcomm_fileutil.h"
#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "base/c_boundary.h"
#include "base/std_fds.h"
#include "base/regular_file.h"
#include "base/unique_fd.h"
#include "base/shell_quote.h"
#include "foundation/util_trace.h"

namespace {

// Hashes files in 64 KiB reads through one OpenSSL context, which CtxFree releases on every way
// out of Md5OfFiles. calculate_md5sum screens its arguments and the file name, passes the single
// path on, and turns the step the digest stopped at into a trace line and a status. inst_get_md5
// shares none of this: it runs the tool on a quoted path and keeps the first word of the output.
struct CtxFree {
  void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

// The size test comes first because the subtraction would wrap for a text shorter than the suffix.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

namespace inst::fileutil {

std::optional<std::string> Md5OfFiles(const std::vector<std::string> &paths, int open_flags, Md5Step *stopped) {
  // Takes the step when the caller passes no place for it, so the code below writes step without a
  // null check.
  Md5Step ignored;
  Md5Step &step = stopped != nullptr ? *stopped : ignored;
  // Every failure leaves through here, so the step and a nonzero errno are set together; an err of
  // 0 becomes EIO.
  auto stop = [&](Md5Step at, int err) -> std::optional<std::string> {
    step = at;
    errno = err != 0 ? err : EIO;
    return std::nullopt;
  };
  // One context runs across all paths: files holding "ab" and "c" give the digest of "abc", so
  // file borders leave no trace and the order of paths matters.
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return stop(Md5Step::kInit, EIO);
  std::vector<unsigned char> buf(1 << 16);
  for (const std::string &p : paths) {
    const UniqueFd fd = OpenRegularFile(p.c_str(), open_flags);
    if (!fd) return stop(Md5Step::kOpen, errno);
    for (;;) {
      const ssize_t n = read(fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      // A read error is not the end of the file: no digest of a partial file.
      if (n < 0) return stop(Md5Step::kRead, errno);
      if (n == 0) break;
      if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) return stop(Md5Step::kUpdate, EIO);
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A length other than 16 is refused, which keeps the result at exactly 32 digits.
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1 || len != 16) return stop(Md5Step::kFinal, EIO);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xd4 becomes "d4".
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 0xF];
  }
  step = Md5Step::kDone;
  return hex;
}

}  // namespace inst::fileutil

extern "C" uint64_t calculate_md5sum(char *out, int out_size, const char *path) {
  const inst::ExportedCall exported;
  const uint64_t failed = instcomm_status_error(INSTCOMM_E_FAILED);
  if (out == nullptr || path == nullptr) return instcomm_status_error(INSTCOMM_E_INVALID);
  // 32 digits and the NUL need 33 bytes. Negative sizes stop here too, before the cast to size_t
  // below.
  if (out_size <= 32) {
    INST_TRACE("", "Buffer too small to hold md5sum value\n");
    return failed;
  }
  // A file still being received carries the ".tmp" suffix.
  if (EndsWith(path, ".tmp")) {
    INST_TRACE("s", "%s : File yet to be downloaded fully.Skipping md5sum calculation \n", path);
    return failed;
  }
  // Left unset here: it is read only when hex is empty, and each such return has stored a step.
  inst::fileutil::Md5Step stopped;
  const auto hex = inst::fileutil::Md5OfFiles({path}, 0, &stopped);
  if (!hex) {
    switch (stopped) {
      case inst::fileutil::Md5Step::kInit:
        INST_TRACE("", "MD5_Init() failed\n");
        break;
      case inst::fileutil::Md5Step::kUpdate:
        INST_TRACE("", "MD5_Update() failed\n");
        break;
      case inst::fileutil::Md5Step::kFinal:
        INST_TRACE("", "MD5_Final() failed\n");
        break;
      // Opening and reading land here, the steps whose errno comes from the system and is worth
      // printing.
      default:
        INST_TRACE("sss", "ERR: %s: %s - %s\n", "calculate_md5sum", path, strerror(errno));
        break;
    }
    return failed;
  }
  snprintf(out, static_cast<size_t>(out_size), "%s", hex->c_str());
  INST_TRACE("ss", "MD5SUM: %s - %s\n", path, out);
  return 0;
}

extern "C" int inst_get_md5(const char *path, char *out, int out_size) {
  if (path == nullptr || out == nullptr || out_size <= 0) return -1;
  return inst::CallGuarded(-1, -1, [&] {
    char buf[512];
    const std::string q = inst::runner::ShellQuotePath(path);
    // On a failed run the return comes before anything is written, so out keeps its old text.
    if (inst_runcmd_outbuff(buf, sizeof buf, "nice -20 md5sum %s", q.c_str()) != 0) return -1;
    // md5sum marks a line whose name needed escaping with a leading backslash.
    const char *word = buf[0] == '\\' ? buf + 1 : buf;
    // The digest ends at the first space; the file name after it is dropped.
    const size_t len = strcspn(word, " ");
    snprintf(out, static_cast<size_t>(out_size), "%.*s", static_cast<int>(len), word);
    return 0;
  });
}
