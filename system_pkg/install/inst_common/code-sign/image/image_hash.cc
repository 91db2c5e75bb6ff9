/*
 * Computes SHA-512 over a file or a memory buffer in pieces of at most kHashChunk octets. Both
 * functions make a digest context, show zero progress, feed the pieces in order and write the
 * digest only in the final step. Progress keeps the last percentage shown, so its zero call has to
 * come before the others. Failures come back as small codes that the image checks pass on
 * unchanged.
 */
#include "image/image_hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "code_sign.h"
#include "common/cs_file.h"
#include "common/cs_log.h"
#include "common/cs_out.h"

namespace cs::image {
namespace {

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Null stands for a failed allocation and a failed start alike, so callers need a single test.
MdCtx NewSha512() {
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1) ctx.reset();
  return ctx;
}

}  // namespace

void Progress::Show(uint64_t done) {
  if (level_ <= 1) return;
  // The first print has no backspaces, as there is nothing to overwrite yet.
  if (done == 0) {
    Print("Hash Computation:    %-3d%%", 0);
    last_ = 0;
  } else if (total_ != 0) {
    // The product is formed in 128 bits, since done * 100 could overflow 64. For a 3 MiB file the
    // chunks give 33, 66 and 100, and only 100 is printed.
    const auto p = static_cast<int64_t>(static_cast<unsigned __int128>(done) * 100 / total_);
    // Only a changed percentage is printed again.
    if (p % 5 == 0 && p != last_) {
      // Four backspaces go back over the three-column number and the percent sign.
      Print("\b\b\b\b%-3lu%%", static_cast<unsigned long>(p));
      last_ = p;
    }
  }
  // The line has no newline, so buffered output could otherwise hold it back.
  FlushOut();
}

int cs_get_image_hash(const char* path, uint8_t digest[kDigestOctets], int debug) {
  constexpr const char* kReadFailed = "\nFailed to read file, during SHA512 computation.";
  inst::UniqueFd fd;
  const int opened = OpenWholeFile(path, fd);
  if (opened == CS_ERR_FILE_READ) {
    LogText(Log::kVerify, kReadFailed);
    return 5;
  }
  struct stat st;
  if (opened != CS_OK || fstat(fd.get(), &st) != 0) {
    LogF(Log::kVerify, "Error: File %s open failed\n", path);
    return 4;
  }
  posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  MdCtx ctx = NewSha512();
  if (!ctx) return 5;
  // An empty file skips the loop and gets the digest of no octets, which is a valid result.
  const uint64_t total = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  Progress progress(total, debug);
  progress.Show(0);
  std::vector<uint8_t> buf(kHashChunk);
  uint64_t done = 0;
  while (done < total) {
    // Never asks for more than the size seen at opening, so octets appended later are not hashed.
    const size_t want = total - done < buf.size() ? static_cast<size_t>(total - done) : buf.size();
    const ssize_t n = read(fd.get(), buf.data(), want);
    // An interrupted read moved nothing, so the same piece is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      LogText(Log::kVerify, kReadFailed);
      return 5;
    }
    // The file ended before its recorded size. Failing here keeps the digest of a shortened file
    // from passing as that of the whole.
    if (n == 0) {
      LogF(Log::kDebug1, "\n%s: bytes_read is 0, remaining_size is: %llu, current_offset: %llu", "cs_get_image_hash",
           static_cast<unsigned long long>(total - done), static_cast<unsigned long long>(done));
      return 5;
    }
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) return 5;
    done += static_cast<uint64_t>(n);
    progress.Show(done);
  }
  LogText(Log::kDebug1, " done\n");
  unsigned int len = 0;
  return EVP_DigestFinal_ex(ctx.get(), digest, &len) == 1 && len == kDigestOctets ? 0 : 5;
}

int cs_get_buffer_hash(const uint8_t* data, uint64_t len, uint8_t digest[kDigestOctets], int debug) {
  // A null buffer is refused even when len is 0.
  if (data == nullptr || digest == nullptr) {
    LogText(Log::kVerify, "Error: Input error during hash\n");
    return 2;
  }
  MdCtx ctx = NewSha512();
  if (!ctx) return 2;
  Progress progress(len, debug);
  progress.Show(0);
  for (uint64_t done = 0; done < len;) {
    // The digest does not depend on the chunk size; the pieces only let the progress advance.
    const size_t n = len - done < kHashChunk ? static_cast<size_t>(len - done) : kHashChunk;
    if (EVP_DigestUpdate(ctx.get(), data + done, n) != 1) return 2;
    done += n;
    progress.Show(done);
  }
  LogText(Log::kDebug1, "done\n");
  unsigned int out = 0;
  return EVP_DigestFinal_ex(ctx.get(), digest, &out) == 1 && out == kDigestOctets ? 0 : 2;
}

}  // namespace cs::image
