#include "rpm/listing_mark.h"

#include <errno.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include <openssl/evp.h>

#include "base/std_fds.h"
#include "fileutil/random_bytes.h"
#include "rpm/rpm_shared.h"
#include "base/c_boundary.h"

namespace inst::rpm {
namespace {

constexpr size_t kMarkBytes = 16;
static_assert(2 * kMarkBytes == MORVANE_PRIVATE_RPM_MARK_LEN);

// Counts the draws of the last resort: two in one clock tick still differ.
std::atomic<uint64_t> g_mixed_draws{0};

// The 16 bytes the kernel put beside this process at its start, mixed with
// what tells one draw from another. Used only when no kernel source answers.
void MixedBytes(unsigned char out[kMarkBytes]) {
  struct {
    unsigned char start[16];
    uint64_t draw;
    pid_t pid;
    timespec monotonic, realtime;
  } in;
  memset(&in, 0, sizeof in);
  if (const auto *at = reinterpret_cast<const unsigned char *>(getauxval(AT_RANDOM)); at != nullptr) {
    memcpy(in.start, at, sizeof in.start);
  }
  in.draw = g_mixed_draws.fetch_add(1, std::memory_order_relaxed);
  in.pid = getpid();
  clock_gettime(CLOCK_MONOTONIC, &in.monotonic);
  clock_gettime(CLOCK_REALTIME, &in.realtime);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(&in, sizeof in, digest, &len, EVP_sha256(), nullptr) == 1 && len >= kMarkBytes) {
    memcpy(out, digest, kMarkBytes);
    return;
  }
  // No digest (out of memory): the start bytes alone keep it unknown, the
  // rest makes each draw differ.
  const auto *raw = reinterpret_cast<const unsigned char *>(&in);
  for (size_t i = 0; i < kMarkBytes; ++i) out[i] = in.start[i];
  for (size_t i = sizeof in.start; i < sizeof in; ++i) out[i % kMarkBytes] ^= raw[i];
}

// The mark and its zero into out. It cannot fail, so neither can the export:
// only the last resort's digest may allocate, and when it fails the start
// bytes still make the mark.
void DrawInto(char out[MORVANE_PRIVATE_RPM_MARK_LEN + 1]) {
  unsigned char bits[kMarkBytes];
  const int saved = errno;
  bool drawn = PoolBytes(bits, sizeof bits, GRND_NONBLOCK);
#ifdef GRND_INSECURE
  // Kernels before 5.6 refuse the flag (EINVAL).
  if (!drawn) drawn = PoolBytes(bits, sizeof bits, GRND_INSECURE);
#endif
  if (!drawn) drawn = DeviceBytes(bits, sizeof bits);
  if (!drawn) MixedBytes(bits);
  errno = saved;
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < kMarkBytes; ++i) {
    out[2 * i] = kHex[bits[i] >> 4];
    out[2 * i + 1] = kHex[bits[i] & 0xf];
  }
  out[MORVANE_PRIVATE_RPM_MARK_LEN] = '\0';
}

}  // namespace

std::string DrawListingMark() {
  char mark[MORVANE_PRIVATE_RPM_MARK_LEN + 1];
  DrawInto(mark);
  return mark;
}

}  // namespace inst::rpm

extern "C" int morvane_private_rpm_listing_mark(char out[MORVANE_PRIVATE_RPM_MARK_LEN + 1]) {
  const inst::ExportedCall exported;
  if (out == nullptr) return 0;
  inst::rpm::DrawInto(out);
  return 1;
}
