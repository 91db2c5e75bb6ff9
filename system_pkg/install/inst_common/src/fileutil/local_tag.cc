// The key of the local tag: made once, where no root a call is given can
// reach, and read back only when it is still the file this system made.
#include "fileutil/local_tag.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <string>

#include "base/inst_debug.h"
#include "base/unique_fd.h"
#include "fileutil/random_bytes.h"

namespace {

constexpr size_t kKeySize = 32;

// The key as it stands: a regular file (no link followed, never waited on),
// ours, readable by us alone, of exactly the key's size.
bool ReadKey(unsigned char key[kKeySize]) {
  inst::UniqueFd fd(open(MORVANE_LOCAL_TAG_KEY, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size != static_cast<off_t>(kKeySize)) {
    INST_DEBUG(2, "INFO: the local tag key %s is not a file of this system's own (mode %o, owner %u, %lld bytes)\n",
               MORVANE_LOCAL_TAG_KEY, static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid),
               static_cast<long long>(st.st_size));
    return false;
  }
  size_t got = 0;
  while (got < kKeySize) {
    const ssize_t n = read(fd.get(), key + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Makes the key whole or not at all: written under a name of its own, then
// linked to the key's name, which never replaces a key another process made
// meanwhile. At boot the random pool may not be ready: no key then, and the
// caller does without.
void MakeKey() {
  unsigned char key[kKeySize];
  if (!inst::PoolBytes(key, sizeof key, GRND_NONBLOCK)) {
    INST_DEBUG(2, "INFO: no local tag key made: the random pool is not ready (%s)\n", strerror(errno));
    return;
  }
  // The folder is there on a running system; a fresh one (a test bed, a
  // first boot) gets it as the load-path files get theirs.
  std::string dir(MORVANE_LOCAL_TAG_KEY);
  dir.resize(dir.rfind('/'));
  for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    (void)mkdir(dir.substr(0, at).c_str(), 0755);
    if (at == std::string::npos) break;
  }
  char tmp[sizeof MORVANE_LOCAL_TAG_KEY + 32];
  snprintf(tmp, sizeof tmp, "%s.%ld", MORVANE_LOCAL_TAG_KEY, static_cast<long>(getpid()));
  (void)unlink(tmp);
  int e = 0;
  {
    inst::UniqueFd fd(open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      e = errno;
    } else if (fchmod(fd.get(), 0600) != 0 || write(fd.get(), key, sizeof key) != static_cast<ssize_t>(sizeof key) ||
               fsync(fd.get()) != 0) {
      e = errno != 0 ? errno : EIO;
    }
  }
  if (e == 0 && link(tmp, MORVANE_LOCAL_TAG_KEY) != 0 && errno != EEXIST) e = errno;
  (void)unlink(tmp);
  OPENSSL_cleanse(key, sizeof key);
  if (e != 0) INST_DEBUG(2, "INFO: no local tag key made in %s: %s\n", MORVANE_LOCAL_TAG_KEY, strerror(e));
}

struct MacFree {
  void operator()(EVP_MAC *m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX *c) const { EVP_MAC_CTX_free(c); }
};

}  // namespace

extern "C" int morvane_private_local_tag(const void *const *parts, const size_t *sizes, uint32_t count, int make,
                                         unsigned char tag[MORVANE_LOCAL_TAG_SIZE]) {
  if ((count > 0 && (parts == nullptr || sizes == nullptr)) || tag == nullptr) return 0;
  unsigned char key[kKeySize];
  if (!ReadKey(key)) {
    if (make == 0) return 0;
    MakeKey();
    if (!ReadKey(key)) return 0;
  }
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  std::unique_ptr<EVP_MAC_CTX, MacFree> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  bool ok = ctx && EVP_MAC_init(ctx.get(), key, sizeof key, params) == 1;
  OPENSSL_cleanse(key, sizeof key);
  for (uint32_t i = 0; ok && i < count; ++i)
    ok = EVP_MAC_update(ctx.get(), static_cast<const unsigned char *>(parts[i]), sizes[i]) == 1;
  size_t len = 0;
  return ok && EVP_MAC_final(ctx.get(), tag, &len, MORVANE_LOCAL_TAG_SIZE) == 1 && len == MORVANE_LOCAL_TAG_SIZE ? 1
                                                                                                                 : 0;
}
